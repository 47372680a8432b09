/*
 * Derives per-user folder paths from environment variables alone, reading them afresh on each
 * call; nothing is created or checked on disk, so a caller has to make the folder before using it.
 */
#include "bridge/session/core/config_dir.h"

#include <cstdlib>

namespace tovel_session_lib
{
// A relative XDG variable is invalid and ignored.
static std::filesystem::path xdg_root (const char* variable, const char* under_home)
{
    // Only a leading slash counts: XDG_CONFIG_HOME=conf is skipped and HOME decides, giving
    // ~/.config.
    if (const char* xdg = std::getenv (variable); xdg != nullptr && xdg[0] == '/')
        return xdg;
    if (const char* home = std::getenv ("HOME"); home != nullptr && home[0] != 0)
        return std::filesystem::path (home) / under_home;
    return {};
}

std::filesystem::path user_config_root() { return xdg_root ("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path user_data_root() { return xdg_root ("XDG_DATA_HOME", ".local/share"); }

static std::filesystem::path folder_named (const char* name)
{
    const auto root = user_config_root();
    return root.empty() ? std::filesystem::path (".") / name : root / name;
}

std::filesystem::path config_dir() { return folder_named ("TovelBridge"); }

std::filesystem::path session_dir() { return folder_named ("TovelSession"); }
} // namespace tovel_session_lib
