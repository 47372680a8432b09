#pragma once
// Reading a child's output line by line.

#include "bridge/session/core/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tovel_session_lib::process
{
/** Splits what arrives on a descriptor (typically a child's stdout pipe) into lines, in time
    linear in their length. A line longer than the bound is not kept: its bytes are dropped up to
    its line feed and it is reported once as Overlong, with its first bytes, so that whoever waits
    for it can be told. */
class LineReader
{
public:
    /** What one read_line call found. */
    enum class Status
    {
        Line,     // a line, without its line feed
        Overlong, // a line longer than the bound, dropped; `line` holds its first OVERLONG_HEAD bytes
        Timeout,  // the time-out passed before a whole line came
        End       // end of file (or a read error, or the watched process ended) and nothing left
    };
    struct Read
    {
        Status status = Status::End;
        std::string line;
    };

    /** The longest line kept: the largest plug-in state reply the bridge accepts. */
    static constexpr std::size_t MAX_LINE = std::size_t { 128 } << 20;
    /** How much of an overlong line is kept to tell what it answered. */
    static constexpr std::size_t OVERLONG_HEAD = 256;

    /** Takes ownership of the descriptor. With a process descriptor (pidfd) to watch, the output
        also ends once that process has exited and what it wrote has been read, even when a
        process it left behind holds the pipe open. */
    explicit LineReader (UniqueFd fd, UniqueFd watched = {}, std::size_t maxLine = MAX_LINE);

    /** The next line; with no time-out it waits as long as it takes. A last line without
        a line feed is returned as a line before End. */
    Read read_line (std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    /** The next line when it is here already or the descriptor holds the rest of it now; Timeout
        when it does not, without waiting. */
    Read read_available();

    /** True while a whole line read from the descriptor waits in the reader to be taken: the
        descriptor no longer shows it. */
    bool holds_line() const;

    /** The descriptor read from. */
    int fd() const { return source.get(); }
    /** The process descriptor watched, -1 when none. */
    int watched_fd() const { return watch.get(); }

private:
    std::optional<Read> take_line();
    /** read_line's work; `once` looks at the descriptor only once, without waiting. */
    Read next_line (std::optional<std::chrono::milliseconds> timeout, bool once);
    /** Reads what is there now: false once the output has ended. */
    bool fill();
    void release_spare();

    UniqueFd source, watch;
    std::size_t maxLine;
    std::string buffer;
    std::vector<char> chunk; // what a read brings while the line is short
    std::size_t start = 0;   // where the next line begins in the buffer
    std::size_t scanned = 0; // no line feed in [start, scanned)
    bool atEnd = false;
    bool watchedEnded = false;
    bool discarding = false; // inside an overlong line, up to its line feed
    bool trimPending = false; // a long line was handed out: give its memory back at the next call
    std::string overlongHead;
};
} // namespace tovel_session_lib::process
