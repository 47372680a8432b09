#pragma once

#include <cstddef>
#include <cstdint>

/** Where a take writer's bytes go: one file, written only by the writer's thread (and by the
    thread that deletes the writer after joining it). Each operation only says whether it worked;
    the writers turn a false into their own failure codes. */
class NativeTakeSink
{
public:
    virtual ~NativeTakeSink() = default;
    /** Appends the bytes at the current position; what was written before a failure stays. */
    virtual bool write (const void* data, size_t bytes) = 0;
    /** Moves the position back to the start of the file. */
    virtual bool rewind() = 0;
    /** Writes the bytes at `offset` without moving the position (a header rewritten in place). */
    virtual bool writeAt (uint64_t offset, const void* data, size_t bytes) = 0;
    /** Cuts the file to its first `bytes` bytes and moves the position there. */
    virtual bool truncate (uint64_t bytes) = 0;
    /** Forces what was written to storage. */
    virtual bool flush() = 0;
    /** Releases the file; true when it is already released. */
    virtual bool close() = 0;
};
