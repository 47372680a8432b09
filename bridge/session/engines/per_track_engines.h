#pragma once
// The per-track engine mode: each track in an engine of its own ("serve <bundle>"), started by
// its load and stopped by its unload. Their table is PROCESSES.

#include "bridge/session/core/child_process.h"
#include "bridge/session/core/result.h"
#include "bridge/session/engines/engine_input.h"
#include "bridge/session/engines/engine_stderr.h"
#include "bridge/session/engines/load_result.h"
#include "bridge/session/engines/multi_routes.h"
#include "bridge/session/engines/reply_channel.h"
#include "bridge/session/engines/vst3_processes.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tovel_session_lib::vst3_host
{
/** A per-track engine's output, routed by its reader thread or by a caller watching for its reply. */
struct TrackOutput;

/** One per-track engine ("serve <bundle>"). Destroying the record stops the process. */
struct Vst3Process
{
    /** Takes the started engine and its standard input and error out of it. */
    explicit Vst3Process (process::Child started)
        : child (std::move (started)), input (std::make_shared<EngineInput> (std::move (child.stdin_pipe()), "rackmond-stdin")),
          err (EngineStderr::start (std::move (child.stderr_pipe()), "rackmond (pid " + std::to_string (child.pid()) + ")",
                                    child.open_pidfd()))
    {
    }
    Vst3Process (const Vst3Process&) = delete;
    Vst3Process& operator= (const Vst3Process&) = delete;
    ~Vst3Process();

    process::Child child;
    /** The engine's standard input, shared with callers that wait for their lines outside the
        table lock, so that one engine that stops reading stalls only its own track. */
    std::shared_ptr<EngineInput> input;
    /** The engine's standard error, passed on within bounds; its last line tells how it ended. */
    std::shared_ptr<EngineStderr> err;
    std::string path;
    LoadResult result;
    TextReceiver state_rx, effect_states_rx, sched_stats_rx, track_meters_rx, editor_rx;
    TextReceiver recording_started_rx, recording_stopped_rx;
    LatencyCell latency;
    BroadcastConn broadcast_conn;
    std::shared_ptr<TrackOutput> output;
};

/** The lock and table of the per-track engines, by track id. */
struct ProcessTable
{
    std::mutex lock;
    std::map<std::string, std::unique_ptr<Vst3Process>> engines;
};

/** The per-track engines. */
extern ProcessTable& PROCESSES;
/** The buffer size a per-track engine last reported. */
extern std::atomic<uint32_t> GRANTED_BUFFER;

/** What a request to a track answers when the track's own engine ended under it. */
std::string track_engine_gone (const std::string& id);

/** The per-track engine of a track, with PROCESSES.lock held; null when none holds it. */
Vst3Process* track_process (const std::string& id);

/** The per-track engine's record, taken out of PROCESSES when it is still the one with this
    input; null otherwise. */
std::unique_ptr<Vst3Process> take_track_record (const std::string& id, const std::shared_ptr<EngineInput>& input);

/** Stops and reaps a per-track engine whose output has ended and logs how it ended. */
void retire_ended_track (const std::string& id, std::unique_ptr<Vst3Process> engine);

/** The standard input of the track's per-track engine, found under the table lock. */
Result<std::shared_ptr<EngineInput>> track_input (const std::string& id);

/** After a write to a per-track engine's input did not go through: when the write failed (not a
    time-out), stops that engine if it is still the track's, and returns the text that says so
    (" (dead daemon evicted — reload the track)"); else an empty text. */
std::string evict_track_after_failed_write (const std::string& id, const std::shared_ptr<EngineInput>& input);

/** Ends the per-track engines still starting for the track (for every track with null): their
    loads answer that they were cancelled. */
void stop_starting_engines (const std::string* id);

/** The result a per-track engine's ready line carries (the line already trimmed). */
LoadResult parse_track_ready (std::string_view line);
} // namespace tovel_session_lib::vst3_host
