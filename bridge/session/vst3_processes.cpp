/*
 * Owns the records of the running engine processes and sees each process through its start, its
 * checks and its end. MULTI_PROC holds the one shared engine and PROCESSES the per-track ones,
 * each under its own lock; the routes lock is taken inside MULTI_PROC's. A start spawns the
 * process and reads its ready line before the record is registered. When an engine's output ends,
 * its reader takes the record out of the table, and the process is reaped and logged outside the
 * lock. Destroying a record stops its engine, which can block for the whole of the stop's waits.
 */
#include "bridge/session/vst3_processes.h"

#include "bridge/session/engine_replies.h"
#include "bridge/session/file_io.h"
#include "bridge/session/ready_fields.h"
#include "bridge/session/session_log.h"
#include "bridge/session/text.h"
#include "bridge/session/track_load.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace tovel_session_lib::vst3_host
{
std::atomic<bool> MULTI_MODE { false };
// Never freed: reply readers and late callers may still reach them while the process exits.
MultiProcRecord& MULTI_PROC = *new MultiProcRecord;
ProcessTable& PROCESSES = *new ProcessTable;
// 0 means no request; the engine is then started without a --buffer argument.
std::atomic<uint32_t> REQUESTED_BUFFER { 0 };
std::atomic<uint32_t> GRANTED_BUFFER { 0 };
std::atomic<bool> DAEMON_DEVICE_OPEN { false };
// Set when the shared engine ended by itself, and cleared by the next successful start or by
// shutdown_all.
std::atomic<bool> MULTI_VANISHED { false };

std::string no_plugin (const std::string& id) { return "no VST3 plugin loaded for id=" + id; }

std::string track_engine_gone (const std::string& id)
{
    return "the engine of track " + id + " has ended (dead daemon evicted \xE2\x80\x94 reload the track)";
}

// Does not lock: the caller holds MULTI_PROC.lock, and for as long as it uses the pointer, since a
// load or an ended engine removes the track under that lock. Locking here would deadlock callers
// such as get_latency.
MultiTrack* multi_track (const std::string& id)
{
    if (! MULTI_PROC.engine)
        return nullptr;
    const auto found = MULTI_PROC.engine->tracks.find (id);
    return found == MULTI_PROC.engine->tracks.end() ? nullptr : &found->second;
}

// The same rule with PROCESSES.lock: held by the caller before the call and until the pointer is
// no longer used.
Vst3Process* track_process (const std::string& id)
{
    const auto found = PROCESSES.engines.find (id);
    return found == PROCESSES.engines.end() ? nullptr : found->second.get();
}

namespace
{
    // The ready line's rate: digits and points after the key; nothing when that does not read.
    std::optional<double> ready_rate (std::string_view line)
    {
        const std::string_view key = "\"sample_rate\":";
        const auto at = line.find (key);
        if (at == std::string_view::npos)
            return std::nullopt;
        return read_decimal (leading_run (line.substr (at + key.size()), "."));
    }
} // namespace

// Keeps a log line short however many tracks there are. Ten ids of 64 bytes: the third brings the
// text to 196 bytes, the fourth would pass 200, so the list ends with "and 7 more".
std::string log_id_list (const std::vector<std::string>& ids)
{
    constexpr std::size_t SHOWN = 200, ONE = 64;
    std::string out;
    std::size_t listed = 0;
    for (const auto& id : ids)
    {
        // The cut counts bytes and may split a character, which lossy_utf8 then makes valid again.
        const std::string shown = id.size() > ONE ? lossy_utf8 (id.substr (0, ONE)) + "\xE2\x80\xA6" : id;
        if (listed > 0 && out.size() + shown.size() > SHOWN)
            break;
        out += (listed > 0 ? ", " : "") + shown;
        ++listed;
    }
    if (listed < ids.size())
        out += " and " + std::to_string (ids.size() - listed) + " more";
    return out;
}

// The map is ordered by number, so the lowest numbers are named first: five items give "a, b, c
// and 2 more", while exactly three get no suffix.
std::string message_work_text (const std::map<uint64_t, MessageWork>& work)
{
    constexpr std::size_t SHOWN = 3;
    std::string out;
    std::size_t listed = 0;
    for (const auto& [number, item] : work)
    {
        if (listed == SHOWN)
            return out + " and " + std::to_string (work.size() - listed) + " more";
        out += (listed++ > 0 ? ", " : "") + item.what;
    }
    return out;
}

namespace
{
    // What a process's stat line says of its state: 'R', 'S', 'T' (stopped), 'Z'...; 0 when unreadable.
    char process_state (pid_t pid)
    {
        const auto read = read_file ("/proc/" + std::to_string (pid) + "/stat");
        const std::string_view stat = read.ok() ? std::string_view (*read).substr (0, read->find ('\n')) : std::string_view();
        // The process name stands in parentheses and may itself contain ") ", so the last one is
        // looked for: in "42 (a) b) S 1" the state is S, not b.
        const auto close = stat.rfind (") ");
        return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
    }
} // namespace

// Gives the words that follow "ended" in a message: code 3 reads "with exit status 3", signal 9
// "by signal 9 (SIGKILL)". The child has to be reaped first, or there is no exit to tell.
std::string how_it_ended (const process::Child& child)
{
    const auto& ended = child.exit();
    if (! ended || (ended->signal == 0 && ended->code < 0))
        return "in a way the system did not tell";
    if (ended->signal == 0)
        return "with exit status " + std::to_string (ended->code);
    // Returns the name without its SIG prefix, and null for a number it does not know.
    const char* name = ::sigabbrev_np (ended->signal);
    return "by signal " + std::to_string (ended->signal) + (name != nullptr ? std::string (" (SIG") + name + ")" : std::string());
}

// Copies what a waiting caller needs, so that it can check on the engine later without taking
// MULTI_PROC.lock.
std::optional<SharedEngineWatch> watch_shared_engine()
{
    std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
    if (! MULTI_PROC.engine)
        return std::nullopt;
    return SharedEngineWatch { MULTI_PROC.engine->child.pid(), MULTI_PROC.engine->end };
}

std::shared_ptr<EngineEnd> shared_engine_end()
{
    std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
    return MULTI_PROC.engine ? MULTI_PROC.engine->end : nullptr;
}

// Falls back to the general text when there is no end record, when it is not marked yet, or when
// it gives no reason.
std::string shared_engine_gone_text (const std::shared_ptr<EngineEnd>& end)
{
    if (! end || ! end->ended())
        return MULTI_VANISHED_TEXT;
    const std::string why = end->why();
    return why.empty() ? MULTI_VANISHED_TEXT : why;
}

// Covers both a stop by signal (T) and a stop under a tracer (t). An unreadable state counts as
// not stopped.
bool process_stopped (pid_t pid)
{
    const char state = process_state (pid);
    return state == 'T' || state == 't';
}

std::optional<std::string> shared_engine_cannot_answer (const SharedEngineWatch& watch)
{
    // Checked before the pid: once the engine is reaped, its number no longer names it. An empty
    // result means only that nothing speaks against an answer.
    if (watch.ended && watch.ended->ended())
        return shared_engine_gone_text (watch.ended);
    if (process_stopped (watch.pid))
        return MULTI_STOPPED_TEXT;
    return std::nullopt;
}

void retire_ended_multi (const std::shared_ptr<EngineInput>& input)
{
    std::unique_ptr<MultiProc> gone;
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
        // The input pointer tells which engine the reader belonged to, so a late reader cannot
        // retire the engine that took its place.
        if (! MULTI_PROC.engine || MULTI_PROC.engine->input != input)
            return; // stopped by the bridge, or already replaced
        // Moved out under the lock and stopped after it, so that other callers do not wait while
        // the process is reaped.
        gone = std::move (MULTI_PROC.engine);
        // Marked before the senders go, so that a caller woken by its closing queue already finds
        // the reason.
        gone->end->mark (MULTI_VANISHED_TEXT);
        for (auto& [id, track] : gone->tracks)
        {
            ids.push_back (id);
            track.latency->close();
        }
        // The senders go, so every caller waiting for a reply of these tracks is answered now.
        {
            std::lock_guard<std::mutex> routesHold (gone->routes->lock);
            gone->routes->tracks.clear();
        }
        DAEMON_DEVICE_OPEN.store (false);
        // The record is destroyed after the lock is released, when a new engine may already have
        // set the flag; its destructor must not clear it then.
        gone->clears_device_flag = false;
        MULTI_VANISHED.store (true);
    }
    const std::string doing = message_work_text (gone->message_work);
    // Reaps the process first, since how_it_ended below reads its exit.
    stop_engine (gone->child, *gone->input);
    session_log ("warning: the shared engine (pid " + std::to_string (gone->child.pid()) + ") ended " + how_it_ended (gone->child)
                 + (ids.empty() ? "; it held no tracks" : "; its tracks are gone: " + log_id_list (ids))
                 + (doing.empty() ? std::string() : "; it was " + doing)
                 + last_words (gone->err.get(), STDERR_SETTLE));
}

