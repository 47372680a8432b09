/*
 * Starts engine processes, reads the first line by which they say they are ready, and ends them in
 * steps of growing force. A start builds the arguments and spawns the child with piped streams;
 * read_ready_line then accepts or refuses its first output line. Stopping queues "quit" and leaves
 * the waiting and the signals to stop_owned_host_child. The remaining helpers tell from the exit
 * record or from /proc how a process stands, and word that for messages.
 */
#include "bridge/session/engines/vst3_processes.h"

#include "bridge/session/core/file_io.h"
#include "bridge/session/core/text.h"
#include "bridge/session/engines/engine_replies.h"
#include "bridge/session/engines/ready_fields.h"

#include <chrono>
#include <cmath>
#include <cstring>

namespace tovel_session_lib::vst3_host
{
// 0 means that no size was requested, and engines are then started without a --buffer argument.
std::atomic<uint32_t> REQUESTED_BUFFER { 0 };

std::string no_plugin (const std::string& id) { return "no VST3 plugin loaded for id=" + id; }

std::string log_id_list (const std::vector<std::string>& ids)
{
    // Limits in bytes. The first id is shown whatever its length; with ids of 60 bytes three fit
    // (184 with separators), and a fourth would pass 200, so the rest is only counted.
    constexpr std::size_t SHOWN = 200, ONE = 64;
    std::string out;
    std::size_t listed = 0;
    for (const auto& id : ids)
    {
        // The cut at byte 64 may fall inside a UTF-8 character, hence lossy_utf8 on the shortened
        // id.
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

namespace
{
    // What a process's stat line says of its state: 'R', 'S', 'T' (stopped), 'Z'...; 0 when unreadable.
    char process_state (pid_t pid)
    {
        const auto read = read_file ("/proc/" + std::to_string (pid) + "/stat");
        const std::string_view stat = read.ok() ? std::string_view (*read).substr (0, read->find ('\n')) : std::string_view();
        // The process name stands in parentheses and may itself hold spaces or brackets, so the
        // last ") " is sought: "12 (a) b) S 1" gives 'S'.
        const auto close = stat.rfind (") ");
        return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
    }
} // namespace

std::string how_it_ended (const process::Child& child)
{
    const auto& ended = child.exit();
    if (! ended || (ended->signal == 0 && ended->code < 0))
        return "in a way the system did not tell";
    if (ended->signal == 0)
        return "with exit status " + std::to_string (ended->code);
    // The name comes without its SIG prefix and is null for an unknown number: 9 reads "by signal
    // 9 (SIGKILL)".
    const char* name = ::sigabbrev_np (ended->signal);
    return "by signal " + std::to_string (ended->signal) + (name != nullptr ? std::string (" (SIG") + name + ")" : std::string());
}

bool process_stopped (pid_t pid)
{
    const char state = process_state (pid);
    return state == 'T' || state == 't';
}

void stop_engine (process::Child& child, EngineInput& input)
{
    (void) input.queue ({ "quit" });
    // Counts on "quit" being queued already, and the input must stay open until the wait is over
    // so that the word can still be written.
    stop_owned_host_child (child);
    input.close();
}

bool engine_ended (process::Child& child)
{
    if (child.try_wait())
        return true;
    // A killed process is a zombie from the moment its main thread is gone, while the others may
    // take a while to exit; waitpid reports it only then.
    const char state = process_state (child.pid());
    // An unreadable state is 0 and so counts as not ended.
    return state == 'Z' || state == 'X';
}

uint32_t engine_rate_arg (double rate)
{
    // Written as a negated range so that NaN, which fails both comparisons, gets 44100 too. A rate
    // of 48000.7 becomes 48000.
    if (! (rate >= 8000.0 && rate <= 384000.0))
        return 44100;
    return static_cast<uint32_t> (std::trunc (rate));
}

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
    spec.parent_death_signal = ENGINE_DEATH_SIGNAL;
    return process::Child::spawn (spec);
}

Result<std::string> read_ready_line (process::LineReader& reader, EngineKind kind, std::string_view who, NotReady* failure)
{
    const bool shared = kind == EngineKind::Shared;
    const std::string name = shared ? "rackmond multi" : "rackmond";
    // Gives `why` something to refer to when the caller passes no pointer.
    NotReady unused;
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
    // Not an error yet: a last line without a line feed is still judged below, and `why` matters
    // only if it is refused.
    if (first.status == process::LineReader::Status::End)
        why = NotReady::Ended;
    const std::string_view line = trim_ascii (first.line);
    if (line.empty() && ! shared)
        return error ("rackmond produced no ready line");
    // A plain text match, not JSON parsing: the engine has to write these fields without spaces,
    // and a shared one must also say "multi":1.
    const bool ready = ! line.empty() && line.front() == '{' && line.find ("\"ready\":true") != std::string_view::npos
                       && (! shared || line.find ("\"multi\":1") != std::string_view::npos);
    if (! ready)
        return error (name + " first line not ready: " + std::string (line));
    return std::string (line);
}

void requested_buffer_arg (std::vector<std::string>& cmd)
{
    // Loaded once, so the value tested is the value passed even if another thread changes it.
    if (const uint32_t frames = REQUESTED_BUFFER.load(); frames != 0)
    {
        cmd.push_back ("--buffer");
        cmd.push_back (std::to_string (frames));
    }
}

void stop_owned_host_child (process::Child& child)
{
    // A negative pid means there is no process to wait for or signal.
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
} // namespace tovel_session_lib::vst3_host
