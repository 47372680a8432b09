/*
 * Finds the engine executable beside the running program, whose folder comes from the
 * /proc/self/exe link, and gives nothing when access reports no execute permission there.
 */
#include "bridge/session/engine_locator.h"

#include <system_error>
#include <unistd.h>

namespace tovel_session_lib::engine_locator
{
std::filesystem::path own_folder()
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink ("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

std::optional<std::filesystem::path> locate_engine()
{
    const auto beside = own_folder() / "rackmond";
    if (::access (beside.c_str(), X_OK) == 0)
        return beside;
    return std::nullopt;
}
} // namespace tovel_session_lib::engine_locator
