#pragma once
// What the serve engines of both modes share: how they are started, how they say they are ready
// and how they are stopped.

#include "bridge/session/core/child_process.h"
#include "bridge/session/core/line_reader.h"
#include "bridge/session/core/result.h"
#include "bridge/session/core/unique_fd.h"
#include "bridge/session/engines/engine_input.h"
#include "bridge/session/engines/engine_stderr.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

/** The buffer size in frames a caller asked for; 0 for none. */
extern std::atomic<uint32_t> REQUESTED_BUFFER;

/** What a failed write to a track's engine adds to its error once it has stopped that engine. */
inline constexpr const char* ENGINE_EVICTED = " (dead daemon evicted \xE2\x80\x94 reload the track)";

/** The answer for a track no engine holds: "no VST3 plugin loaded for id={id}". */
std::string no_plugin (const std::string& id);

/** True when the process is stopped (SIGSTOP, a debugger): it is not answering, nor stuck. */
bool process_stopped (pid_t pid);

/** Track ids as a log line names them: a page chooses them, so the list is kept short. */
std::string log_id_list (const std::vector<std::string>& ids);

/** How a reaped child ended, for a log line: "with exit status 3", "by signal 11 (SIGSEGV)". */
std::string how_it_ended (const process::Child& child);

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
