#pragma once
// Uninstalling: the install folder around the running executable goes to the user's Trash, moved
// by a helper (this executable with --finish-uninstall) once the bridge has ended. The support
// folder and its files stay.

#include "bridge/session/core/result.h"

#include <cstdint>
#include <filesystem>

namespace bridge::shell
{
/** Checks what it can, that the install folder can really be renamed into the Trash among them
    (same file system, folders this account may write), and starts the helper without waiting
    for it. On success the caller ends its process. */
tovel_session_lib::Status schedule_uninstall();

/** --uninstall, run beside the bridge: as schedule_uninstall, but a copy of the same install
    folder that serves the port is first asked to quit over its control socket and waited for,
    so that nothing runs on from the Trash; when it does not quit, nothing is moved. */
tovel_session_lib::Status uninstall_from_command_line (const std::filesystem::path& support_folder, std::uint16_t port);

/** The helper's work: reserves the Trash name, waits one second for the bridge to end, moves
    the install folder and removes the link handler it installed with the associations that name
    it. Reports only to the log. */
void finish_uninstall();

/** The link handler the install step writes: <data folder>/applications/tovel-bridge.desktop. */
std::filesystem::path desktop_entry_path();
} // namespace bridge::shell
