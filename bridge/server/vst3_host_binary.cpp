/*
 * Starts the engine search from the running executable's directory, which Linux gives through
 * /proc/self/exe, and returns failures as error values.
 */
#include "bridge/server/vst3_host_binary.h"

#include "bridge/session/engines/engine_locator.h"

#include <system_error>

namespace bridge::server
{
tovel_session_lib::Result<std::filesystem::path> vst3_host_binary()
{
    std::error_code ec;
    // Passing ec reports a failure there instead of throwing.
    const auto exe = std::filesystem::read_symlink ("/proc/self/exe", ec);
    if (ec)
        return tovel_session_lib::error (ec.message());
    if (auto found = tovel_session_lib::engine_locator::locate_engine_from (exe.parent_path()))
        return *found;
    return tovel_session_lib::error ("rackmond not found next to Tovel Bridge");
}
} // namespace bridge::server
