#pragma once
// The bridge actions a page asks for: the audio preference, the companion manager program and
// uninstallation.

#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>

namespace bridge::server
{
using tovel_session_lib::Result;

/** The companion manager's file name, beside the bridge's own executable. */
inline constexpr const char* MANAGER_FILE_NAME = "tovel-manager.exe";

/** Starts <folder>/tovel-manager.exe with no arguments and leaves it running on its own. */
tovel_session_lib::Status open_manager_in (const std::filesystem::path& folder);

/** What bridge_uninstall hands over to: starts the removal of the installed copy. */
using UninstallScheduler = tovel_session_lib::Status (*)();

/** Sets the uninstall to hand over to (main sets the shell's); without one, bridge_uninstall
    answers "uninstall is not set up in this process". */
void install_uninstall_scheduler (UninstallScheduler scheduler);
} // namespace bridge::server

namespace bridge::server::commands
{
/** `blocksize`, `driver`, `device` (each only when a text): stored in the audio settings file. Never fails. */
Result<nlohmann::json> bridge_set_audio_pref (const nlohmann::json& args, std::uint64_t connection);

/** Starts the companion manager from the bridge's folder, or says that it is not installed there. */
Result<nlohmann::json> bridge_open_manager (const nlohmann::json& args, std::uint64_t connection);

/** Starts the uninstall and ends the process 400 ms later, once the reply is out. */
Result<nlohmann::json> bridge_uninstall (const nlohmann::json& args, std::uint64_t connection);
} // namespace bridge::server::commands
