/*
 * Refuses an invalid track id before any engine is touched, then passes the load on unchanged to
 * the mode in force, whose result or error is returned as it is.
 */
#include "bridge/session/engines/track_load.h"

#include "bridge/session/engines/engine_mode.h"
#include "bridge/session/engines/engine_transport.h"

namespace tovel_session_lib::vst3_host
{
Result<LoadResult> load (const std::string& engine_path, const std::string& id, const std::string& path,
                         std::optional<intptr_t> parent_hwnd, double sample_rate)
{
    if (auto valid = validate_instrument_id (id); ! valid)
        return error (valid.error());
    return mode_in_force().load (engine_path, id, path, parent_hwnd, sample_rate);
}
} // namespace tovel_session_lib::vst3_host
