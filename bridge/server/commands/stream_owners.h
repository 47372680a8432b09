#pragma once
// Who owns each live audio stream of the engines: the connection that started it. Other tabs are
// refused; a connection's streams (and its folder pick) are released when its session ends.

#include "bridge/session/core/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bridge::server
{
using tovel_session_lib::Status;

/** The stream key of the shared engine's native master session, master input included. */
inline constexpr const char* NATIVE_MASTER_STREAM = "__native_master__";
/** The stream key of the shared engine's master broadcast. */
inline constexpr const char* MASTER_BROADCAST_STREAM = "__master_bcast__";

/** Refuses a key owned by another connection ("not-owner: track {} stream is owned by another tab");
    with claim, a free key becomes the connection's. A check without claim leaves a free key free. */
Status guard_stream_owner (const std::string& key, std::uint64_t connection, bool claim);

/** Frees the key when the connection owns it; otherwise does nothing. */
void release_stream_owner (const std::string& key, std::uint64_t connection);

/** Frees every key the connection owns and returns them, in no particular order. */
std::vector<std::string> take_streams_of (std::uint64_t connection);

/** Releases everything the connection owns: its audio inserts, then its streams (each switched off
    in the engines: a native master stopped with its gain back at 1.0, a master broadcast off, a
    track broadcast off with the track's monitoring back on). Engine failures are ignored. */
void release_all_streams_for (std::uint64_t connection);

/** The end of a connection: release_all_streams_for, then its folder pick is dropped (an open
    dialog stays on screen). */
void release_connection (std::uint64_t connection);
} // namespace bridge::server
