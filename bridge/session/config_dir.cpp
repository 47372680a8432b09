/*
 * Works out per-user folders from the environment afresh on each call, without creating them or
 * checking that they exist.
 */
#include "bridge/session/config_dir.h"

#include <cstdlib>

namespace tovel_session_lib
{
std::filesystem::path user_config_root()
{
    // A relative XDG_CONFIG_HOME is invalid and ignored.
    if (const char* xdg = std::getenv ("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        return xdg;
    if (const char* home = std::getenv ("HOME"); home != nullptr && home[0] != 0)
        return std::filesystem::path (home) / ".config";
    // An empty path means no root was found; folder_named tests for it.
    return {};
}

std::filesystem::path user_data_root()
{
    if (const char* xdg = std::getenv ("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return xdg;
    if (const char* home = std::getenv ("HOME"); home != nullptr && home[0] != 0)
        return std::filesystem::path (home) / ".local/share";
    // Callers must test for this empty path: a name appended to it is relative to the working
    // directory.
    return {};
}

static std::filesystem::path folder_named (const char* name)
{
    const auto root = user_config_root();
    // With HOME=/home/u and XDG_CONFIG_HOME unset, "TovelBridge" gives
    // /home/u/.config/TovelBridge; with both unset, ./TovelBridge.
    return root.empty() ? std::filesystem::path (".") / name : root / name;
}

std::filesystem::path config_dir() { return folder_named ("TovelBridge"); }

std::filesystem::path session_dir() { return folder_named ("TovelSession"); }
} // namespace tovel_session_lib
