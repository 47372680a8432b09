#include "rackmond/studio/NativeDeviceTiming.h"

#include <cmath>

void NativeDeviceTiming::write (double rate, int32_t block, int32_t inputLatency, int32_t outputLatency,
                                uint64_t generation, uint64_t start)
{
    if (startGeneration.load (std::memory_order_acquire) != start || writing.exchange (true, std::memory_order_acquire))
        return;
    const uint64_t s = sequence.load (std::memory_order_relaxed);
    sequence.store (s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);
    sampleRate.store (rate, std::memory_order_relaxed);
    blockFrames.store (block, std::memory_order_relaxed);
    inputLatencyFrames.store (inputLatency, std::memory_order_relaxed);
    outputLatencyFrames.store (outputLatency, std::memory_order_relaxed);
    deviceGeneration.store (generation, std::memory_order_relaxed);
    publishedStartGeneration.store (start, std::memory_order_relaxed);
    valid.store (std::isfinite (rate) && rate >= 8000.0 && rate <= 192000.0 && block >= 1 && block <= 32768
                     && inputLatency >= 0 && outputLatency >= 0 && generation != 0,
                 std::memory_order_relaxed);
    sequence.store (s + 2, std::memory_order_release);
    writing.store (false, std::memory_order_release);
}

NativeDeviceTiming::Snapshot NativeDeviceTiming::read() const
{
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const uint64_t before = sequence.load (std::memory_order_acquire);
        if ((before & 1) != 0)
            continue;
        Snapshot copy;
        copy.sampleRate = sampleRate.load (std::memory_order_relaxed);
        copy.block = blockFrames.load (std::memory_order_relaxed);
        copy.inputLatency = inputLatencyFrames.load (std::memory_order_relaxed);
        copy.outputLatency = outputLatencyFrames.load (std::memory_order_relaxed);
        copy.deviceGeneration = deviceGeneration.load (std::memory_order_relaxed);
        copy.startGeneration = publishedStartGeneration.load (std::memory_order_relaxed);
        const bool published = valid.load (std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_acquire);
        if (sequence.load (std::memory_order_relaxed) != before)
            continue;
        if (! published || copy.startGeneration != startGeneration.load (std::memory_order_acquire))
            return {};
        copy.valid = true;
        return copy;
    }
    return {};
}
