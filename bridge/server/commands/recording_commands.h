#pragma once
// The recording commands of tracks and of the master: every page path passes the temporary-folder
// check and the engine gets the checked path, never the page's text; the fixed-file capture of
// bridge_record_arm; each answers an error when no engine received its line.

#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace bridge::server::commands
{
using tovel_session_lib::Result;

/** `path` (temporary folder), `id`: "start_recording {path}" to the track. */
Result<nlohmann::json> vst3_start_recording (const nlohmann::json& args, std::uint64_t connection);

/** `path` (temporary folder), `start`, `end`, `id`: "start_recording_at {start} {end} {path}". */
Result<nlohmann::json> vst3_start_recording_at (const nlohmann::json& args, std::uint64_t connection);

/** `id`: "stop_recording" to the track. */
Result<nlohmann::json> vst3_stop_recording (const nlohmann::json& args, std::uint64_t connection);

/** `path` (temporary folder): "master_record {path}" to the shared engine. */
Result<nlohmann::json> vst3_master_record (const nlohmann::json& args, std::uint64_t connection);

/** `start`, `end`, `path` (temporary folder): "master_record_arm {start} {end} {path}". */
Result<nlohmann::json> vst3_master_record_arm (const nlohmann::json& args, std::uint64_t connection);

/** No arguments: "master_record_stop". */
Result<nlohmann::json> vst3_master_record_stop (const nlohmann::json& args, std::uint64_t connection);

/** `start`, `end`: the master armed into the fixed capture file; data: that file's path. */
Result<nlohmann::json> bridge_record_arm (const nlohmann::json& args, std::uint64_t connection);

/** No arguments: "master_record_stop". */
Result<nlohmann::json> bridge_record_stop (const nlohmann::json& args, std::uint64_t connection);
} // namespace bridge::server::commands