std::unique_ptr<Vst3Process> take_track_record (const std::string& id, const std::shared_ptr<EngineInput>& input)
{
    std::lock_guard<std::mutex> hold (PROCESSES.lock);
    const auto found = PROCESSES.engines.find (id);
    // Also refuses a null input, which the reader passes when the record it served is already
    // gone, so a newer engine of the same id stays.
    if (found == PROCESSES.engines.end() || found->second->input != input)
        return nullptr;
    // Taken out before the erase, so that the destructor, which waits for the process, does not
    // run under the table lock.
    auto record = std::move (found->second);
    PROCESSES.engines.erase (found);
    return record;
}

void retire_ended_track (const std::string& id, std::unique_ptr<Vst3Process> engine)
{
    // No record means the engine was stopped or replaced on purpose, so there is nothing to warn
    // of.
    if (! engine)
        return;
    // Run here so that the exit is known for the log; the destructor calls it again when the
    // record goes, so it has to bear a second call.
    stop_engine (engine->child, *engine->input);
    session_log ("warning: the engine of track " + log_id_list ({ id }) + " (pid " + std::to_string (engine->child.pid()) + ") ended "
                 + how_it_ended (engine->child) + "; the track is gone" + last_words (engine->err.get(), STDERR_SETTLE));
}

