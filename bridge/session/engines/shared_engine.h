#pragma once
// The shared engine mode: one engine ("serve --multi") holds every track, each line to a track
// prefixed with "t <id>", and answers the engine-wide words. Its record is MULTI_PROC.

#include "bridge/session/core/child_process.h"
#include "bridge/session/core/result.h"
#include "bridge/session/engines/engine_input.h"
#include "bridge/session/engines/engine_stderr.h"
#include "bridge/session/engines/engine_transport.h"
#include "bridge/session/engines/load_result.h"
#include "bridge/session/engines/multi_routes.h"
#include "bridge/session/engines/reply_channel.h"
#include "bridge/session/engines/vst3_processes.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovel_session_lib::vst3_host
{
/** How a shared engine's record ended, for the callers that were waiting on it. */
class EngineEnd
{
public:
    bool ended() const { return flag.load(); }
    /** What a request that was waiting on the engine answers. */
    std::string why() const
    {
        std::lock_guard<std::mutex> hold (lock);
        return reason;
    }
    /** Marks the end; the first reason given stays. */
    void mark (const std::string& text)
    {
        {
            std::lock_guard<std::mutex> hold (lock);
            if (flag.load())
                return;
            reason = text;
        }
        flag.store (true);
    }

private:
    std::atomic<bool> flag { false };
    mutable std::mutex lock;
    std::string reason;
};

/** Work the shared engine's message thread was given and a caller waits for (a load, an effect
    change): while it is within its time, a message thread that does not answer is busy, not stuck. */
struct MessageWork
{
    /** What it is, as a log line names it: "loading <bundle> into track <id>". */
    std::string what;
    std::chrono::steady_clock::time_point deadline;
    /** False once its caller stopped waiting without an answer: nobody will judge it any more. */
    bool awaited = true;
};

/** One track loaded into the shared engine. */
struct MultiTrack
{
    TextReceiver loaded_rx, state_rx, effect_states_rx, sched_stats_rx, track_meters_rx, editor_rx;
    TextReceiver recording_started_rx, recording_stopped_rx;
    /** The bundle path the track was loaded with. */
    std::string path;
    /** The result of the last successful load; empty until then. */
    LoadResult result;
    LatencyCell latency;
    BroadcastConn broadcast_conn;
};

/** The shared engine ("serve --multi"). Destroying the record stops the process. */
struct MultiProc
{
    /** Takes the started engine and its standard input and error out of it. */
    explicit MultiProc (process::Child started)
        : child (std::move (started)), input (std::make_shared<EngineInput> (std::move (child.stdin_pipe()), "rackmond-mstdin")),
          err (EngineStderr::start (std::move (child.stderr_pipe()), "the shared engine (pid " + std::to_string (child.pid()) + ")",
                                    child.open_pidfd()))
    {
    }
    MultiProc (const MultiProc&) = delete;
    MultiProc& operator= (const MultiProc&) = delete;
    ~MultiProc();

    process::Child child;
    /** The engine's standard input; every line to this engine goes here. Lines are queued under
        MULTI_PROC, so they keep the order of the records they belong to, and waited for after it. */
    std::shared_ptr<EngineInput> input;
    /** The engine's standard error, passed on within bounds; its last line tells how it ended. */
    std::shared_ptr<EngineStderr> err;
    std::map<std::string, MultiTrack> tracks;
    std::shared_ptr<Routes> routes;
    /** The device rate from the ready line, or the rate asked for. */
    double sample_rate = 0.0;
    /** What the ready line announced. */
    bool lead = false, mbcast = false, recat = false;
    /** The device type and name this engine reported opening for the last switch it honoured. */
    std::optional<std::pair<std::string, std::string>> honoured_switch;
    /** Marked once the engine has ended (its output ended, or it was ended as stuck): callers
        waiting for its replies stop waiting and answer its reason. */
    std::shared_ptr<EngineEnd> end = std::make_shared<EngineEnd>();
    /** Message-thread work under way, by the number it was given (in the order it was sent). */
    std::map<uint64_t, MessageWork> message_work;
    /** False once the end of this record has cleared DAEMON_DEVICE_OPEN itself. */
    bool clears_device_flag = true;
};

/** The lock and slot of the shared engine. */
struct MultiProcRecord
{
    std::mutex lock;
    std::unique_ptr<MultiProc> engine;
};

/** The shared engine, when it runs. */
extern MultiProcRecord& MULTI_PROC;
/** Set once a shared engine process is spawned, cleared when it stops or fails to start. */
extern std::atomic<bool> DAEMON_DEVICE_OPEN;
/** Set when the last shared engine ended by itself (not stopped by the bridge) and no new one has
    started since. */
extern std::atomic<bool> MULTI_VANISHED;

/** What a request to the shared engine answers when the engine ended under it (never freed, as
    the texts below: reader threads may still use them while the process exits). */
inline const std::string& MULTI_VANISHED_TEXT = *new std::string ("multi daemon vanished");
/** What an engine-wide query answers while the shared engine's process is stopped. */
inline const std::string& MULTI_STOPPED_TEXT = *new std::string ("the shared engine is not answering: its process is stopped");

/** How long the shared engine may take to answer a load. */
inline constexpr int LOAD_REPLY_WAIT_MS = 30000;

/** The shared engine's record of a track, with MULTI_PROC.lock held; null when no shared engine
    runs or it does not hold the track. */
MultiTrack* multi_track (const std::string& id);

/** The shared engine as a waiting caller watches it: its process and whether it has ended. */
struct SharedEngineWatch
{
    pid_t pid = -1;
    std::shared_ptr<EngineEnd> ended;
};

/** The end record of the registered shared engine; null when none runs. */
std::shared_ptr<EngineEnd> shared_engine_end();

/** What a request to the shared engine answers once it found its engine ended: the engine's
    reason, MULTI_VANISHED_TEXT when none is known. */
std::string shared_engine_gone_text (const std::shared_ptr<EngineEnd>& end);

/** The running shared engine's watch; none when no shared engine is registered. */
std::optional<SharedEngineWatch> watch_shared_engine();

/** Why a caller waiting on the watched engine should stop: the engine's reason once it has ended
    (MULTI_VANISHED_TEXT when its output ended), MULTI_STOPPED_TEXT while its process is stopped
    (SIGSTOP); nothing while it may answer. */
std::optional<std::string> shared_engine_cannot_answer (const SharedEngineWatch& watch);

/** The end of a shared engine's output, seen by its reader: when that engine is still the
    registered one, it is taken out at once (the next start begins a new one), every caller
    waiting for a reply of its tracks is answered, and it is stopped, reaped and logged with how it
    ended and the tracks that went with it. */
void retire_ended_multi (const std::shared_ptr<EngineInput>& input);

/** The message-thread work under way, as a text names it ("loading … into track a, …"; a few,
    then how many more); empty when there is none. */
std::string message_work_text (const std::map<uint64_t, MessageWork>& work);

/** Starts the shared engine unless one is registered and its process lives (the record of one that
    ended is dropped first); holds MULTI_PROC until its ready line. */
Status ensure_multi (const std::string& exe, std::optional<intptr_t> parent_hwnd, double rate);

/** True while the shared engine's record is registered: only it answers engine-wide queries. */
bool shared_engine_running();

/** Writes "t <id> <line>" to the shared engine; a failed write stops it with all its tracks. */
Status multi_track_write (const std::string& id, const std::string& line);

/** After a write to the shared engine's input did not go through: when the write failed (not a
    time-out), the engine has ended: it goes as when its output ends (retire_ended_multi), and
    this returns true. */
bool evict_multi_after_failed_write (const std::shared_ptr<EngineInput>& input);

/** Writes an engine-wide line to the shared engine, if one runs; a failed write stops it. */
void multi_global_write (const std::string& line);

/** As multi_global_write, for a line whose caller must know it arrived or bounds the wait: "no
    shared engine is running" when none runs, "write {line}: {reason}" when the write failed
    (which stopped the engine) or timed out. */
Status multi_global_send (const std::string& line, std::chrono::milliseconds timeout = ENGINE_WRITE_TIMEOUT);

/** A new receiving end of a shared-engine track's reply queue. */
Result<TextReceiver> multi_response_rx (const std::string& id, ReplyKind kind);
} // namespace tovel_session_lib::vst3_host
