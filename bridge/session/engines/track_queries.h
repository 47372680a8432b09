#pragma once
// What the bridge asks of loaded tracks: replies the engine sends back, the latency it last
// reported, and which tracks are loaded.

#include "bridge/session/core/result.h"
#include "bridge/session/engines/engine_transport.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tovel_session_lib::vst3_host
{
/** The instrument's state, in the engine's base64. */
Result<std::string> get_state (const std::string& id);
/** One state per effect, in chain order; an empty list for a track without effects. */
Result<std::vector<std::string>> get_effect_states (const std::string& id);
/** The note scheduler's statistics object, as the engine wrote it. */
Result<std::string> sched_stats (const std::string& id);
/** The track's meters object, as the engine wrote it. */
Result<std::string> track_meters (const std::string& id);
/** The engine's editor-snapshot reply. */
Result<std::string> editor_snapshot (const std::string& id);
/** Writes the line to the track's engine and waits up to `wait` for the next reply of that kind
    ("timeout waiting for {what} (id={id})"). */
Result<std::string> track_request (const std::string& id, ReplyKind kind, const std::string& line, std::chrono::seconds wait,
                                   const char* what);
/** The latency in samples the engine last reported; -1 before the first report. */
Result<int64_t> get_latency (const std::string& id);
/** The tracks of the mode in force, in the table's order. */
std::vector<std::string> loaded_ids();

/** How long each reply query waits. */
inline constexpr std::chrono::seconds STATE_WAIT { 5 }, EFFECT_STATES_WAIT { 5 }, SCHED_STATS_WAIT { 2 }, TRACK_METERS_WAIT { 2 },
    EDITOR_SNAPSHOT_WAIT { 6 };
} // namespace tovel_session_lib::vst3_host
