#pragma once

#include "rackmond/studio/NativeStudioRecorder.h"
#include "rackmond/studio/NativeTakeSink.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace take_bench
{
/** A sink that keeps nothing but the count of its bytes: the writers' cost without a disk. */
class DiscardSink final : public NativeTakeSink
{
public:
    explicit DiscardSink (uint64_t& count) : bytes (count) {}
    bool write (const void*, size_t n) override
    {
        bytes += n;
        return true;
    }
    bool rewind() override { return true; }
    bool writeAt (uint64_t, const void*, size_t) override { return true; }
    bool truncate (uint64_t) override { return true; }
    bool flush() override { return true; }
    bool close() override { return true; }

private:
    uint64_t& bytes;
};

/** Writers over discarding sinks for lanes 1..lanes (device generation 1); `counts` takes each
    lane's audio and journal bytes. */
inline std::vector<NativeStudioRecorder::Lane> discardLanes (std::vector<uint64_t>& counts, uint64_t lanes,
                                                             unsigned rate, int delay, uint64_t key)
{
    counts.assign (2 * lanes, 0);
    std::vector<NativeStudioRecorder::Lane> result;
    for (uint64_t lane = 1; lane <= lanes; ++lane)
        result.push_back ({ lane, NativeStudioTakeWriter::create (std::make_unique<DiscardSink> (counts[2 * lane - 2]),
                                                                  std::make_unique<DiscardSink> (counts[2 * lane - 1]),
                                                                  rate, lane, 1, delay, key) });
    return result;
}
} // namespace take_bench
