#pragma once
// The lines the bridge writes to serve engines: a track's line to the engine that holds it in the
// current mode, and a line to every engine of that mode.

#include "bridge/session/core/result.h"

#include <cstdint>
#include <string>
#include <string_view>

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

/** Writes a line to every engine of the current mode; failures are ignored. */
void broadcast (const std::string& line);

/** Refuses an empty track id or one holding white space or control characters. */
Status validate_instrument_id (std::string_view id);
} // namespace tovel_session_lib::vst3_host
