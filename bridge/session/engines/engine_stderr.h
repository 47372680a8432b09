#pragma once
// A serve engine's standard error: what its plug-ins print lands there, without end.

#include "bridge/session/core/unique_fd.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace tovel_session_lib::vst3_host
{
/** Reads one engine's standard error on a thread of its own, always draining the pipe so that the
    engine never waits on it, and passes its lines on to the bridge's own standard error within a
    budget a minute: the engine's own lines (its JSON error objects and "[rackmond]" lines) up to
    OWN_LINES_A_MINUTE, everything else (what plug-ins print) up to OTHER_LINES_A_MINUTE, each line
    cut to FORWARDED_LINE_BYTES. What passes the budget, or finds the bridge's standard error unable
    to take it at once, is counted in one line when its minute ends. The last line is kept for the
    error that tells how the engine ended. */
class EngineStderr
{
public:
    /** Starts the reader on the pipe (none: nothing to read, last_line is empty). `who` names the
        engine in the line that counts what was held back; with the engine's process descriptor
        the stream ends once the engine has ended and its pipe is drained, even when a process it
        left behind holds the pipe; `sink` is where lines go. */
    static std::shared_ptr<EngineStderr> start (UniqueFd pipe, std::string who, UniqueFd engine = {},
                                                int sink = STDERR_FILENO);

    /** The last line the engine wrote (trimmed, valid UTF-8, cut to LAST_LINE_BYTES); empty when
        none. Waits up to `wait` for the stream to end first, so that an engine that has just ended
        has its last words read. */
    std::string last_line (std::chrono::milliseconds wait = std::chrono::milliseconds (0));

    static constexpr int OWN_LINES_A_MINUTE = 1000;
    static constexpr int OTHER_LINES_A_MINUTE = 200;
    static constexpr std::size_t FORWARDED_LINE_BYTES = 1000;
    static constexpr std::size_t LAST_LINE_BYTES = 200;

private:
    EngineStderr (std::string who, int sink) : who (std::move (who)), sink (sink) {}
    void run (UniqueFd pipe, UniqueFd engine);
    void note_last (std::string_view line);

    const std::string who;
    const int sink;
    std::mutex lock;
    std::condition_variable endedChanged;
    std::string last;
    bool ended = false;
};

/** "; its last line on standard error: <line>", or empty when there is none. */
std::string last_words (EngineStderr* err, std::chrono::milliseconds wait = std::chrono::milliseconds (0));
} // namespace tovel_session_lib::vst3_host
