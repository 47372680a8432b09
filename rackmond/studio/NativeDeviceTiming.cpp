#include "rackmond/studio/NativeDeviceTiming.h"

void NativeDeviceTiming::write (double sampleRate, int32_t block, int32_t inputLatency, int32_t outputLatency,
                                uint64_t deviceGeneration, uint64_t startGeneration)
{
    if (writing.exchange (true, std::memory_order_acquire))
        return;
    const uint32_t s = sequence.load (std::memory_order_relaxed);
    sequence.store (s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);
    rate.store (sampleRate, std::memory_order_relaxed);
    blockFrames.store (block, std::memory_order_relaxed);
    inLatency.store (inputLatency, std::memory_order_relaxed);
    outLatency.store (outputLatency, std::memory_order_relaxed);
    deviceGen.store (deviceGeneration, std::memory_order_relaxed);
    publishedStart.store (startGeneration, std::memory_order_relaxed);
    sequence.store (s + 2, std::memory_order_release);
    writing.store (false, std::memory_order_release);
}

NativeDeviceTiming::Snapshot NativeDeviceTiming::read() const
{
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const uint32_t before = sequence.load (std::memory_order_acquire);
        if ((before & 1) != 0)
            continue;
        Snapshot copy;
        copy.sampleRate = rate.load (std::memory_order_relaxed);
        copy.block = blockFrames.load (std::memory_order_relaxed);
        copy.inputLatency = inLatency.load (std::memory_order_relaxed);
        copy.outputLatency = outLatency.load (std::memory_order_relaxed);
        copy.deviceGeneration = deviceGen.load (std::memory_order_relaxed);
        copy.startGeneration = publishedStart.load (std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_acquire);
        if (sequence.load (std::memory_order_relaxed) != before)
            continue;
        copy.valid = copy.startGeneration != 0
                  && copy.startGeneration == startGenerationCounter.load (std::memory_order_acquire);
        return copy;
    }
    return {};
}
