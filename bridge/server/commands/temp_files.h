#pragma once
// Recordings in the temporary folder: the check of every page-supplied recording or read path,
// the file names handed out for bounces, freezes and the master capture, and the capped read
// that returns a recording to the page.

#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace bridge::server
{
using tovel_session_lib::Result;

/** The largest file read_capped_b64 returns: 40 MiB. */
inline constexpr std::uint64_t READ_CAP_BYTES = 41'943'040;

/** The fixed file of bridge_record_arm, overwritten by every capture. */
inline constexpr const char* CAPTURE_FILE_NAME = "tovel-bridge-capture.wav";

/** Checks a page's path: its parent folder must exist and canonicalise inside the canonical
    temporary folder, and its last component must be a name that is not a link. Returns the path
    to use from then on: the canonical parent joined with that name. */
Result<std::filesystem::path> validate_temp_path (const std::string& path);

/** The page's `path` argument, checked by validate_temp_path; "missing path" when absent. */
Result<std::filesystem::path> arg_temp_path (const nlohmann::json& args);

/** The whole file as {"__bin_b64": …}: only a regular file (a final link is not followed) that
    lies inside the canonical temporary folder, refused unread above READ_CAP_BYTES. */
Result<nlohmann::json> read_capped_b64 (const std::filesystem::path& path);

/** The file-name stem of a track's freeze: an id of ASCII letters and digits only is its own stem;
    any other id keeps its letters and digits, every other character as one "_", then "-" and a
    12-digit hexadecimal digest of the id, so that distinct ids never share a freeze file. */
std::string freeze_file_stem (std::string_view id);

/** A new, empty bounce file "tovel-bridge-bounce-{ms}.wav" in the temporary folder, created
    exclusively ("-{ms}-{n}.wav" when that name is taken), so that no two bounces share a file. */
Result<std::string> create_bounce_path();

/** The temporary folder joined with the name, as text. */
Result<std::string> temp_file_path (std::string_view name);
} // namespace bridge::server

namespace bridge::server::commands
{
/** No arguments: a fresh bounce path. */
Result<nlohmann::json> vst3_bounce_temp_path (const nlohmann::json& args, std::uint64_t connection);

/** `trackId`: "tovel-freeze-{stem}.wav" in the temporary folder. */
Result<nlohmann::json> vst3_temp_freeze_path (const nlohmann::json& args, std::uint64_t connection);

/** `trackId`: "tovel-tfreeze-{stem}.wav" in the temporary folder. */
Result<nlohmann::json> vst3_track_freeze_temp_path (const nlohmann::json& args, std::uint64_t connection);

/** `path`: a recording in the temporary folder as {"__bin_b64": …}. */
Result<nlohmann::json> vst3_read_bounce (const nlohmann::json& args, std::uint64_t connection);

/** `path`: as vst3_read_bounce, for a path ending in ".wav" in any case. */
Result<nlohmann::json> vst3_read_wav (const nlohmann::json& args, std::uint64_t connection);
} // namespace bridge::server::commands
