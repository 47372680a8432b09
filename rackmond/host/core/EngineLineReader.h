#pragma once

#include <cstddef>
#include <string>
#include <vector>

/** Reads the engine's input lines from a descriptor without ever holding more than a limit of
    one line: a longer line is dropped as it arrives, all but its first `headBytes` (so the caller
    can tell which request it was), and its rest drained to the line feed. The memory of a long
    line is given back before the next one is read, so one long line does not leave the process
    larger for good. Used by one reader thread. */
class EngineLineReader
{
public:
    /** What next() found. */
    enum class Status
    {
        line,     // a whole line, without its line feed
        tooLarge, // a line longer than the limit, now skipped; `line` holds its first headBytes
        end       // end of input or a read error
    };

    /** The shared and per-track engines' limit: twice the longest message a page may send. */
    static constexpr size_t serveLineBytes = 16u << 20;
    /** What is kept of a line longer than the limit: enough for its word and request id. */
    static constexpr size_t headBytes = 256;

    EngineLineReader (int fd, size_t maxLineBytes);

    /** Blocks for the next line; the last line may lack its line feed. */
    Status next (std::string& line);

    /** The standard-error line of the serve modes for a line they discarded. */
    static std::string discardedLineNotice (size_t maxLineBytes);

private:
    bool fill();
    static void release (std::string& line);

    int fd;
    size_t limit;
    std::vector<char> chunk;
    size_t chunkStart = 0;
    size_t chunkEnd = 0;
};
