#pragma once
// The plug-in folder commands and the folder picker commands of the pages. Custom plug-in folders
// are switched off on this platform, so adding or removing one is always refused.

#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace bridge::server::commands
{
using tovel_session_lib::Result;

/** The PluginFolderInventory of the support folder; its warning is logged. Never fails. */
Result<nlohmann::json> plugin_folder_inventory (const nlohmann::json& args, std::uint64_t connection);

/** `pickerProtocol`: then always "Custom VST3 folders are not enabled on this platform.". */
Result<nlohmann::json> plugin_folder_add_start (const nlohmann::json& args, std::uint64_t connection);

/** `operationId`: polls the caller's plug-in folder pick. */
Result<nlohmann::json> plugin_folder_add_poll (const nlohmann::json& args, std::uint64_t connection);

/** `operationId`: drops the caller's plug-in folder pick. */
Result<nlohmann::json> plugin_folder_add_cancel (const nlohmann::json& args, std::uint64_t connection);

/** Always "Custom VST3 folders are not enabled on this platform."; reads no argument. */
Result<nlohmann::json> plugin_folder_remove (const nlohmann::json& args, std::uint64_t connection);

/** `pickerProtocol`, `title` ("Choose a folder", at most 200 characters): starts a library folder
    pick; {"operationId": …}. */
Result<nlohmann::json> pick_folder_start (const nlohmann::json& args, std::uint64_t connection);

/** `operationId`: polls the caller's library folder pick. */
Result<nlohmann::json> pick_folder_poll (const nlohmann::json& args, std::uint64_t connection);

/** `operationId`: drops the caller's library folder pick. */
Result<nlohmann::json> pick_folder_cancel (const nlohmann::json& args, std::uint64_t connection);
} // namespace bridge::server::commands
