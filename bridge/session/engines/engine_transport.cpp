/*
 * Checks track identifiers and hands command lines to the engine mode in force, which picks the
 * engines that get them. A line break inside a track's line is refused, so one call cannot carry
 * two commands.
 */
#include "bridge/session/engines/engine_transport.h"

#include "bridge/session/core/text.h"
#include "bridge/session/engines/engine_mode.h"

namespace tovel_session_lib::vst3_host
{
namespace
{
    // Covers the controls above ASCII too, so U+0085 is refused.
    bool is_control (char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

} // namespace

Status validate_instrument_id (std::string_view id)
{
    const auto refused = [] { return error ("invalid native instrument identifier"); };
    if (id.empty() || ! is_valid_utf8 (id))
        return refused();
    // Steps by whole code points, which relies on the UTF-8 check above.
    for (size_t at = 0; at < id.size();)
    {
        const auto cp = read_code_point (id, at);
        if (is_white_space (cp.value) || is_control (cp.value))
            return refused();
        at += cp.length;
    }
    return {};
}

Status send (const std::string& id, const std::string& line)
{
    if (line.find_first_of ("\r\n") != std::string::npos)
        return error ("invalid control character in vst3 command");
    return mode_in_force().write (id, line);
}

void broadcast (const std::string& line) { mode_in_force().write_all (line); }
} // namespace tovel_session_lib::vst3_host
