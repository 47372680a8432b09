// Helpers of the take tests: reading take files back, sinks that fail or stall like a disk,
// a small tmpfs, and the known signal the lanes record.
#pragma once

#include "rackmond/studio/NativeStudioEngine.h"
#include "rackmond/studio/NativeTakeSink.h"
#include "test_support/FileText.h"
#include "test_support/SmallTmpfs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <vector>

namespace take_test
{
template <typename Int>
Int le (const std::string& bytes, size_t at)
{
    Int v {};
    std::memcpy (&v, bytes.data() + at, sizeof v);
    return v;
}

inline float floatAt (const std::string& bytes, size_t at)
{
    return le<float> (bytes, at);
}

/** The lanes' known signal: lane / 128 plus a small ramp of the frame index, exact in float and
    within ±1 (sox clips beyond), right the negated left; every frame of every lane is told apart. */
inline float leftSample (uint64_t lane, uint64_t frame)
{
    return (float) (lane % 128) / 128.0f + (float) (frame % 65536) / 16777216.0f;
}

/** One run of frames of a lane as the engine hands it over, with its samples. */
struct Block
{
    std::vector<float> left, right;
    NativeStudioEngine::RawBlock raw;

    Block (uint64_t lane, uint64_t generation, uint64_t pass, uint64_t deviceFrame, int64_t position, uint32_t frames,
           uint64_t signalFrame)
        : left (frames), right (frames)
    {
        for (uint32_t i = 0; i < frames; ++i)
        {
            left[i] = leftSample (lane, signalFrame + i);
            right[i] = -left[i];
        }
        raw = { lane, generation, pass, deviceFrame, position, left.data(), right.data(), frames };
    }
};

/** A file in memory with a position, as a descriptor would keep it. From its n-th write on it
    cannot grow, like a disk that fills up: that write appends half of what it was given and
    fails, later ones only overwrite what exists. It can also stall each write while a gate is
    closed, fail its flush, or keep no bytes. Shared so the test reads it after the writer is gone. */
struct MemoryFile
{
    std::mutex lock;
    std::string bytes;
    size_t position = 0;
    int writes = 0;
    int failFromWrite = -1;
    bool failFlush = false;
    bool discard = false;
    bool closed = false;
    std::atomic<bool> gateOpen { true };

    std::string contents()
    {
        std::lock_guard<std::mutex> g (lock);
        return bytes;
    }
};

class MemorySink final : public NativeTakeSink
{
public:
    explicit MemorySink (std::shared_ptr<MemoryFile> f) : file (std::move (f)) {}

    bool write (const void* data, size_t n) override
    {
        while (! file->gateOpen.load())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        std::lock_guard<std::mutex> g (file->lock);
        const size_t size = std::max (file->bytes.size(), file->position);
        const size_t growth = file->position + n > size ? file->position + n - size : 0;
        bool fails = false;
        if (file->failFromWrite >= 0 && ++file->writes >= file->failFromWrite && growth > 0)
        {
            fails = true;
            n -= file->writes == file->failFromWrite ? growth - growth / 2 : growth;
        }
        if (! file->discard)
        {
            if (file->bytes.size() < file->position + n)
                file->bytes.resize (file->position + n);
            std::memcpy (file->bytes.data() + file->position, data, n);
        }
        file->position += n;
        return ! fails;
    }
    bool rewind() override
    {
        std::lock_guard<std::mutex> g (file->lock);
        file->position = 0;
        return ! file->closed;
    }
    /** Overwrites what exists; like the disk, it cannot grow once full. */
    bool writeAt (uint64_t offset, const void* data, size_t n) override
    {
        std::lock_guard<std::mutex> g (file->lock);
        const bool full = file->failFromWrite >= 0 && file->writes >= file->failFromWrite;
        if (file->closed || (full && offset + n > file->bytes.size()))
            return false;
        if (! file->discard)
        {
            if (file->bytes.size() < offset + n)
                file->bytes.resize (offset + n);
            std::memcpy (file->bytes.data() + offset, data, n);
        }
        return true;
    }
    bool truncate (uint64_t n) override
    {
        std::lock_guard<std::mutex> g (file->lock);
        if (file->closed)
            return false;
        if (! file->discard)
            file->bytes.resize (n);
        file->position = n;
        return true;
    }
    bool flush() override { return ! file->failFlush; }
    bool close() override
    {
        file->closed = true;
        return true;
    }

private:
    std::shared_ptr<MemoryFile> file;
};

/** A tmpfs of the given size on a fresh folder, for disk-full cases; needs root. */
using SmallTmpfs = tovel_test::SmallTmpfs;
} // namespace take_test
