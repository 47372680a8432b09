#pragma once

#include <array>
#include <cstdint>

/** The tune device's pitch detector: a YIN-style search on a low-passed copy of the input
    decimated to about 12 kHz. push feeds it sample by sample on the audio thread; analyze looks
    at the newest frame. */
class NativeTuneDetector
{
public:
    /** The lags one analysis searches, for a decimated rate and a detection range. */
    struct LagPlan
    {
        /** Largest lag T. */
        int maxLag = 0;
        /** Difference window W. */
        int window = 0;
        /** Smallest lag searched. */
        int minLag = 0;
    };

    /** The lag plan of an analysis at decimatedRate over minHz..maxHz. */
    static LagPlan lagPlan (double decimatedRate, double minHz, double maxHz);

    // Control thread.

    /** Sets the rate (decimation factor floor(rate / 12000), at least 1) and clears the state. */
    bool prepare (double sampleRate);

    // Control thread (prepare and the tune's reset call it) or the audio thread.

    /** Clears frequency, confidence, filter stages, ring and counters; analysis latency 0.02 s. */
    void clear();

    // Audio thread.

    /** Filters one input sample; true when a decimated sample was stored. */
    bool push (float sample);
    /** Analyses the newest frame; false, changing nothing, when unprepared or the range is unusable. */
    bool analyze (double minHz, double maxHz, double sensitivity);

    /** Detected frequency in Hz, 0 = none. */
    double frequency() const { return detectedHz; }
    /** 1 - the normalised difference at the chosen lag. */
    double confidence() const { return detectedConfidence; }
    /** RMS of the last frame. */
    double rms() const { return frameRms; }
    /** Filter delay plus half a frame, in seconds. */
    double analysisLatency() const { return latencySeconds; }
    /** Decimation factor. */
    int decimationFactor() const { return factor; }
    /** Rate of the stored samples. */
    double decimatedRate() const { return decimated; }
    /** Stored samples, up to 1024. */
    int fill() const { return filled; }
    /** Stored samples between analyses: round(0.01 x decimated rate). */
    int hopLength() const { return hop; }
    /** Stored samples needed before the first analysis: ceil(0.043 x decimated rate). */
    int minimumFill() const { return minFill; }
    /** Whether prepare succeeded. */
    bool isPrepared() const { return prepared; }

private:
    static constexpr int ringSize = 1024;

    double detectedHz = 0;
    double detectedConfidence = 0;
    double frameRms = 0;
    double latencySeconds = 0.02;
    bool prepared = false;
    double rate = 48000;
    double decimated = 12000;
    int factor = 4;
    int hop = 120;
    int minFill = 516;
    double lowPass = 0;
    double stages[4] {};
    std::array<float, ringSize> ring {};
    int writeIndex = 0;
    int filled = 0;
    int decimationCount = 0;
    std::array<float, 1023> frame {};
    std::array<double, 512> normalised {};
};
