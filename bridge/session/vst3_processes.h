#pragma once
// The serve engine processes the bridge owns: the shared engine, the per-track engines, and
// how they start and stop.

#include "bridge/session/child_process.h"
#include "bridge/session/engine_input.h"
#include "bridge/session/engine_stderr.h"
#include "bridge/session/line_reader.h"
#include "bridge/session/load_result.h"
#include "bridge/session/multi_routes.h"
#include "bridge/session/reply_channel.h"
#include "bridge/session/result.h"
#include "bridge/session/unique_fd.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovel_session_lib::vst3_host
{
/** A track's broadcast connection slot; a connection closes once nobody holds its slot. Each
    enable and disable moves the generation on, so that an older enable's late connection is refused. */
struct BroadcastSlot
{
    std::mutex lock;
    UniqueFd connection;
    uint64_t generation = 0;
};
using BroadcastConn = std::shared_ptr<BroadcastSlot>;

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
};

/** The lock and slot of the shared engine. */
struct MultiProcRecord
{
    std::mutex lock;
    std::unique_ptr<MultiProc> engine;
};

/** The lock and table of the per-track engines, by track id. */
struct ProcessTable
{
    std::mutex lock;
    std::map<std::string, std::unique_ptr<Vst3Process>> engines;
};

/** The engine mode: false, a per-track engine per track; true, tracks go to the shared engine. */
extern std::atomic<bool> MULTI_MODE;
/** The shared engine, when it runs. */
extern MultiProcRecord& MULTI_PROC;
/** The per-track engines. */
extern ProcessTable& PROCESSES;
/** The buffer size in frames a caller asked for; 0 for none. */
extern std::atomic<uint32_t> REQUESTED_BUFFER;
/** The buffer size a per-track engine last reported. */
extern std::atomic<uint32_t> GRANTED_BUFFER;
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

/** What a request to a track answers when the track's own engine ended under it. */
std::string track_engine_gone (const std::string& id);

/** The answer for a track no engine holds: "no VST3 plugin loaded for id={id}". */
std::string no_plugin (const std::string& id);

/** The shared engine's record of a track, with MULTI_PROC.lock held; null when no shared engine
    runs or it does not hold the track. */
MultiTrack* multi_track (const std::string& id);

/** The per-track engine of a track, with PROCESSES.lock held; null when none holds it. */
Vst3Process* track_process (const std::string& id);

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

/** True when the process is stopped (SIGSTOP, a debugger): it is not answering, nor stuck. */
bool process_stopped (pid_t pid);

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

/** The per-track engine's record, taken out of PROCESSES when it is still the one with this
    input; null otherwise. */
std::unique_ptr<Vst3Process> take_track_record (const std::string& id, const std::shared_ptr<EngineInput>& input);

/** Stops and reaps a per-track engine whose output has ended and logs how it ended. */
void retire_ended_track (const std::string& id, std::unique_ptr<Vst3Process> engine);

/** Track ids as a log line names them: a page chooses them, so the list is kept short. */
std::string log_id_list (const std::vector<std::string>& ids);

/** The message-thread work under way, as a text names it ("loading … into track a, …"; a few,
    then how many more); empty when there is none. */
std::string message_work_text (const std::map<uint64_t, MessageWork>& work);

/** How a reaped child ended, for a log line: "with exit status 3", "by signal 11 (SIGSEGV)". */
std::string how_it_ended (const process::Child& child);

/** Starts the shared engine unless one is registered and its process lives (the record of one that
    ended is dropped first); holds MULTI_PROC until its ready line. */
Status ensure_multi (const std::string& exe, std::optional<intptr_t> parent_hwnd, double rate);

/** Chooses where later track loads go; starts and stops nothing. */
void set_engine_mode (bool multi);

/** Stops the shared engine, then every per-track engine. */
void shutdown_all();

/** True while any engine record is registered (nothing is probed). */
bool engine_running();

/** True while the shared engine's record is registered: only it answers engine-wide queries. */
bool shared_engine_running();

/** Appends "--buffer" and the requested size when a size was requested. */
void requested_buffer_arg (std::vector<std::string>& cmd);

/** The "--sample-rate" value: the rate truncated when within 8000..384000 Hz, else 44100. */
uint32_t engine_rate_arg (double rate);

/** What a serve engine gets when the bridge ends: it finishes its recordings and ends itself
    within about two seconds (the inspector and the audio-insert worker, which write no files, are
    killed outright). */
inline constexpr int ENGINE_DEATH_SIGNAL = SIGTERM;

/** Starts `<exe> serve <target> [--parent-hwnd H] --sample-rate <rate> [--buffer N]` (the target a
    bundle path or "--multi"), its three standard streams piped (the record it goes into reads its
    stderr, EngineStderr) and ENGINE_DEATH_SIGNAL as its death signal. */
Result<process::Child> spawn_engine (const std::string& exe, const std::string& target,
                                     std::optional<intptr_t> parent_hwnd, uint32_t rate);

/** A per-track engine or the shared one. */
enum class EngineKind
{
    Track,
    Shared,
};

/** Why no ready line came. */
enum class NotReady
{
    TimedOut, // nothing within the wait
    Ended,    // the output ended before any line
    Other     // a first line that is empty, not a ready line, or not text
};

/** The engine's first line, trimmed, once it says it is ready ("ready":true, and "multi":1 from the
    shared engine), waited for READY_WAIT_MS_TRACK or READY_WAIT_MS_MULTI; otherwise the sentence a
    failed start answers, and why in `failure` when given. `who` names the engine in the log line of
    an overlong first line. */
Result<std::string> read_ready_line (process::LineReader& reader, EngineKind kind, std::string_view who,
                                     NotReady* failure = nullptr);

/** True once the engine has ended: reaped, or killed with only its last threads still exiting
    (they keep its pipes open, so a write to it would not fail). Waits for nothing. */
bool engine_ended (process::Child& child);

/** How long an engine told "quit" is waited for, and then one sent ENGINE_DEATH_SIGNAL, which
    ends itself within about 1.5 s. */
inline constexpr std::chrono::milliseconds QUIT_WAIT { 2000 };
inline constexpr std::chrono::milliseconds DEATH_SIGNAL_WAIT { 2500 };

/** Waits up to QUIT_WAIT for the process to end, then sends ENGINE_DEATH_SIGNAL and waits up to
    DEATH_SIGNAL_WAIT, then kills and reaps it. */
void stop_owned_host_child (process::Child& child);

/** The end of an engine record: "quit" queued without waiting, the process stopped, the writer
    ended. Takes no lock a writer may hold. */
void stop_engine (process::Child& child, EngineInput& input);

/** How long an ended engine's last words on its standard error are waited for. */
inline constexpr std::chrono::milliseconds STDERR_SETTLE { 500 };

/** How long an engine may take to print its ready line before it is given up. */
inline constexpr int READY_WAIT_MS_MULTI = 30000;
inline constexpr int READY_WAIT_MS_TRACK = 30000;
} // namespace tovel_session_lib::vst3_host
