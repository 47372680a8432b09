#pragma once

#include "rackmond/limiter/NativeOutputLimiter.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <string>

/** The shared engine's master limiter: a `NativeOutputLimiter` plus the statistics that
    `master_stats` and `master_meters` read. Each reader resets only its own accumulators, so the two
    queries do not disturb each other. */
class MasterLimiter
{
public:
    MasterLimiter() = default;

    // Device-start path.

    /** Prepares the limiter for the device's rate; false leaves the master output silent. */
    bool prepare (double sampleRate) { return limiter.prepare (sampleRate); }

    // Audio thread.

    /** Limits the block in place and adds what it measured to the statistics. */
    NativeLimiterBlockResult process (float* left, float* right, uint32_t frames);

    // Reader thread.

    /** Applies a `master_limit` line (see `NativeOutputLimiter::setSettings`); false changes nothing. */
    bool setSettings (double ceilingDb, double releaseSeconds, int mode) { return limiter.setSettings (ceilingDb, releaseSeconds, mode); }
    /** {"outPeak":…,"gr":…}; resets the peak to 0 and the minimum gain to 1. */
    std::string statsJson();
    /** {"pkL":…,"pkR":…,"rmsL":…,"rmsR":…}; resets the peaks, the sums and the frame count. */
    std::string metersJson();

    const NativeOutputLimiter& outputLimiter() const { return limiter; }

private:
    NativeOutputLimiter limiter;

    // Written by the audio thread (read-modify-write), exchanged back to their start values by the
    // readers; relaxed ordering: each is a value of its own.
    std::atomic<float> peak { 0.0f };
    std::atomic<float> minGain { 1.0f };
    std::atomic<float> peakL { 0.0f };
    std::atomic<float> peakR { 0.0f };
    std::atomic<double> sumSquaresL { 0.0 };
    std::atomic<double> sumSquaresR { 0.0 };
    std::atomic<uint64_t> frames { 0 };
};
