#pragma once
// Reading a child's output line by line.

#include "bridge/session/unique_fd.h"

#include <chrono>
#include <optional>
#include <string>

namespace tovel_session_lib::process
{
/** Splits what arrives on a descriptor (typically a child's stdout pipe) into lines. */
class LineReader
{
public:
    /** What one read_line call found. */
    enum class Status
    {
        Line,    // a line, without its line feed
        Timeout, // the time-out passed before a whole line came
        End      // end of file (or a read error) and nothing left
    };
    struct Read
    {
        Status status = Status::End;
        std::string line;
    };

    /** Takes ownership of the descriptor. */
    explicit LineReader (UniqueFd fd);

    /** The next line; with no time-out it waits as long as it takes. A last line without
        a line feed is returned as a line before End. */
    Read read_line (std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    /** The descriptor read from. */
    int fd() const { return source.get(); }

private:
    bool take_line (std::string& line);

    UniqueFd source;
    std::string buffer;
    bool atEnd = false;
};
} // namespace tovel_session_lib::process
