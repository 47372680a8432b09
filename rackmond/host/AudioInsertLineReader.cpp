/*
 * Splits a byte stream into lines through one fixed 64 KiB buffer. next() scans the buffered bytes
 * for a line feed and calls fill() once they are used up, so bytes left after one line serve the
 * following call.
 */
#include "rackmond/host/AudioInsertLineReader.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

AudioInsertLineReader::AudioInsertLineReader (int descriptor, size_t maxLineBytes)
    : fd (descriptor), limit (maxLineBytes), chunk (65536)
{
}

bool AudioInsertLineReader::fill()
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
        // A signal that interrupts the read is not an end of input.
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

AudioInsertLineReader::Status AudioInsertLineReader::next (std::string& line)
{
    line.clear();
    bool started = false;
    bool tooLarge = false;
    for (;;)
    {
        if (chunkStart == chunkEnd && ! fill())
        {
            if (! started)
                return Status::end;
            // Input ended mid-line: "ab" without a line feed is still returned, and the next call
            // reports end.
            return tooLarge ? Status::tooLarge : Status::line;
        }
        started = true;
        const char* begin = chunk.data() + chunkStart;
        const size_t available = chunkEnd - chunkStart;
        const auto* feed = static_cast<const char*> (std::memchr (begin, '\n', available));
        const size_t take = feed != nullptr ? (size_t) (feed - begin) : available;
        if (! tooLarge)
        {
            // A line of exactly the limit passes; one byte more drops what was gathered.
            if (line.size() + take > limit)
            {
                tooLarge = true;
                line.clear();
            }
            else
                line.append (begin, take);
        }
        // Steps over the line feed too: "ab\ncd" advances by 3, to the "c".
        chunkStart += take + (feed != nullptr ? 1 : 0);
        if (feed != nullptr)
            return tooLarge ? Status::tooLarge : Status::line;
    }
}
