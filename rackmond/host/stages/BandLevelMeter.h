#pragma once

#include <array>
#include <atomic>

/** A track's 16-band level meter: constant-peak band-pass filters (Q = 2.5) from 50 Hz to 16 kHz
    over the mid signal. It only measures; the audio passes untouched. */
class BandLevelMeter
{
public:
    static constexpr int numBands = 16;

    /** Band k's centre, 50 x 320^(k/15) Hz, held to 20 Hz .. 0.45 x rate. */
    static double centreFrequency (int band, double sampleRate) noexcept;

    BandLevelMeter();

    // Owner, while the audio thread is not running the meter (device start, load):
    /** Computes the 16 filters for the rate (44100 when not above 0) and clears their state. */
    void prepare (double sampleRate);

    // Audio thread:
    /** Filters (left + right) / 2 through every band and raises each band's level to its
        largest output magnitude of the block. */
    void processBlock (const float* left, const float* right, int frames) noexcept;

    // Command reader thread ("spec" of the track meters):
    /** Copies the 16 levels, lowest band first, and resets them to 0. */
    void takeLevels (float* destination) noexcept;

private:
    // One array per coefficient and state, so the 16 filters of a sample run side by side (the
    // compiler vectorises across bands; each band alone is a serial recursion).
    using Lane = std::array<float, numBands>;
    alignas (64) Lane b0 {}, b2 {}, a1 {}, a2 {}, s1 {}, s2 {};
    std::array<std::atomic<float>, numBands> levels;
};
