/*
 * Publishes and reads the device timing as one record inside a sequence lock. A record counts only
 * while the start generation stored with it equals the live counter, so a later start, stop or
 * error makes it stale without touching its fields.
 */
#include "rackmond/studio/NativeDeviceTiming.h"

#include <cmath>

void NativeDeviceTiming::write (double rate, int32_t block, int32_t inputLatency, int32_t outputLatency,
                                uint64_t generation, uint64_t start)
{
    // The generation is tested first, so an outdated start never takes the writing flag. A caller
    // that finds the flag already set leaves it alone, as it belongs to the other write.
    if (startGeneration.load (std::memory_order_acquire) != start || writing.exchange (true, std::memory_order_acquire))
        return;
    sequence.write ([&] {
        sampleRate.store (rate, std::memory_order_release);
        blockFrames.store (block, std::memory_order_release);
        inputLatencyFrames.store (inputLatency, std::memory_order_release);
        outputLatencyFrames.store (outputLatency, std::memory_order_release);
        deviceGeneration.store (generation, std::memory_order_release);
        publishedStartGeneration.store (start, std::memory_order_release);
        // Values out of range are still stored, but the flag written in the same sequence marks
        // them unusable.
        valid.store (std::isfinite (rate) && rate >= 8000.0 && rate <= 192000.0 && block >= 1 && block <= 32768
                         && inputLatency >= 0 && outputLatency >= 0 && generation != 0,
                     std::memory_order_release);
    });
    writing.store (false, std::memory_order_release);
}

NativeDeviceTiming::Snapshot NativeDeviceTiming::read() const
{
    Snapshot copy;
    bool published = false;
    const bool settled = sequence.read ([&] {
        copy.sampleRate = sampleRate.load (std::memory_order_acquire);
        copy.block = blockFrames.load (std::memory_order_acquire);
        copy.inputLatency = inputLatencyFrames.load (std::memory_order_acquire);
        copy.outputLatency = outputLatencyFrames.load (std::memory_order_acquire);
        copy.deviceGeneration = deviceGeneration.load (std::memory_order_acquire);
        copy.startGeneration = publishedStartGeneration.load (std::memory_order_acquire);
        published = valid.load (std::memory_order_acquire);
    });
    // A record published for start 4 is rejected once the counter reaches 5.
    if (! settled || ! published || copy.startGeneration != startGeneration.load (std::memory_order_acquire))
        return {};
    copy.valid = true;
    return copy;
}
