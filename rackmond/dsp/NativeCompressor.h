#pragma once

#include "rackmond/dsp/NativeDeviceMeterFrame.h"
#include "rackmond/dsp/NativeCompressorSettings.h"
#include "rackmond/dsp/NativeFrameRing.h"

#include <array>
#include <cstdint>

/** The compressor device of an insert rack: stereo feed-forward, soft knee, peak or RMS detection,
    detector high-pass, external key, stereo link, look-ahead up to 10 ms, programme release, mix,
    makeup, key listening and bypass. Parameters glide over 10 ms, look-ahead changes crossfade over
    20 ms. All buffers are inside the object, sized for 192 kHz. */
class NativeCompressor
{
public:
    /** Largest block process accepts. */
    static constexpr int maxFrames = 2048;

    /** Unprepared, settings at their defaults, rate 48000. */
    NativeCompressor();

    /** True when every number is finite and within its range (ends included). */
    static bool valid (const NativeCompressorSettings& settings);

    // Control thread, while the rack is not processing.

    /** Prepares for a rate in 8000..192000 with valid settings; false leaves it unprepared. */
    bool prepare (double sampleRate, const NativeCompressorSettings& settings, bool variableLatency);

    // Audio thread (inside the rack's command application and block processing).

    /** Applies settings as a fresh start; ignored unless prepared and the settings are valid. */
    void restart (const NativeCompressorSettings& settings);
    /** Applies settings in place, gliding; ignored unless prepared and the settings are valid. */
    void update (const NativeCompressorSettings& settings);
    /** Compresses one block into the output buffers; false when unprepared or frames is outside
        0..2048. Null right / keyRight reuse the left pointer; a null input or key reads as silence. */
    bool process (const float* left, const float* right, int frames, const float* keyLeft, const float* keyRight,
                  bool metering, std::uint64_t deviceId, std::uint64_t generation, std::uint64_t endFrame);
    /** Current latency in frames. */
    std::uint32_t latency() const;
    /** Left output of the last process. */
    const float* outputLeft() const { return outLeft.data(); }
    /** Right output of the last process. */
    const float* outputRight() const { return outRight.data(); }
    /** Whether prepare succeeded. */
    bool isPrepared() const { return prepared; }
    /** Whether every glided value has reached its target, so that blocks may run in passes. */
    bool glideAtRest() const { return glideSettled; }

    // Telemetry reader (one consumer thread).

    /** Takes the oldest meter frame; false when none is waiting. */
    bool popMeterFrame (NativeCompressorMeterFrame& frame) { return meters.pop (frame); }

private:
    /** The block passes (in NativeCompressor.cpp). */
    struct Passes;
    /** Frames the passes take at a time; they write a chunk into the rings before they read it back. */
    static constexpr int passFrames = 32;
    static constexpr int ringSize = 1922 + passFrames; // round(0.01 x 192000) + 2

    struct Detector
    {
        double previousKey = 0;
        double previousHighPass = 0;
        double meanSquare = 0;
        double envelope = 0;
        double programmeAverage = 0;
    };

    struct TimeCoefficient
    {
        double timeMs = -1;
        double coefficient = 0;
    };

    /** The glided values one frame works with (the mix as a share). */
    struct Parameters
    {
        double keyAmount, filterAmount, rmsAmount, highPass, overSlope, thresholdDb, kneeDb, stereoLinkPercent,
            attackMs, releaseMs, programmeAmount, makeupDb, mix, listenAmount, bypassAmount;
    };

    void start (const NativeCompressorSettings& settings);
    void clearMeters();
    /** Moves the glided values one frame; false when they rest (nothing to do). */
    bool glideParameters (double listenTarget);
    Parameters parameters();
    /** The static curve: gain reduction in dB for a detector level. */
    static double gainReductionDb (double level, const Parameters& p);
    /** The envelope follower's coefficient for an attack or release time. */
    double timeCoefficient (double timeMs, bool attacking);
    void follow (Detector& det, double wanted, const Parameters& p);
    int targetLookahead (const NativeCompressorSettings& settings) const;
    /** Whether the block can run in passes: the glide at rest, no look-ahead change, fully linked. */
    bool passesHold (double listenTarget, int wantedDelay) const;
    void runInPasses (const float* const inputs[2], const float* const keys[2], int frames, bool metered,
                      std::uint64_t deviceId, std::uint64_t generation, std::uint64_t endFrame);

    void pushMeterFrame (std::uint64_t deviceId, std::uint64_t generation, std::uint64_t endFrame);
    double readBack (const std::array<double, ringSize>& ring, int delay) const;

    std::array<std::array<double, ringSize>, 2> audioRing {};
    std::array<std::array<double, ringSize>, 2> detectorRing {};
    int writeIndex = 0;
    int written = 0;
    int ringLength = ringSize;
    std::array<float, maxFrames> outLeft {};
    std::array<float, maxFrames> outRight {};
    std::array<Detector, 2> detectors {};

    double inputPeak[2] {};
    double outputPeak[2] {};
    double gainReduction[2] {};
    double detectorPeak = 0;
    int meterCount = 0;

    NativeCompressorSettings target {};
    NativeCompressorSettings smoothed {};
    double rmsAmount = 1, filterAmount = 0, programmeAmount = 0, bypassAmount = 0, listenAmount = 0, keyAmount = 0;

    double sampleRate = 48000;
    int maxLookahead = 480;
    double glide = 0, rmsCoefficient = 0, programmeCoefficient = 0;

    // Values the loop derives from one input, kept while that input holds (the same result
    // without the transcendental call).
    bool glideSettled = false;
    double listenGlideTarget = -1;
    double highPassHz = -1, highPassCoefficient = 0;
    double slopeRatio = -1, overSlope = 0;
    std::array<TimeCoefficient, 2> timeCache {};

    int currentDelay = 0;
    int previousDelay = 0;
    double crossfade = 1;

    bool variableLatency = true;
    bool prepared = false;

    NativeFrameRing<NativeCompressorMeterFrame, 32> meters;
    std::uint64_t lastDeviceId = 0;
    std::uint64_t lastGeneration = 0;
    std::uint64_t lastEndFrame = 0;
    bool lastMetered = false;
};
