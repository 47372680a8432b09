#pragma once
// The audio-insert commands, plug-in scanning and inspection, and the check of every plug-in path
// a page supplies.

#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace bridge::server
{
using tovel_session_lib::Result;

/** The page's plug-in path admitted by the plug-in folder policy of the support folder; the
    canonical path (as text, U+FFFD for bytes that are not UTF-8) is what callers use from then on. */
Result<std::string> validate_plugin_path (const std::string& path);

/** True when the request's `request.cmd` is the text "process": a block to process rather than a
    control request. */
bool is_process_request (const nlohmann::json& args);
} // namespace bridge::server

namespace bridge::server::commands
{
/** `config` ({sampleRate, plugins: [{path, state?}]}, every path admitted and made canonical), `id`:
    starts the caller's insert; the worker's load reply. */
Result<nlohmann::json> audio_insert_load (const nlohmann::json& args, std::uint64_t connection);

/** `id`: removes the caller's insert; an unknown one is no error. */
Result<nlohmann::json> audio_insert_unload (const nlohmann::json& args, std::uint64_t connection);

/** `id`: the insert's {"cmd":"state"} reply. */
Result<nlohmann::json> audio_insert_state (const nlohmann::json& args, std::uint64_t connection);

/** `request` with `cmd` "process", `id`: the insert's reply to one block. */
Result<nlohmann::json> audio_insert_request (const nlohmann::json& args, std::uint64_t connection);

/** `request` with any other `cmd`, `id`: the insert's reply. */
Result<nlohmann::json> audio_insert_control (const nlohmann::json& args, std::uint64_t connection);

/** The VST3 bundles in the effective plug-in folders, as VstPlugin objects. */
Result<nlohmann::json> scan_vst_dirs (const nlohmann::json& args, std::uint64_t connection);

/** `path`: the VST3 classes of an admitted bundle, as Vst3SubPlugin objects. */
Result<nlohmann::json> vst3_inspect (const nlohmann::json& args, std::uint64_t connection);
} // namespace bridge::server::commands
