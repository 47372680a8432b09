#pragma once
// The local-library commands: audio files in the sample folders the user authorised with the
// folder picker. Every folder passes guard_library_root before it is listed, browsed or read.

#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace bridge::server::commands
{
using tovel_session_lib::Result;

/** `folder`: every audio file below the folder, as LibraryEntry objects. */
Result<nlohmann::json> local_library_list (const nlohmann::json& args, std::uint64_t connection);

/** `folder`, `subPath` (""): one level of the folder, as a LibraryLevel object. */
Result<nlohmann::json> local_library_browse (const nlohmann::json& args, std::uint64_t connection);

/** `folder`, `relPath`: one audio file's bytes as {"__bin_b64": …}, at most 40 MiB. */
Result<nlohmann::json> local_library_read (const nlohmann::json& args, std::uint64_t connection);
} // namespace bridge::server::commands
