/*
 * Drains an engine's standard error on a detached thread and forwards its lines to a sink within a
 * budget per minute, so that a talkative engine cannot flood it. Each line that is not blank is
 * remembered as the last one, then written if its kind has budget left and counted as held back
 * otherwise. The count is written as one line when the minute is over or the pipe ends. `lock`
 * guards `last` and `ended`, through which last_line waits for the reader to finish.
 */
#include "bridge/session/engines/engine_stderr.h"

#include "bridge/session/core/line_reader.h"
#include "bridge/session/core/text.h"
#include "bridge/session/core/thread_name.h"

#include <cerrno>
#include <poll.h>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace tovel_session_lib::vst3_host
{
namespace
{
    using clock = std::chrono::steady_clock;
    constexpr auto MINUTE = std::chrono::seconds (60);
    // The longest line read whole; a longer one is handed on by its head.
    constexpr std::size_t READ_LINE_BYTES = 64 * 1024;

    bool is_own_line (std::string_view line)
    {
        // Judged by the text alone, without parsing: {"error":"x"} counts as the engine's own
        // line, {"ok":true} does not.
        return line.starts_with ("[rackmond]") || (line.starts_with ("{") && line.find ("\"error\"") != std::string_view::npos);
    }

    // The head of the text, at most `bytes` long, not ending inside a character.
    std::string_view head_of (std::string_view text, std::size_t bytes)
    {
        if (text.size() <= bytes)
            return text;
        std::size_t end = bytes;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so a cut before one would split
        // it. For "aé" (3 bytes) and a limit of 2, the byte at 2 is a continuation, and the cut
        // moves back to 1, leaving "a".
        while (end > 0 && (static_cast<unsigned char> (text[end]) & 0xC0) == 0x80)
            --end;
        return text.substr (0, end);
    }

    std::string_view trimmed (std::string_view text)
    {
        const auto from = text.find_first_not_of (" \t\r\n");
        if (from == std::string_view::npos)
            return {};
        return text.substr (from, text.find_last_not_of (" \t\r\n") - from + 1);
    }

    /** One write that never waits: a sink that cannot take the whole line now gets none of it. */
    bool put (int sink, const std::string& line)
    {
        pollfd p { sink, POLLOUT, 0 };
        // A time-out of 0 makes poll answer at once. Waiting here would stop the reader from
        // draining the pipe, and a full pipe blocks the engine.
        if (::poll (&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0)
            return false;
        for (;;)
        {
            const ssize_t n = ::write (sink, line.data(), line.size());
            if (n >= 0)
                return static_cast<std::size_t> (n) == line.size();
            // A signal that came before anything was written; only then is the write tried again.
            if (errno != EINTR)
                return false;
        }
    }

    /** The budget of one minute and what it held back. */
    struct Window
    {
        clock::time_point began = clock::now();
        // Counted apart, so that a flood of other lines does not use up the budget of the engine's
        // own.
        int own = 0, other = 0;
        long long heldBack = 0;
    };
} // namespace

std::shared_ptr<EngineStderr> EngineStderr::start (UniqueFd pipe, std::string who, UniqueFd engine, int sink)
{
    std::shared_ptr<EngineStderr> err (new EngineStderr (std::move (who), sink));
    if (! pipe)
    {
        // Nothing will be read, so last_line must not wait for an end that no thread would
        // announce.
        err->ended = true;
        return err;
    }
    try
    {
        auto fds = std::make_shared<std::pair<UniqueFd, UniqueFd>> (std::move (pipe), std::move (engine));
        // The captured `err` keeps the object alive until run returns, even if every other owner
        // has let go of it.
        std::thread ([err, fds] { err->run (std::move (fds->first), std::move (fds->second)); }).detach();
    }
    catch (const std::system_error&)
    {
        // Without a reader the pipe would fill and stall the engine: its stderr is dropped instead.
        err->ended = true;
    }
    return err;
}

void EngineStderr::note_last (std::string_view line)
{
    const auto text = trimmed (line);
    // A blank line leaves the previous text in place, so trailing empty lines do not hide the
    // message before them.
    if (text.empty())
        return;
    std::lock_guard<std::mutex> hold (lock);
    last = lossy_utf8 (head_of (text, LAST_LINE_BYTES));
}

void EngineStderr::run (UniqueFd pipe, UniqueFd engine)
{
    set_thread_name ("rackmond-stderr");
    process::LineReader reader (std::move (pipe), std::move (engine), READ_LINE_BYTES);
    Window window;
    const auto close_window = [&] (bool force) {
        if (! force && clock::now() - window.began < MINUTE)
            return;
        if (window.heldBack > 0)
            (void) put (sink, "[bridge] " + who + ": " + std::to_string (window.heldBack)
                                  + " more line(s) on its standard error in the last minute were not shown\n");
        window = Window {};
    };
    for (;;)
    {
        // The one-second limit lets a window close while the engine is silent; otherwise the
        // held-back count would wait for the next line.
        auto read = reader.read_line (std::chrono::seconds (1));
        if (read.status == process::LineReader::Status::Timeout)
        {
            close_window (false);
            continue;
        }
        if (read.status == process::LineReader::Status::End)
            break;
        // Before the line is counted, so that the first line after a full minute draws on the new
        // budget.
        close_window (false);
        // Before the budget is checked, so a line that is held back can still be the last one
        // reported.
        note_last (read.line);
        const std::string_view line = read.line;
        int& used = is_own_line (line) ? window.own : window.other;
        // `used` refers to one of the two counters, and its address tells which budget applies.
        const int budget = &used == &window.own ? OWN_LINES_A_MINUTE : OTHER_LINES_A_MINUTE;
        bool shown = false;
        if (used < budget)
        {
            // Spent before the write, so a line the sink refuses uses budget too and is also
            // counted as held back.
            ++used;
            const auto head = head_of (line, FORWARDED_LINE_BYTES);
            const bool cut = head.size() < line.size() || read.status == process::LineReader::Status::Overlong;
            shown = put (sink, std::string (head) + (cut ? "\xE2\x80\xA6\n" : "\n"));
        }
        if (! shown)
            ++window.heldBack;
    }
    close_window (true);
    {
        // Set after the last line has been noted, so a waiter woken by it reads the final text.
        std::lock_guard<std::mutex> hold (lock);
        ended = true;
    }
    endedChanged.notify_all();
}

std::string EngineStderr::last_line (std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> hold (lock);
    // When the time runs out first, the result is the last line read so far.
    endedChanged.wait_for (hold, wait, [this] { return ended; });
    return last;
}

std::string last_words (EngineStderr* err, std::chrono::milliseconds wait)
{
    if (err == nullptr)
        return {};
    const std::string line = err->last_line (wait);
    // Begins with "; " so that it can be added straight to an error text; empty when there is no
    // line to show.
    return line.empty() ? std::string() : "; its last line on standard error: " + line;
}
} // namespace tovel_session_lib::vst3_host