void stop_engine (process::Child& child, EngineInput& input)
{
    (void) input.queue ({ "quit" });
    stop_owned_host_child (child);
    // Closed only after the child was waited for, so that the queued "quit" can still be written.
    input.close();
}

MultiProc::~MultiProc()
{
    stop_engine (child, *input);
    if (clears_device_flag)
        DAEMON_DEVICE_OPEN.store (false);
}

Vst3Process::~Vst3Process() { stop_engine (child, *input); }

bool engine_ended (process::Child& child)
{
    // This also reaps a child that has ended.
    if (child.try_wait())
        return true;
    // A killed process is a zombie from the moment its main thread is gone, while the others may
    // take a while to exit; waitpid reports it only then.
    const char state = process_state (child.pid());
    return state == 'Z' || state == 'X';
}

uint32_t engine_rate_arg (double rate)
{
    // Written as a negated range so that NaN fails it too: NaN and 7999 both give 44100, while
    // 48000.7 is cut to 48000. The check also keeps the cast within range.
    if (! (rate >= 8000.0 && rate <= 384000.0))
        return 44100;
    return static_cast<uint32_t> (std::trunc (rate));
}

// The target is a plug-in's path or "--multi". A shared start at 48000 with 256 frames requested
// runs: exe serve --multi --sample-rate 48000 --buffer 256.
Result<process::Child> spawn_engine (const std::string& exe, const std::string& target,
                                     std::optional<intptr_t> parent_hwnd, uint32_t rate)
{
    std::vector<std::string> argv { exe, "serve", target };
    if (parent_hwnd)
    {
        argv.push_back ("--parent-hwnd");
        argv.push_back (std::to_string (*parent_hwnd));
    }
    argv.push_back ("--sample-rate");
    argv.push_back (std::to_string (rate));
    requested_buffer_arg (argv);
    // Its stderr goes to the record's reader, which always drains it.
    process::Spec spec { argv, process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Pipe, true };
    // The same signal that stop_owned_host_child sends, so the engine meets the bridge's death and
    // a forced stop in the same way.
    spec.parent_death_signal = ENGINE_DEATH_SIGNAL;
    return process::Child::spawn (spec);
}

