#pragma once
// The serve engine processes the bridge owns: the shared engine, the per-track engines, and
// how they start and stop.

#include "bridge/session/child_process.h"
#include "bridge/session/engine_input.h"
#include "bridge/session/load_result.h"
#include "bridge/session/multi_routes.h"
#include "bridge/session/reply_channel.h"
#include "bridge/session/result.h"
#include "bridge/session/unique_fd.h"

#include <atomic>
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
/** A track's broadcast connection slot; a connection closes once nobody holds its slot. Each
    enable and disable moves the generation on, so that an older enable's late connection is refused. */
struct BroadcastSlot
{
    std::mutex lock;
    UniqueFd connection;
    uint64_t generation = 0;
};
using BroadcastConn = std::shared_ptr<BroadcastSlot>;

/** One track loaded into the shared engine. */
struct MultiTrack
{
    TextReceiver loaded_rx, state_rx, effect_states_rx, sched_stats_rx, track_meters_rx, editor_rx;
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
    /** Takes the started engine and its standard input out of it. */
    explicit MultiProc (process::Child started)
        : child (std::move (started)), input (std::make_shared<EngineInput> (std::move (child.stdin_pipe()), "rackmond-mstdin"))
    {
    }
    MultiProc (const MultiProc&) = delete;
    MultiProc& operator= (const MultiProc&) = delete;
    ~MultiProc();

    process::Child child;
    /** The engine's standard input; every line to this engine goes here. Lines are queued under
        MULTI_PROC, so they keep the order of the records they belong to, and waited for after it. */
    std::shared_ptr<EngineInput> input;
    std::map<std::string, MultiTrack> tracks;
    std::shared_ptr<Routes> routes;
    /** The device rate from the ready line, or the rate asked for. */
    double sample_rate = 0.0;
    /** What the ready line announced. */
    bool lead = false, mbcast = false, recat = false;
    /** The device type and name this engine reported opening for the last switch it honoured. */
    std::optional<std::pair<std::string, std::string>> honoured_switch;
};

/** One per-track engine ("serve <bundle>"). Destroying the record stops the process. */
struct Vst3Process
{
    /** Takes the started engine and its standard input out of it. */
    explicit Vst3Process (process::Child started)
        : child (std::move (started)), input (std::make_shared<EngineInput> (std::move (child.stdin_pipe()), "rackmond-stdin"))
    {
    }
    Vst3Process (const Vst3Process&) = delete;
    Vst3Process& operator= (const Vst3Process&) = delete;
    ~Vst3Process();

    process::Child child;
    /** The engine's standard input, shared with callers that wait for their lines outside the
        table lock, so that one engine that stops reading stalls only its own track. */
    std::shared_ptr<EngineInput> input;
    std::string path;
    LoadResult result;
    TextReceiver state_rx, effect_states_rx, sched_stats_rx, track_meters_rx, editor_rx;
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

/** The answer for a track no engine holds: "no VST3 plugin loaded for id={id}". */
std::string no_plugin (const std::string& id);

/** The shared engine's record of a track, with MULTI_PROC.lock held; null when no shared engine
    runs or it does not hold the track. */
MultiTrack* multi_track (const std::string& id);

/** The per-track engine of a track, with PROCESSES.lock held; null when none holds it. */
Vst3Process* track_process (const std::string& id);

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

/** True once the engine has ended: reaped, or killed with only its last threads still exiting
    (they keep its pipes open, so a write to it would not fail). Waits for nothing. */
bool engine_ended (process::Child& child);

/** Waits up to 2 s (every 25 ms) for the process to end, then kills and reaps it. */
void stop_owned_host_child (process::Child& child);

/** The end of an engine record: "quit" queued without waiting, the process stopped, the writer
    ended. Takes no lock a writer may hold. */
void stop_engine (process::Child& child, EngineInput& input);

/** How long an engine may take to print its ready line before it is given up. */
inline constexpr int READY_WAIT_MS_MULTI = 30000;
inline constexpr int READY_WAIT_MS_TRACK = 120000;
} // namespace tovel_session_lib::vst3_host
