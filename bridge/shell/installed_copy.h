#pragma once
// The installed copy of the bridge: a folder named tovel-bridge holding tovel-bridge and rackmond,
// at /opt/tovel-bridge or ~/.local/opt/tovel-bridge, owned by root or this account. Only that copy
// may be quit remotely, restarted after an update or uninstalled.

#include "bridge/session/core/result.h"

#include <filesystem>

namespace bridge::shell
{
/** The name of the install folder and of the bridge executable inside it. */
inline constexpr const char* INSTALL_FOLDER_NAME = "tovel-bridge";
inline constexpr const char* BRIDGE_EXECUTABLE_NAME = "tovel-bridge";
/** The system-wide install folder; the per-user one is $HOME/.local/opt/tovel-bridge. */
inline constexpr const char* SYSTEM_INSTALL_FOLDER = "/opt/tovel-bridge";

/** An installed copy, both paths canonical. */
struct InstalledBundle
{
    /** The install folder. */
    std::filesystem::path bundle_path;
    /** The tovel-bridge executable inside it. */
    std::filesystem::path executable_path;
};

/** The installed copy the executable belongs to, or the first rule it breaks: its name and
    folder, the folder's place (/opt or ~/.local/opt), and the owners of both. */
tovel_session_lib::Result<InstalledBundle> validate_installed_executable (const std::filesystem::path& executable);

/** validate_installed_executable for the running program; "locate the running Bridge
    executable: " and the system error when its path is unknown. */
tovel_session_lib::Result<InstalledBundle> installed_bundle_for_current_process();

/** The running program's executable as it was at start. Once an update has replaced the file,
    /proc/self/exe no longer resolves, so the first call (made by main at start) is kept. */
tovel_session_lib::Result<std::filesystem::path> running_executable();

/** The folder around the executable, without canonicalising or checking its place: it must be
    named tovel-bridge, else "refusing to remove anything except the tovel-bridge install folder". */
tovel_session_lib::Result<std::filesystem::path> install_folder_of (const std::filesystem::path& executable);
} // namespace bridge::shell
