#pragma once
// Pulled audio: the maxBytes rule of the pull commands, the two pull commands, and the binary
// "TVA1" frame that answers a binary pull.

#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace bridge::server
{
/** The most bytes one pull returns: 1 MiB. */
inline constexpr std::uint64_t PULL_CAP_BYTES = 1'048'576;
/** The pull size when a page names none: 256 KiB. */
inline constexpr std::uint64_t DEFAULT_PULL_BYTES = 262'144;
/** The frame header's length in bytes. */
inline constexpr std::size_t PULL_FRAME_HEADER_BYTES = 36;

/** `maxBytes`: a non-negative integer up to PULL_CAP_BYTES as it is, a larger one the cap, a
    negative one 0; anything else (absent, floating, text, beyond 64 bits) DEFAULT_PULL_BYTES. */
std::uint64_t pull_max_bytes (const nlohmann::json& args);

/** Writes the 36-byte little-endian header into the first PULL_FRAME_HEADER_BYTES of `frame`, for
    the bytes after them, which stay unchanged: "TVA1", 1 1 2 0, the request id's low 32 bits, 0,
    the first chunk's position or -1, the chunks' total frames, gen, the payload length. Chunks
    (int64 position, uint32 count n, 8·n bytes) are read from the payload's start on. */
void write_pull_frame_header (std::string& frame, std::uint64_t request_id, std::uint32_t gen);

/** vst3_pull_audio with `bin` true, answered by the session itself: the track `id` (any other value
    reads as ""), its ownership check, `maxBytes`, the pull, `gen` (a non-negative integer's low 32
    bits, else 0). Leaves the frame in `frame` (its memory reused), or gives the error text the
    session sends as an ordinary reply. */
tovel_session_lib::Status binary_pull (std::uint64_t request_id, const nlohmann::json& args, std::uint64_t connection,
                                       std::string& frame);
} // namespace bridge::server

namespace bridge::server::commands
{
/** `id` (owner checked by the router), `maxBytes`: the track's waiting stream bytes as {"__bin_b64": …}. */
tovel_session_lib::Result<nlohmann::json> vst3_pull_audio (const nlohmann::json& args, std::uint64_t connection);

/** `maxBytes`: the master broadcast's waiting bytes as {"__bin_b64": …}. */
tovel_session_lib::Result<nlohmann::json> vst3_master_broadcast_pull (const nlohmann::json& args,
                                                                      std::uint64_t connection);
} // namespace bridge::server::commands
