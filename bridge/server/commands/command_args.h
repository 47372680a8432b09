#pragma once
// How command handlers read a page's arguments. A value of the wrong kind counts as absent, so a
// required one fails with "missing {key}" and an optional one takes its default; handlers read in
// their listed order and the first failure is the command's error.

#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::server
{
using tovel_session_lib::Result;

/** One scheduled note of vst3_sched_notes: [on, off, note, velocity]. */
struct NoteTuple
{
    std::int64_t on = 0;
    std::int64_t off = 0;
    std::uint8_t note = 0;
    std::uint8_t velocity = 0;
};

/** The value under the key, or nothing when the arguments are not an object or lack the key. */
const nlohmann::json* arg_value (const nlohmann::json& args, const char* key);

/** A required text, copied as it is; "missing {key}" ("missing picker operation id" for operationId). */
Result<std::string> arg_str (const nlohmann::json& args, const char* key);

/** An optional text, or the default. */
std::string arg_str (const nlohmann::json& args, const char* key, const std::string& fallback);

/** The page's `id` text; "missing id". */
Result<std::string> arg_id (const nlohmann::json& args);

/** The `id` of a track: as arg_id, and ids beginning "__" are refused, since that prefix names the
    bridge's own streams ("__native_master__", "__master_bcast__") in the stream-owner table. */
Result<std::string> arg_track_id (const nlohmann::json& args);

/** Any JSON number as a 64-bit float, or the default. */
double arg_f64 (const nlohmann::json& args, const char* key, double fallback);

/** A JSON integer that fits a signed 64-bit value (never a floating number), or nothing. */
std::optional<std::int64_t> arg_i64 (const nlohmann::json& args, const char* key);

/** The same with a default. */
std::int64_t arg_i64 (const nlohmann::json& args, const char* key, std::int64_t fallback);

/** A required signed integer; "missing {key}". */
Result<std::int64_t> arg_i64_required (const nlohmann::json& args, const char* key);

/** A signed integer cut to its low 32 bits (note, velocity, band index, effect order slots). */
std::int32_t arg_i32 (const nlohmann::json& args, const char* key, std::int32_t fallback);

/** A non-negative JSON integer's low 32 bits, or the default. */
std::uint32_t arg_u32 (const nlohmann::json& args, const char* key, std::uint32_t fallback);

/** JSON true or false, or the default. */
bool arg_flag (const nlohmann::json& args, const char* key, bool fallback = false);

/** A list of texts; "{key}: {reason}", also when the key is absent. */
Result<std::vector<std::string>> arg_texts (const nlohmann::json& args, const char* key);

/** A list of note tuples; "{key}: {reason}", also when the key is absent. */
Result<std::vector<NoteTuple>> arg_notes (const nlohmann::json& args, const char* key);

/** Success, or the error `refusal` when the text holds a control character: engine lines are
    read whole up to their end, so a NUL, a tab or a line break in a name, state or path would
    change what the engine reads. */
tovel_session_lib::Status line_text (std::string_view text, const char* refusal);

/** Any value, copied whole; null when absent. */
nlohmann::json arg_json (const nlohmann::json& args, const char* key);
} // namespace bridge::server
