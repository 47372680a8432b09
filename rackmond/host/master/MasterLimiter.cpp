/*
 * Runs the limiter on the audio thread and gathers its block results in atomics, which two JSON
 * readers take without a lock. Each reader fetches and resets its own set of values, so asking for
 * the statistics does not clear the meters, nor the other way round. A reading covers the time
 * since the same reader's previous call.
 */
#include "rackmond/host/master/MasterLimiter.h"

#include "rackmond/base/HostJsonWriter.h"
#include "rackmond/base/NativeThreadCheck.h"

#include <cmath>

namespace
{
void raiseTo (std::atomic<float>& value, float candidate)
{
    float current = value.load (std::memory_order_relaxed);
    // A failed exchange reloads `current`, so the loop ends once the stored value is high enough,
    // and a reset by a reader in between is noticed.
    while (candidate > current && ! value.compare_exchange_weak (current, candidate, std::memory_order_relaxed))
    {
    }
}

void lowerTo (std::atomic<float>& value, float candidate)
{
    float current = value.load (std::memory_order_relaxed);
    while (candidate < current && ! value.compare_exchange_weak (current, candidate, std::memory_order_relaxed))
    {
    }
}
} // namespace

NativeLimiterBlockResult MasterLimiter::process (float* left, float* right, uint32_t blockFrames)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    const auto result = limiter.process (left, right, blockFrames);
    // A result without frames carries no measurement and leaves the gathered values as they are.
    if (result.frames == 0)
        return result;
    raiseTo (peak, std::max (result.peakL, result.peakR));
    lowerTo (minGain, result.minGain);
    raiseTo (peakL, result.peakL);
    raiseTo (peakR, result.peakR);
    sumSquaresL.fetch_add (result.sumSquaresL, std::memory_order_relaxed);
    sumSquaresR.fetch_add (result.sumSquaresR, std::memory_order_relaxed);
    frames.fetch_add (blockFrames, std::memory_order_relaxed);
    return result;
}

std::string MasterLimiter::statsJson()
{
    const float outPeak = peak.exchange (0.0f, std::memory_order_relaxed);
    // Resets to 1, the start value lowerTo needs: a gain that never fell below 1 reads as 1.
    const float gr = minGain.exchange (1.0f, std::memory_order_relaxed);
    HostJsonWriter w;
    w.beginObject().key ("outPeak").fixed (outPeak, 4).key ("gr").fixed (gr, 4).endObject();
    return w.str();
}

std::string MasterLimiter::metersJson()
{
    const float pkL = peakL.exchange (0.0f, std::memory_order_relaxed);
    const float pkR = peakR.exchange (0.0f, std::memory_order_relaxed);
    const uint64_t n = frames.exchange (0, std::memory_order_relaxed);
    const double sumL = sumSquaresL.exchange (0.0, std::memory_order_relaxed);
    const double sumR = sumSquaresR.exchange (0.0, std::memory_order_relaxed);
    // Root of the mean square over the frames gathered: a sum of 120 over 48000 frames gives 0.05.
    // Without a block since the last reading the level is 0.
    const double rmsL = n > 0 ? std::sqrt (sumL / (double) n) : 0.0;
    const double rmsR = n > 0 ? std::sqrt (sumR / (double) n) : 0.0;
    HostJsonWriter w;
    w.beginObject();
    w.key ("pkL").fixed (pkL, 4).key ("pkR").fixed (pkR, 4).key ("rmsL").fixed (rmsL, 4).key ("rmsR").fixed (rmsR, 4);
    w.endObject();
    return w.str();
}
