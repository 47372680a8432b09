#pragma once

#include <cstddef>
#include <string>
#include <vector>

/** Reads request lines from a descriptor without ever holding more than a limit of one
    line: a longer line is dropped as it arrives and its rest drained to the line feed. */
class AudioInsertLineReader
{
public:
    /** What next() found. */
    enum class Status
    {
        line,     // a whole line, without its line feed
        tooLarge, // a line longer than the limit, now skipped
        end       // end of input or a read error
    };

    AudioInsertLineReader (int fd, size_t maxLineBytes);

    /** Blocks for the next line; the last line may lack its line feed. */
    Status next (std::string& line);

private:
    bool fill();

    int fd;
    size_t limit;
    std::vector<char> chunk;
    size_t chunkStart = 0;
    size_t chunkEnd = 0;
};