// Takes one line and accepts it only as a ready line of the expected kind. The failure is
// meaningful only beside an error: a valid line that the output's end cut off still succeeds, with
// Ended set.
Result<std::string> read_ready_line (process::LineReader& reader, EngineKind kind, std::string_view who, NotReady* failure)
{
    const bool shared = kind == EngineKind::Shared;
    const std::string name = shared ? "rackmond multi" : "rackmond";
    NotReady unused;
    // Lets the code below set the reason without asking each time whether the caller wants it.
    NotReady& why = failure != nullptr ? *failure : unused;
    why = NotReady::Other;
    const auto first = reader.read_line (std::chrono::milliseconds (shared ? READY_WAIT_MS_MULTI : READY_WAIT_MS_TRACK));
    if (first.status == process::LineReader::Status::Timeout)
    {
        why = NotReady::TimedOut;
        return error ("timeout waiting for " + name + " ready line");
    }
    if (first.status == process::LineReader::Status::Overlong)
    {
        log_overlong_line (first.line, who);
        return error (name + " first line not ready: " + overlong_line_text (first.line));
    }
    if (! is_valid_utf8 (first.line))
        return error ("read ready: stream did not contain valid UTF-8");
    if (first.status == process::LineReader::Status::End)
        why = NotReady::Ended;
    const std::string_view line = trim_ascii (first.line);
    // An empty line from a shared engine passes on and is refused below as "not ready".
    if (line.empty() && ! shared)
        return error ("rackmond produced no ready line");
    // The fields are matched as exact text, so a space after a colon would not match. A shared
    // engine must also say "multi":1, or a per-track one could be taken for it.
    const bool ready = ! line.empty() && line.front() == '{' && line.find ("\"ready\":true") != std::string_view::npos
                       && (! shared || line.find ("\"multi\":1") != std::string_view::npos);
    if (! ready)
        return error (name + " first line not ready: " + std::string (line));
    return std::string (line);
}

void requested_buffer_arg (std::vector<std::string>& cmd)
{
    if (const uint32_t frames = REQUESTED_BUFFER.load(); frames != 0)
    {
        cmd.push_back ("--buffer");
        cmd.push_back (std::to_string (frames));
    }
}

// Expects "quit" to be on its way already, then goes from waiting to the death signal to the kill.
// It can block for QUIT_WAIT plus DEATH_SIGNAL_WAIT.
void stop_owned_host_child (process::Child& child)
{
    if (child.pid() < 0)
        return;
    if (child.wait_for (QUIT_WAIT))
        return;
    // Not ended on "quit" (a plug-in holding its render or its teardown): told as if the bridge had
    // died, the engine seals its recordings within its own deadline; only then is it killed.
    child.kill (ENGINE_DEATH_SIGNAL);
    if (child.wait_for (DEATH_SIGNAL_WAIT))
        return;
    (void) child.kill_and_reap();
}

