#pragma once
// The lines the bridge writes to serve engines.

#include "bridge/session/engine_input.h"
#include "bridge/session/reply_channel.h"
#include "bridge/session/result.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovel_session_lib::vst3_host
{
/** Which per-track reply queue a caller wants. */
enum class ReplyKind : uint8_t
{
    State = 0,
    EffectStates = 1,
    SchedStats = 2,
    TrackMeters = 3,
    Editor = 4,
    RecordingStarted = 5,
    RecordingStopped = 6
};

/** Writes one track's line to the engine that holds it in the current mode, waiting at most
    ENGINE_WRITE_TIMEOUT: "write {id}: {reason}", and a failed write (not a time-out) stops that
    engine ("… (dead daemon evicted — reload the track)"). */
Status send (const std::string& id, const std::string& line);

/** After a write to a per-track engine's input did not go through: when the write failed (not a
    time-out), stops that engine if it is still the track's, and returns the text that says so
    (" (dead daemon evicted — reload the track)"); else an empty text. */
std::string evict_track_after_failed_write (const std::string& id, const std::shared_ptr<EngineInput>& input);

/** The standard input of the track's per-track engine, found under the table lock. */
Result<std::shared_ptr<EngineInput>> track_input (const std::string& id);

/** Writes "t <id> <line>" to the shared engine; a failed write stops it with all its tracks. */
Status multi_track_write (const std::string& id, const std::string& line);

/** After a write to the shared engine's input did not go through: when the write failed (not a
    time-out), stops that engine if it is still the registered one, and returns true. */
bool evict_multi_after_failed_write (const std::shared_ptr<EngineInput>& input);

/** Writes an engine-wide line to the shared engine, if one runs; a failed write stops it. */
void multi_global_write (const std::string& line);

/** As multi_global_write, for a line whose caller must know it arrived or bounds the wait: "no
    shared engine is running" when none runs, "write {line}: {reason}" when the write failed
    (which stopped the engine) or timed out. */
Status multi_global_send (const std::string& line, std::chrono::milliseconds timeout = ENGINE_WRITE_TIMEOUT);

/** Writes a line to every engine of the current mode; failures are ignored. */
void broadcast (const std::string& line);

/** Refuses an empty track id or one holding white space or control characters. */
Status validate_instrument_id (std::string_view id);

/** A new receiving end of a shared-engine track's reply queue. */
Result<TextReceiver> multi_response_rx (const std::string& id, ReplyKind kind);

} // namespace tovel_session_lib::vst3_host
