#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

/** What one `NativeOutputLimiter::process` call measured on its output. */
struct NativeLimiterBlockResult
{
    uint32_t frames = 0;
    float peakL = 0.0f;
    float peakR = 0.0f;
    float minGain = 1.0f;
    double sumSquaresL = 0.0;
    double sumSquaresR = 0.0;
};

/** A stereo look-ahead peak limiter: the output is the input delayed by the look-ahead and scaled by a
    gain that drops before a peak arrives, so no output sample exceeds the ceiling. Serves the shared
    engine's master and the native Studio engine's output. */
class NativeOutputLimiter
{
public:
    NativeOutputLimiter();

    // Device-start path, while no block is processed.

    /** Sizes the delay lines and the window for a rate of 8000..768000 Hz and empties them; false
        (and the output silent) for any other rate. */
    bool prepare (double sampleRate);

    // Audio thread.

    /** Limits `frames` frames in place; with `right` null the left buffer serves as both channels. */
    NativeLimiterBlockResult process (float* left, float* right, uint32_t frames);

    // Any thread: settings, read by the audio thread once per block.

    /** Applies a `master_limit` line: accepted only for a finite ceiling of -60..0 dB and a finite
        release; the release is limited to 0.001..1 s, a mode other than 1 becomes 2. */
    bool setSettings (double ceilingDb, double releaseSeconds, int mode);
    float ceilingDb() const { return ceiling.load (std::memory_order_relaxed); }
    float releaseSeconds() const { return release.load (std::memory_order_relaxed); }
    uint32_t mode() const { return releaseMode.load (std::memory_order_relaxed); }

    /** Frames of delay, max(8, ceil(0.005 × rate)); 0 before the first successful `prepare`. */
    uint32_t lookAhead() const { return window; }
    bool isPrepared() const { return prepared; }
    double sampleRate() const { return rate; }

private:
    double rate = 48000.0;
    double gain = 1.0;
    uint32_t window = 0;
    uint32_t delayPos = 0;
    uint32_t dequeHead = 0;
    uint32_t dequeLength = 0;
    uint64_t sampleCounter = 0;
    std::vector<float> delayL, delayR;
    std::vector<float> dequeValues;
    std::vector<uint64_t> dequeStamps;

    // Each setting is its own relaxed atomic: a block that starts while a line is being applied may
    // see the old and new values mixed, for that block only.
    std::atomic<float> ceiling { -0.3f };
    std::atomic<float> release { 0.05f };
    std::atomic<uint32_t> releaseMode { 2 };
    bool prepared = false;
};
