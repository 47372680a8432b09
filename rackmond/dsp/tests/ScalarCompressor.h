#pragma once
// The compressor as it ran frame by frame before its block passes, its level and gain worked out
// with the C library's log and exp: the tests hold NativeCompressor to its output within a stated
// tolerance. Include from one test file only.

#include "rackmond/dsp/NativeCompressorSettings.h"
#include "rackmond/dsp/NativeDeviceMeterFrame.h"
#include "rackmond/dsp/NativeFrameRing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace compressor_scalar
{
/** The compressor device of an insert rack: stereo feed-forward, soft knee, peak or RMS detection,
    detector high-pass, external key, stereo link, look-ahead up to 10 ms, programme release, mix,
    makeup, key listening and bypass. Parameters glide over 10 ms, look-ahead changes crossfade over
    20 ms. All buffers are inside the object, sized for 192 kHz. */
class ScalarCompressor
{
public:
    /** Largest block process accepts. */
    static constexpr int maxFrames = 2048;

    /** Unprepared, settings at their defaults, rate 48000. */
    ScalarCompressor();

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

    // Telemetry reader (one consumer thread).

    /** Takes the oldest meter frame; false when none is waiting. */
    bool popMeterFrame (NativeCompressorMeterFrame& frame) { return meters.pop (frame); }

private:
    static constexpr int ringSize = 1922; // round(0.01 x 192000) + 2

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

namespace scalar_detail
{
inline constexpr double g_pi = 3.14159265358979323846;

inline bool within (double value, double low, double high)
{
    return std::isfinite (value) && value >= low && value <= high;
}

/** 10^(dB / 20), through exp: the same value as pow to well within float rounding, at half the cost. */
inline double decibelsToGain (double db)
{
    return std::exp (db * (2.302585092994045684 / 20.0));
}

inline double cleanSample (const float* channel, int n)
{
    if (channel == nullptr)
        return 0.0;
    const double x = channel[n];
    if (! std::isfinite (x))
        return 0.0;
    return std::clamp (x, -1000000.0, 1000000.0);
}
} // namespace scalar_detail

using namespace scalar_detail;

inline ScalarCompressor::ScalarCompressor()
{
    glide = 1.0 - std::exp (-1.0 / (0.01 * sampleRate));
    rmsCoefficient = std::exp (-1.0 / (0.01 * sampleRate));
    programmeCoefficient = std::exp (-1.0 / (0.3 * sampleRate));
}

inline bool ScalarCompressor::valid (const NativeCompressorSettings& s)
{
    return within (s.thresholdDb, -60.0, 0.0) && within (s.ratio, 1.0, 20.0) && within (s.kneeDb, 0.0, 24.0)
        && within (s.attackMs, 0.1, 200.0) && within (s.releaseMs, 10.0, 2000.0)
        && within (s.makeupDb, -20.0, 20.0) && within (s.mixPercent, 0.0, 100.0)
        && within (s.stereoLinkPercent, 0.0, 100.0) && within (s.lookaheadMs, 0.0, 10.0)
        && within (s.sidechainFilterHz, 20.0, 2000.0);
}

inline bool ScalarCompressor::prepare (double rate, const NativeCompressorSettings& settings, bool variable)
{
    prepared = false;
    if (! std::isfinite (rate) || rate < 8000.0 || rate > 192000.0 || ! valid (settings))
        return false;
    variableLatency = variable;
    sampleRate = rate;
    maxLookahead = static_cast<int> (std::floor (0.01 * rate + 0.5));
    ringLength = maxLookahead + 2;
    glide = 1.0 - std::exp (-1.0 / (0.01 * rate));
    rmsCoefficient = std::exp (-1.0 / (0.01 * rate));
    programmeCoefficient = std::exp (-1.0 / (0.3 * rate));
    highPassHz = slopeRatio = -1;
    timeCache = {};
    prepared = true;
    start (settings);
    return true;
}

inline void ScalarCompressor::restart (const NativeCompressorSettings& settings)
{
    if (prepared && valid (settings))
        start (settings);
}

inline void ScalarCompressor::update (const NativeCompressorSettings& settings)
{
    if (! prepared || ! valid (settings))
        return;
    target = settings;
    glideSettled = false;
    if (! variableLatency)
    {
        const int delay = maxLookahead - targetLookahead (settings);
        if (delay != currentDelay)
        {
            previousDelay = currentDelay;
            currentDelay = delay;
            crossfade = 0;
        }
    }
}

inline void ScalarCompressor::start (const NativeCompressorSettings& settings)
{
    target = settings;
    smoothed = settings;
    glideSettled = false;
    writeIndex = 0;
    written = 0;
    for (auto& ring : audioRing)
        ring.fill (0.0);
    for (auto& ring : detectorRing)
        ring.fill (0.0);
    detectors = {};
    clearMeters();
    listenAmount = 0;
    keyAmount = settings.externalSidechain ? 1 : 0;
    rmsAmount = settings.rmsDetection ? 1 : 0;
    filterAmount = settings.sidechainFilter ? 1 : 0;
    programmeAmount = settings.programRelease ? 1 : 0;
    bypassAmount = settings.bypass ? 1 : 0;
    const int lookahead = targetLookahead (settings);
    currentDelay = previousDelay = variableLatency ? lookahead : maxLookahead - lookahead;
    crossfade = 1;
}

inline void ScalarCompressor::clearMeters()
{
    for (int c = 0; c < 2; ++c)
        inputPeak[c] = outputPeak[c] = gainReduction[c] = 0;
    detectorPeak = 0;
    meterCount = 0;
}

inline int ScalarCompressor::targetLookahead (const NativeCompressorSettings& settings) const
{
    return static_cast<int> (std::lround (settings.lookaheadMs * sampleRate / 1000.0));
}

inline double ScalarCompressor::readBack (const std::array<double, ringSize>& ring, int delay) const
{
    if (delay > written)
        return 0.0;
    int index = writeIndex - delay;
    if (index < 0)
        index += ringLength;
    return ring[static_cast<std::size_t> (index)];
}

inline std::uint32_t ScalarCompressor::latency() const
{
    if (! variableLatency)
        return static_cast<std::uint32_t> (maxLookahead);
    const int fading = crossfade < 1 ? previousDelay : currentDelay;
    return static_cast<std::uint32_t> (std::max ({ currentDelay, fading, targetLookahead (target) }));
}

inline ScalarCompressor::Parameters ScalarCompressor::parameters()
{
    const double filterHz = std::min (0.45 * sampleRate, smoothed.sidechainFilterHz);
    if (filterHz != highPassHz)
    {
        highPassHz = filterHz;
        highPassCoefficient = std::exp (-2.0 * g_pi * filterHz / sampleRate);
    }
    if (smoothed.ratio != slopeRatio)
    {
        slopeRatio = smoothed.ratio;
        overSlope = 1.0 - 1.0 / smoothed.ratio;
    }
    return { keyAmount, filterAmount, rmsAmount, highPassCoefficient, overSlope, smoothed.thresholdDb, smoothed.kneeDb,
             smoothed.stereoLinkPercent, smoothed.attackMs, smoothed.releaseMs, programmeAmount, smoothed.makeupDb,
             smoothed.mixPercent / 100.0, listenAmount, bypassAmount };
}

inline double ScalarCompressor::gainReductionDb (double level, const Parameters& p)
{
    // 20 log10 x as (20 / ln 10) ln x: one call instead of two, the same to within float rounding.
    const double over = 8.6858896380650365530 * std::log (std::max (level, 1e-12)) - p.thresholdDb;
    const double knee = p.kneeDb;
    if (knee < 1e-9)
        return p.overSlope * std::max (over, 0.0);
    if (over <= -knee / 2)
        return 0;
    if (over >= knee / 2)
        return p.overSlope * over;
    return p.overSlope * (over + knee / 2) * (over + knee / 2) / (2 * knee);
}

inline double ScalarCompressor::timeCoefficient (double timeMs, bool attacking)
{
    // exp is the costliest call in the loop: each time constant is worked out once while it holds.
    auto& cached = timeCache[attacking ? 0 : 1];
    if (timeMs != cached.timeMs)
        cached = { timeMs, std::exp (-1.0 / (timeMs * sampleRate / 1000.0)) };
    return cached.coefficient;
}

inline void ScalarCompressor::follow (Detector& det, double wanted, const Parameters& p)
{
    det.programmeAverage = programmeCoefficient * det.programmeAverage + (1.0 - programmeCoefficient) * wanted;
    const bool attacking = wanted > det.envelope;
    const double time = attacking
        ? p.attackMs
        : p.releaseMs * (1.0 + 3.0 * p.programmeAmount * std::min (det.programmeAverage / 12.0, 1.0));
    const double r = timeCoefficient (time, attacking);
    det.envelope = det.envelope * r + wanted * (1.0 - r);
    if (det.envelope < 1e-12)
        det.envelope = 0;
}

inline bool ScalarCompressor::glideParameters (double listenTarget)
{
    // Every value moves a share of its distance per frame; once a frame moves none of them, they
    // have reached their fixed point and stay there until a target changes.
    if (glideSettled && listenTarget == listenGlideTarget)
        return false;
    listenGlideTarget = listenTarget;
    bool moved = false;
    const auto move = [&] (double& value, double to) {
        const double next = value + glide * (to - value);
        moved = moved || next != value;
        value = next;
    };
    move (smoothed.thresholdDb, target.thresholdDb);
    move (smoothed.ratio, target.ratio);
    move (smoothed.kneeDb, target.kneeDb);
    move (smoothed.attackMs, target.attackMs);
    move (smoothed.releaseMs, target.releaseMs);
    move (smoothed.makeupDb, target.makeupDb);
    move (smoothed.mixPercent, target.mixPercent);
    move (smoothed.stereoLinkPercent, target.stereoLinkPercent);
    move (smoothed.sidechainFilterHz, target.sidechainFilterHz);
    move (rmsAmount, target.rmsDetection ? 1.0 : 0.0);
    move (filterAmount, target.sidechainFilter ? 1.0 : 0.0);
    move (programmeAmount, target.programRelease ? 1.0 : 0.0);
    move (bypassAmount, target.bypass ? 1.0 : 0.0);
    move (listenAmount, listenTarget);
    move (keyAmount, target.externalSidechain ? 1.0 : 0.0);
    glideSettled = ! moved;
    return true;
}

inline bool ScalarCompressor::process (const float* left, const float* right, int frames, const float* keyLeft,
                                const float* keyRight, bool metering, std::uint64_t deviceId,
                                std::uint64_t generation, std::uint64_t endFrame)
{
    if (! prepared || frames < 0 || frames > maxFrames)
        return false;
    const auto count = static_cast<std::uint64_t> (frames);
    const bool metered = metering && deviceId != 0 && endFrame >= count;
    if (metered
        && (! lastMetered || deviceId != lastDeviceId || generation != lastGeneration || endFrame != lastEndFrame + count))
        clearMeters();
    lastMetered = metered;
    lastDeviceId = deviceId;
    lastGeneration = generation;
    lastEndFrame = endFrame;

    if (right == nullptr)
        right = left;
    if (keyRight == nullptr)
        keyRight = keyLeft;
    const bool noKey = keyLeft == nullptr && keyRight == nullptr;
    const float* inputs[2] = { left, right };
    const float* keys[2] = { keyLeft, keyRight };
    float* outputs[2] = { outLeft.data(), outRight.data() };
    const double crossfadeStep = 1.0 / (0.02 * sampleRate);
    const int meterLength = static_cast<int> (std::floor (0.05 * sampleRate + 0.5));
    const bool listening = target.sidechainListen && target.listenAllowed && ! (target.externalSidechain && noKey);
    const double listenTarget = listening ? 1.0 - (target.bypass ? 1.0 : 0.0) : 0.0;
    // The target holds for the whole block; the glided values only while the glide rests.
    const int wantedDelay = targetLookahead (target);
    Parameters p {};
    // Worked on in registers: the ring writes below could otherwise alias them.
    auto dets = detectors;

    for (int n = 0; n < frames; ++n)
    {
        if (variableLatency && crossfade >= 1.0 && wantedDelay != currentDelay)
        {
            previousDelay = currentDelay;
            currentDelay = wantedDelay;
            crossfade = 0;
        }
        if (glideParameters (listenTarget) || n == 0)
            p = parameters();
        crossfade = std::min (1.0, crossfade + crossfadeStep);

        double level[2] {}; // the detected sample of each channel
        for (int c = 0; c < 2; ++c)
        {
            const double x = cleanSample (inputs[c], n);
            const double z = cleanSample (keys[c], n);
            auto& det = dets[static_cast<std::size_t> (c)];
            const double d = z * p.keyAmount + x * (1.0 - p.keyAmount);
            double h = p.highPass * (det.previousHighPass + d - det.previousKey);
            if (std::abs (h) < 1e-24)
                h = 0;
            det.previousKey = d;
            det.previousHighPass = h;
            const double e = d + (h - d) * p.filterAmount;
            audioRing[static_cast<std::size_t> (c)][static_cast<std::size_t> (writeIndex)] = x;
            detectorRing[static_cast<std::size_t> (c)][static_cast<std::size_t> (writeIndex)] = e;

            const double detected = variableLatency ? e : readBack (detectorRing[static_cast<std::size_t> (c)], currentDelay);
            det.meanSquare = rmsCoefficient * det.meanSquare + (1.0 - rmsCoefficient) * detected * detected;
            if (det.meanSquare < 1e-30)
                det.meanSquare = 0;
            level[c] = detected;
            if (metered)
                detectorPeak = std::max (detectorPeak, std::abs (e));
        }

        // Fully linked (the default), both channels want the larger reduction, which is the
        // reduction of the larger level: one gain computer, and one envelope while both agree.
        // A pure RMS level is a square root, so the larger one is the root of the larger mean.
        double gain[2] {};
        auto& first = dets[0];
        auto& second = dets[1];
        const auto levelOf = [&] (int c) {
            const auto& det = dets[static_cast<std::size_t> (c)];
            return (1.0 - p.rmsAmount) * std::abs (level[c]) + p.rmsAmount * std::sqrt (det.meanSquare);
        };
        if (p.stereoLinkPercent == 100.0 && first.envelope == second.envelope
            && first.programmeAverage == second.programmeAverage)
        {
            const double louder = p.rmsAmount == 1.0 ? std::sqrt (std::max (first.meanSquare, second.meanSquare))
                                                   : std::max (levelOf (0), levelOf (1));
            follow (first, gainReductionDb (louder, p), p);
            second.envelope = first.envelope;
            second.programmeAverage = first.programmeAverage;
            gain[0] = gain[1] = decibelsToGain (p.makeupDb - first.envelope);
        }
        else
        {
            const double reduction[2] = { gainReductionDb (levelOf (0), p), gainReductionDb (levelOf (1), p) };
            const double link = p.stereoLinkPercent / 100.0;
            const double linked = std::max (reduction[0], reduction[1]);
            for (int c = 0; c < 2; ++c)
            {
                auto& det = dets[static_cast<std::size_t> (c)];
                follow (det, reduction[c] * (1.0 - link) + link * linked, p);
                gain[c] = decibelsToGain (p.makeupDb - det.envelope);
            }
        }

        for (int c = 0; c < 2; ++c)
        {
            const auto ch = static_cast<std::size_t> (c);
            double y = 0;
            double listen = 0;
            if (! variableLatency)
            {
                y = readBack (audioRing[ch], maxLookahead);
                listen = readBack (detectorRing[ch], maxLookahead);
            }
            else if (crossfade >= 1.0)
            {
                // The weight of the previous tap is 0.
                y = readBack (audioRing[ch], currentDelay);
                listen = readBack (detectorRing[ch], currentDelay);
            }
            else
            {
                y = readBack (audioRing[ch], previousDelay) * (1.0 - crossfade) + readBack (audioRing[ch], currentDelay) * crossfade;
                listen = readBack (detectorRing[ch], previousDelay) * (1.0 - crossfade)
                       + readBack (detectorRing[ch], currentDelay) * crossfade;
            }
            double out = y + (gain[c] * y - y) * p.mix;
            out += (listen - out) * p.listenAmount;
            out += (y - out) * p.bypassAmount;
            if (! std::isfinite (out))
                out = 0;
            outputs[c][n] = static_cast<float> (out);

            if (metered)
            {
                inputPeak[c] = std::max (inputPeak[c], std::abs (y));
                outputPeak[c] = std::max (outputPeak[c], std::abs (out));
                gainReduction[c] = std::max (gainReduction[c], dets[ch].envelope * (1.0 - p.bypassAmount));
            }
        }

        writeIndex = writeIndex + 1 == ringLength ? 0 : writeIndex + 1;
        if (written < ringLength)
            ++written;

        if (metered && ++meterCount >= meterLength)
        {
            NativeCompressorMeterFrame frame;
            frame.deviceId = deviceId;
            frame.generation = generation;
            frame.endFrame = endFrame - count + static_cast<std::uint64_t> (n) + 1;
            frame.sampleRate = static_cast<std::uint32_t> (sampleRate);
            frame.frames = static_cast<std::uint32_t> (meterCount);
            frame.latencyFrames = latency();
            frame.inputPeakLeft = inputPeak[0];
            frame.inputPeakRight = inputPeak[1];
            frame.outputPeakLeft = outputPeak[0];
            frame.outputPeakRight = outputPeak[1];
            frame.gainReductionLeft = gainReduction[0];
            frame.gainReductionRight = gainReduction[1];
            frame.detectorPeak = detectorPeak;
            meters.push (frame);
            clearMeters();
        }
    }
    detectors = dets;
    return true;
}
} // namespace compressor_scalar