Status ensure_multi (const std::string& exe, std::optional<intptr_t> parent_hwnd, double rate)
{
    // Held through the whole start, the wait for the ready line included, so that a second load
    // waits here and then finds this engine instead of starting another.
    std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
    if (MULTI_PROC.engine)
    {
        // A living engine is kept as it is; the window and rate of this call are then not used.
        if (! engine_ended (MULTI_PROC.engine->child))
            return {};
        // The engine died by itself: a record without a process would answer loads and master
        // starts with nothing behind them, so it goes and a new engine starts.
        MULTI_PROC.engine.reset();
    }

    const uint32_t rateArg = engine_rate_arg (rate);
    auto spawned = spawn_engine (exe, "--multi", parent_hwnd, rateArg);
    if (! spawned)
        return error (spawned.error());
    DAEMON_DEVICE_OPEN.store (true);

    auto engine = std::make_unique<MultiProc> (std::move (*spawned));
    // Moved out because the line reader takes it over, first for the ready line and then for the
    // replies.
    UniqueFd out = std::move (engine->child.stdout_pipe());
    // A start that fails once the process exists kills and reaps it and clears the device flag,
    // so that no zombie stays behind and the flag does not report an engine that is gone.
    auto give_up = [&engine] (std::string text) {
        // Killed before the reset, so that the destructor does not wait for a "quit" this engine
        // may never read.
        engine->child.kill_and_reap();
        engine.reset();
        DAEMON_DEVICE_OPEN.store (false);
        return error (std::move (text));
    };
    if (engine->input->failed())
        return give_up ("no stdin");
    if (! out)
        return give_up ("no stdout");

    process::LineReader reader (std::move (out), engine->child.open_pidfd());
    const auto ready = read_ready_line (reader, EngineKind::Shared, "the shared engine");
    if (! ready)
        return give_up (ready.error());
    const std::string_view line = *ready;

    // The engine's own rate counts, as it may differ from the one asked for; that one stands in
    // when the line gives none.
    engine->sample_rate = ready_rate (line).value_or (static_cast<double> (rateArg));
    engine->lead = line.find ("\"lead\":1") != std::string_view::npos;
    engine->mbcast = line.find ("\"mbcast\":1") != std::string_view::npos;
    engine->recat = line.find ("\"recat\":1") != std::string_view::npos;
    engine->routes = std::make_shared<Routes>();
    // The reader ends the record as soon as the output ends; it finds the record registered,
    // since MULTI_PROC is held until then.
    start_multi_reader (std::move (reader), engine->routes,
                        [end = engine->end, input = std::weak_ptr<EngineInput> (engine->input)] {
                            // Marked even when the record is already out of the table, since
                            // callers may still hold this end and ask it for the reason.
                            end->mark (MULTI_VANISHED_TEXT);
                            // Held weakly, so that the reader does not keep the input alive; when
                            // it is gone there is no record left to retire.
                            if (auto mine = input.lock())
                                retire_ended_multi (mine);
                        });
    MULTI_PROC.engine = std::move (engine);
    MULTI_VANISHED.store (false);
    return {};
}

// Only steers the calls that follow; engines already running in the other mode go on.
void set_engine_mode (bool multi) { MULTI_MODE.store (multi); }

void shutdown_all()
{
    // Engines still starting are in neither table, so clearing the tables would miss them; their
    // loads give up once they are killed.
    stop_starting_engines (nullptr);
    {
        std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
        // Emptied under the lock, so the reader of the stopped engine finds no record and does not
        // report it as vanished.
        MULTI_PROC.engine.reset();
        MULTI_VANISHED.store (false);
    }
    // Taken after MULTI_PROC's lock is released, so the two are not held together.
    std::lock_guard<std::mutex> hold (PROCESSES.lock);
    PROCESSES.engines.clear();
}

// An engine that died counts until its record is removed, while a per-track engine still waiting
// for its ready line does not count yet.
bool engine_running()
{
    {
        std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
        if (MULTI_PROC.engine)
            return true;
    }
    std::lock_guard<std::mutex> hold (PROCESSES.lock);
    return ! PROCESSES.engines.empty();
}

bool shared_engine_running()
{
    std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
    return MULTI_PROC.engine != nullptr;
}
} // namespace tovel_session_lib::vst3_host
