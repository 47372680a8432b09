/*
 * Turns the bytes arriving on a descriptor into lines. read_line polls and reads chunks into one
 * buffer that lasts between calls, and take_line cuts the first complete line off its front. Bytes
 * after that line, and a partial line at a time-out, stay buffered for the next call.
 */
#include "bridge/session/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace tovel_session_lib::process
{
LineReader::LineReader (UniqueFd fd) : source (std::move (fd)) {}

bool LineReader::take_line (std::string& line)
{
    const auto feed = buffer.find ('\n');
    if (feed == std::string::npos)
        return false;
    line.assign (buffer, 0, feed);
    buffer.erase (0, feed + 1);
    return true;
}

LineReader::Read LineReader::read_line (std::optional<std::chrono::milliseconds> timeout)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = timeout ? clock::now() + *timeout : clock::time_point::max();
    Read result;
    for (;;)
    {
        // Buffered lines go first, before the end and deadline checks, so a chunk holding three
        // lines serves three calls without another read.
        if (take_line (result.line))
        {
            result.status = Status::Line;
            return result;
        }
        if (atEnd || ! source.valid())
        {
            if (buffer.empty())
                return Read { Status::End, {} };
            result.line = std::move (buffer);
            buffer.clear();
            result.status = Status::Line;
            return result;
        }
        int waitMs = -1;
        if (timeout)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - clock::now()).count();
            if (left <= 0)
                return Read { Status::Timeout, {} };
            // Capped at an hour so that a long time-out fits poll's int; the loop then works out
            // what is left.
            waitMs = static_cast<int> (std::min<long long> (left, 1000 * 60 * 60));
        }
        pollfd p { source.get(), POLLIN, 0 };
        const int ready = ::poll (&p, 1, waitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            continue; // the deadline check above decides
        char chunk[16384];
        const ssize_t n = ::read (source.get(), chunk, sizeof chunk);
        // Only end of file or a lasting error sets atEnd; EINTR and EAGAIN just go round again.
        if (n > 0)
            buffer.append (chunk, static_cast<size_t> (n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            atEnd = true;
    }
}
} // namespace tovel_session_lib::process
