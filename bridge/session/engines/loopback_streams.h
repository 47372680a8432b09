#pragma once
// The bridge's side of the engines' loopback audio streams: listeners announced to the engine,
// the one accepted connection per stream, and the bytes pages pull from it.

#include "bridge/session/core/result.h"
#include "bridge/session/engines/vst3_processes.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace tovel_session_lib::vst3_host
{
/** The master stream's slot; created on first use and never removed. */
extern BroadcastConn& MASTER_BCAST_CONN;

/** Announces a new listener to the track ("broadcast <port>", "framed" for positioned blocks),
    closing a stream it already had. */
Status enable_broadcast (const std::string& id, bool framed);
/** Tells the track to stop and closes its stream; an unknown track is no error. */
Status disable_broadcast (const std::string& id);
/** Up to `max` (at most 1 MiB) of the track's stream bytes that have arrived; never waits. */
std::string pull_audio (const std::string& id, uint64_t max);
/** As pull_audio, appending the bytes to `out`: a caller that keeps its buffer reuses its memory. */
void pull_audio_append (const std::string& id, uint64_t max, std::string& out);
/** The broadcast slot of a shared-engine track, or none. */
BroadcastConn multi_audio_conn (const std::string& id);

/** Announces a new listener for the shared engine's master output ("master_broadcast <port>"). */
Status master_broadcast_enable();
/** Tells the shared engine to stop the master stream and closes it. */
void master_broadcast_disable();
/** Up to `max` (at most 1 MiB) of the master stream's bytes that have arrived; never waits. */
std::string master_broadcast_pull (uint64_t max);
/** True when the running shared engine announced master broadcasting in its ready line. */
bool master_broadcast_supported();

/** How long a listener waits for its engine, and how often it looks. */
inline constexpr std::chrono::milliseconds STREAM_ACCEPT_WINDOW { 3000 }, STREAM_ACCEPT_POLL { 20 };
/** The most one pull returns, and the size of each read. */
inline constexpr uint64_t PULL_MAX_BYTES = 1048576, PULL_READ_BYTES = 16384;
} // namespace tovel_session_lib::vst3_host
