/*
 * Cuts what read() delivers into lines. The bytes between chunkStart and chunkEnd are still
 * unused: next() takes from them up to a line feed, leaves the rest for its next call and has
 * fill() replace them once the two indexes meet.
 */
#include "rackmond/host/core/EngineLineReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace
{
// A line buffer up to this size is kept for the next line; a larger one is given back.
constexpr size_t keptLineBytes = 1u << 20;
} // namespace

EngineLineReader::EngineLineReader (int descriptor, size_t maxLineBytes)
    : fd (descriptor), limit (maxLineBytes), chunk (65536)
{
}

bool EngineLineReader::fill()
{
    for (;;)
    {
        const ssize_t n = ::read (fd, chunk.data(), chunk.size());
        if (n > 0)
        {
            chunkStart = 0;
            chunkEnd = (size_t) n;
            return true;
        }
        // A signal only restarts the read; end of input and other errors both return false.
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

std::string EngineLineReader::discardedLineNotice (size_t maxLineBytes)
{
    return "[rackmond] an input line longer than " + std::to_string (maxLineBytes)
           + " bytes was discarded up to its line feed";
}

void EngineLineReader::release (std::string& line)
{
    std::string().swap (line);
}

EngineLineReader::Status EngineLineReader::next (std::string& line)
{
    // Capacity is tested, not size, because clear() below keeps the allocation.
    if (line.capacity() > keptLineBytes)
        release (line);
    line.clear();
    bool started = false;
    bool tooLarge = false;
    for (;;)
    {
        if (chunkStart == chunkEnd && ! fill())
        {
            // Input that stops right after a line feed gives end; leftover bytes without one are
            // returned first.
            if (! started)
                return Status::end;
            return tooLarge ? Status::tooLarge : Status::line;
        }
        started = true;
        const char* begin = chunk.data() + chunkStart;
        const size_t available = chunkEnd - chunkStart;
        const auto* feed = static_cast<const char*> (std::memchr (begin, '\n', available));
        const size_t take = feed != nullptr ? (size_t) (feed - begin) : available;
        if (tooLarge)
        {
            if (line.size() < headBytes)
                line.append (begin, std::min (take, headBytes - line.size()));
        }
        else if (line.size() + take > limit)
        {
            // A line of exactly limit bytes still passes. With a limit of 1000, 900 held and 200
            // more, the first 256 are saved before the buffer is freed.
            tooLarge = true;
            std::string head (line, 0, std::min (line.size(), headBytes));
            release (line);
            line = std::move (head);
            line.append (begin, std::min (take, headBytes - line.size()));
        }
        else
            line.append (begin, take);
        // The line feed is skipped but not stored: "ab\ncd" takes 2 bytes and moves chunkStart by
        // 3.
        chunkStart += take + (feed != nullptr ? 1 : 0);
        if (feed != nullptr)
            return tooLarge ? Status::tooLarge : Status::line;
    }
}
