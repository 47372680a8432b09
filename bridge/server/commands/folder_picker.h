#pragma once
// The one folder pick of the process: a page (or the settings window, as connection 0) starts it,
// the desktop's folder dialog runs on its own thread, and the owner polls or cancels it. A sample
// folder the user picks becomes an authorised library root.

#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace bridge::server
{
using tovel_session_lib::Result;
using tovel_session_lib::Status;

/** The current pick: who started it and for what. */
struct PickerOperation
{
    /** 32 lower-case hexadecimal characters. */
    std::string operationId;
    /** Connection id of the page that started it; 0 for the settings window. */
    std::uint64_t owner = 0;
    /** false: a sample-library folder; true: a plug-in folder. */
    bool pluginFolder = false;
};

/** Starts a pick and its dialog; returns the operation id, or "a folder dialog is already open"
    while a pick is current or an earlier dialog is still on screen. */
Result<std::string> begin_folder_pick (std::uint64_t connection, bool pluginFolder, const std::string& title);

/** Polls the caller's pick: {"pending": true} while the dialog is open, else the result
    ({"done": true, "path": ...}) and the pick ends. */
Result<nlohmann::json> finish_folder_pick (std::uint64_t connection, const std::string& operationId, bool pluginFolder);

/** Drops the caller's pick: {"cancelled": true}. An open dialog stays on screen; its result is discarded. */
Result<nlohmann::json> cancel_folder_pick (std::uint64_t connection, const std::string& operationId, bool pluginFolder);

/** Drops the current pick when the connection owns it; for the end of that connection's session. */
void clear_folder_pick_for (std::uint64_t connection);

/** Success only when the page's arguments carry "pickerProtocol": 1. */
Status require_folder_picker_protocol (const nlohmann::json& args);

/** Shows the folder dialog (zenity) and waits for it to close; the chosen folder, or nothing when
    it was cancelled, failed, printed nothing, or there is no display or no zenity. */
std::optional<std::string> run_folder_dialog (const std::string& title);
} // namespace bridge::server
