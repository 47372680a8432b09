/*
 * Compresses stereo blocks frame by frame, working out gain reduction in decibels from either the
 * input or a separate key signal. A successful prepare comes first; after that restart clears the
 * running state, while update only changes the targets that process glides towards. For each
 * frame, process stores input and detector signal in rings, turns the detector level into a wanted
 * reduction per channel, links and smooths the two, and applies the gain to delayed audio. Peaks
 * gather over 50 ms windows and leave through a frame ring for the telemetry reader.
 */
#pragma once
// The compressor as first written, every value worked out afresh for every frame: the tests hold
// the faster NativeCompressor to its output, within float rounding.

#include "rackmond/dsp/NativeDeviceMeterFrame.h"
#include "rackmond/dsp/NativeCompressorSettings.h"
#include "rackmond/dsp/NativeFrameRing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace compressor_reference
{
// Has two latency modes, chosen in prepare. With variable latency the audio is delayed by the
// lookahead itself. With fixed latency the audio is maxLookahead late whatever the setting, and
// the detector is delayed by the remainder: at 48000 Hz with 5 ms lookahead the audio is 480
// frames late and the detector 240, which leaves a lead of 240 frames.
class ReferenceCompressor
{
public:
    /** Largest block process accepts. */
    static constexpr int maxFrames = 2048;

    /** Unprepared, settings at their defaults, rate 48000. */
    ReferenceCompressor();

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

    // One channel's recursive state, cleared by start. envelope and programmeAverage are in
    // decibels of reduction, meanSquare in squared sample units.
    struct Detector
    {
        double previousKey = 0;
        double previousHighPass = 0;
        double meanSquare = 0;
        double envelope = 0;
        double programmeAverage = 0;
    };

    void start (const NativeCompressorSettings& settings);
    void clearMeters();
    int targetLookahead (const NativeCompressorSettings& settings) const;
    double readBack (const std::array<double, ringSize>& ring, int delay) const;

    // Raw input and filtered detector signal share one write position, so equal delays name the
    // same frame in both.
    std::array<std::array<double, ringSize>, 2> audioRing {};
    std::array<std::array<double, ringSize>, 2> detectorRing {};
    int writeIndex = 0;
    // Frames stored since start, capped at ringLength; readBack gives zero for a delay beyond it.
    int written = 0;
    int ringLength = ringSize;
    std::array<float, maxFrames> outLeft {};
    std::array<float, maxFrames> outRight {};
    std::array<Detector, 2> detectors {};

    // Running maxima of the current meter window: the signal peaks are linear, gainReduction is in
    // decibels.
    double inputPeak[2] {};
    double outputPeak[2] {};
    double gainReduction[2] {};
    double detectorPeak = 0;
    int meterCount = 0;

    // The settings last applied, and the gliding copy the maths uses. smoothed.lookaheadMs does
    // not glide, because a delay moves in whole frames and is handled separately.
    NativeCompressorSettings target {};
    NativeCompressorSettings smoothed {};
    // Switches held as blends from 0 to 1, so that toggling one fades instead of stepping.
    double rmsAmount = 1, filterAmount = 0, programmeAmount = 0, bypassAmount = 0, listenAmount = 0, keyAmount = 0;

    double sampleRate = 48000;
    int maxLookahead = 480;
    // glide is the fraction of the remaining distance covered per frame, about 63 percent of a
    // change in 10 ms; the other two are the fraction of the old value kept.
    double glide = 0, rmsCoefficient = 0, programmeCoefficient = 0;

    // Delays in frames: of the audio in variable mode, of the detector in fixed mode.
    int currentDelay = 0;
    int previousDelay = 0;
    double crossfade = 1;

    bool variableLatency = true;
    bool prepared = false;

    NativeFrameRing<NativeCompressorMeterFrame, 32> meters;
    // Identity and end position of the last block, used to tell whether the next one carries
    // straight on from it.
    std::uint64_t lastDeviceId = 0;
    std::uint64_t lastGeneration = 0;
    std::uint64_t lastEndFrame = 0;
    bool lastMetered = false;
};

namespace reference_detail
{
inline constexpr double g_pi = 3.14159265358979323846;

inline bool within (double value, double low, double high)
{
    return std::isfinite (value) && value >= low && value <= high;
}

// Keeps unusable values out of the recursive state: null, NaN and infinity become 0. A single NaN
// would otherwise stay in the mean square until the next start.
inline double cleanSample (const float* channel, int n)
{
    if (channel == nullptr)
        return 0.0;
    const double x = channel[n];
    if (! std::isfinite (x))
        return 0.0;
    return std::clamp (x, -1000000.0, 1000000.0);
}
} // namespace reference_detail

using namespace reference_detail;

inline ReferenceCompressor::ReferenceCompressor()
{
    glide = 1.0 - std::exp (-1.0 / (0.01 * sampleRate));
    rmsCoefficient = std::exp (-1.0 / (0.01 * sampleRate));
    programmeCoefficient = std::exp (-1.0 / (0.3 * sampleRate));
}

inline bool ReferenceCompressor::valid (const NativeCompressorSettings& s)
{
    return within (s.thresholdDb, -60.0, 0.0) && within (s.ratio, 1.0, 20.0) && within (s.kneeDb, 0.0, 24.0)
        && within (s.attackMs, 0.1, 200.0) && within (s.releaseMs, 10.0, 2000.0)
        && within (s.makeupDb, -20.0, 20.0) && within (s.mixPercent, 0.0, 100.0)
        && within (s.stereoLinkPercent, 0.0, 100.0) && within (s.lookaheadMs, 0.0, 10.0)
        && within (s.sidechainFilterHz, 20.0, 2000.0);
}

inline bool ReferenceCompressor::prepare (double rate, const NativeCompressorSettings& settings, bool variable)
{
    // Cleared first, so a rejected call also ends an earlier successful preparation.
    prepared = false;
    if (! std::isfinite (rate) || rate < 8000.0 || rate > 192000.0 || ! valid (settings))
        return false;
    variableLatency = variable;
    sampleRate = rate;
    // 10 ms, the longest lookahead that valid allows, in whole frames: 441 at 44100 Hz.
    maxLookahead = static_cast<int> (std::floor (0.01 * rate + 0.5));
    // The spare slots keep the longest delay from wrapping round to the slot being written.
    ringLength = maxLookahead + 2;
    glide = 1.0 - std::exp (-1.0 / (0.01 * rate));
    rmsCoefficient = std::exp (-1.0 / (0.01 * rate));
    programmeCoefficient = std::exp (-1.0 / (0.3 * rate));
    prepared = true;
    // start converts the lookahead to frames, so the rate and maxLookahead must be set before it
    // runs.
    start (settings);
    return true;
}

inline void ReferenceCompressor::restart (const NativeCompressorSettings& settings)
{
    if (prepared && valid (settings))
        start (settings);
}

// Rings, detectors and envelopes are left alone, so the sound carries on. In variable mode process
// picks up the new delay itself; in fixed mode the detector delay is switched here.
inline void ReferenceCompressor::update (const NativeCompressorSettings& settings)
{
    if (! prepared || ! valid (settings))
        return;
    target = settings;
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

// Smoothed values and blends jump to their targets, so the first frame already has the new
// settings; only listenAmount begins at 0 and fades in. Meter frames already queued stay queued.
inline void ReferenceCompressor::start (const NativeCompressorSettings& settings)
{
    target = settings;
    smoothed = settings;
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

inline void ReferenceCompressor::clearMeters()
{
    for (int c = 0; c < 2; ++c)
        inputPeak[c] = outputPeak[c] = gainReduction[c] = 0;
    detectorPeak = 0;
    meterCount = 0;
}

// Rounds to the nearest frame, halves upwards: 5 ms at 44100 Hz is 220.5, which gives 221.
inline int ReferenceCompressor::targetLookahead (const NativeCompressorSettings& settings) const
{
    return static_cast<int> (std::lround (settings.lookaheadMs * sampleRate / 1000.0));
}

// Call it after the current frame is stored and before writeIndex moves on, so that delay 0 means
// the newest sample. With writeIndex 3, ringLength 482 and delay 10 the index is -7, which wraps
// to 475.
inline double ReferenceCompressor::readBack (const std::array<double, ringSize>& ring, int delay) const
{
    if (delay > written)
        return 0.0;
    int index = writeIndex - delay;
    if (index < 0)
        index += ringLength;
    return ring[static_cast<std::size_t> (index)];
}

// In variable mode this is the longest delay in use or requested. Going from 480 to 240 frames it
// stays at 480 until the crossfade ends, while a longer lookahead counts as soon as update has set
// it.
inline std::uint32_t ReferenceCompressor::latency() const
{
    if (! variableLatency)
        return static_cast<std::uint32_t> (maxLookahead);
    const int fading = crossfade < 1 ? previousDelay : currentDelay;
    return static_cast<std::uint32_t> (std::max ({ currentDelay, fading, targetLookahead (target) }));
}

inline bool ReferenceCompressor::process (const float* left, const float* right, int frames, const float* keyLeft,
                                const float* keyRight, bool metering, std::uint64_t deviceId,
                                std::uint64_t generation, std::uint64_t endFrame)
{
    if (! prepared || frames < 0 || frames > maxFrames)
        return false;
    const auto count = static_cast<std::uint64_t> (frames);
    // Requiring endFrame to be at least count keeps the unsigned subtraction in the frame stamp
    // below from wrapping.
    const bool metered = metering && deviceId != 0 && endFrame >= count;
    // A meter window may only span blocks that join up. After a block ending at 1000, one of 512
    // frames must end at 1512, or the partial window is dropped.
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
    // A delay change fades over 20 ms, 960 frames at 48000 Hz.
    const double crossfadeStep = 1.0 / (0.02 * sampleRate);
    const int meterLength = static_cast<int> (std::floor (0.05 * sampleRate + 0.5));

    for (int n = 0; n < frames; ++n)
    {
        // A new delay waits until the last crossfade is complete. Only two delays can be mixed at
        // once, so starting again midway would make the output jump.
        if (variableLatency && crossfade >= 1.0)
        {
            const int wanted = targetLookahead (target);
            if (wanted != currentDelay)
            {
                previousDelay = currentDelay;
                currentDelay = wanted;
                crossfade = 0;
            }
        }

        // These two arrays pair up by position; a setting added to one needs the same place in the
        // other.
        double* numbers[] = { &smoothed.thresholdDb, &smoothed.ratio, &smoothed.kneeDb, &smoothed.attackMs,
                              &smoothed.releaseMs, &smoothed.makeupDb, &smoothed.mixPercent,
                              &smoothed.stereoLinkPercent, &smoothed.sidechainFilterHz };
        const double targets[] = { target.thresholdDb, target.ratio, target.kneeDb, target.attackMs, target.releaseMs,
                                   target.makeupDb, target.mixPercent, target.stereoLinkPercent,
                                   target.sidechainFilterHz };
        for (std::size_t i = 0; i < std::size (targets); ++i)
            *numbers[i] += glide * (targets[i] - *numbers[i]);
        rmsAmount += glide * ((target.rmsDetection ? 1.0 : 0.0) - rmsAmount);
        filterAmount += glide * ((target.sidechainFilter ? 1.0 : 0.0) - filterAmount);
        programmeAmount += glide * ((target.programRelease ? 1.0 : 0.0) - programmeAmount);
        bypassAmount += glide * ((target.bypass ? 1.0 : 0.0) - bypassAmount);
        // Listening is refused when the external key is selected but neither key channel is
        // supplied.
        const bool listening = target.sidechainListen && target.listenAllowed && ! (target.externalSidechain && noKey);
        listenAmount += glide * ((listening ? 1.0 - (target.bypass ? 1.0 : 0.0) : 0.0) - listenAmount);
        keyAmount += glide * ((target.externalSidechain ? 1.0 : 0.0) - keyAmount);

        crossfade = std::min (1.0, crossfade + crossfadeStep);

        const double filterHz = std::min (0.45 * sampleRate, smoothed.sidechainFilterHz);
        const double highPassCoefficient = std::exp (-2.0 * g_pi * filterHz / sampleRate);
        const double overSlope = 1.0 - 1.0 / smoothed.ratio;
        const double knee = smoothed.kneeDb;
        double reduction[2] {};
        for (int c = 0; c < 2; ++c)
        {
            const double x = cleanSample (inputs[c], n);
            const double z = cleanSample (keys[c], n);
            auto& det = detectors[static_cast<std::size_t> (c)];
            const double d = z * keyAmount + x * (1.0 - keyAmount);
            // One-pole high-pass: changes pass, a steady level dies away.
            double h = highPassCoefficient * (det.previousHighPass + d - det.previousKey);
            // Ends the decay at exact zero instead of letting it run on through ever smaller
            // numbers.
            if (std::abs (h) < 1e-24)
                h = 0;
            det.previousKey = d;
            det.previousHighPass = h;
            const double e = d + (h - d) * filterAmount;
            // Both rings are written before this frame reads them, so a delay of 0 returns the
            // current sample.
            audioRing[static_cast<std::size_t> (c)][static_cast<std::size_t> (writeIndex)] = x;
            detectorRing[static_cast<std::size_t> (c)][static_cast<std::size_t> (writeIndex)] = e;

            const double detected = variableLatency ? e : readBack (detectorRing[static_cast<std::size_t> (c)], currentDelay);
            det.meanSquare = rmsCoefficient * det.meanSquare + (1.0 - rmsCoefficient) * detected * detected;
            if (det.meanSquare < 1e-30)
                det.meanSquare = 0;
            const double level = (1.0 - rmsAmount) * std::abs (detected) + rmsAmount * std::sqrt (det.meanSquare);
            // The floor turns silence into -240 dB, where log10 of zero would be minus infinity.
            const double over = 20.0 * std::log10 (std::max (level, 1e-12)) - smoothed.thresholdDb;
            // The quadratic middle part meets the straight lines at both knee edges. With ratio 4
            // the slope is 0.75; with a 6 dB knee, a level at the threshold gives 0.75 x 3 x 3 /
            // 12 = 0.5625 dB, and 3 dB over gives 2.25 dB by either formula. A zero knee has its
            // own branch to avoid dividing by it.
            double gr = 0;
            if (knee < 1e-9)
                gr = overSlope * std::max (over, 0.0);
            else if (over <= -knee / 2)
                gr = 0;
            else if (over >= knee / 2)
                gr = overSlope * over;
            else
                gr = overSlope * (over + knee / 2) * (over + knee / 2) / (2 * knee);
            reduction[c] = gr;
            detectorPeak = std::max (detectorPeak, std::abs (e));
        }

        // Linking needs both channels' reductions, hence the second loop. With 10 dB and 4 dB at
        // 50 percent, the louder channel keeps 10 and the other rises to 7.
        const double link = smoothed.stereoLinkPercent / 100.0;
        const double linked = std::max (reduction[0], reduction[1]);
        for (int c = 0; c < 2; ++c)
        {
            const auto ch = static_cast<std::size_t> (c);
            auto& det = detectors[ch];
            const double wanted = reduction[c] * (1.0 - link) + link * linked;
            det.programmeAverage = programmeCoefficient * det.programmeAverage + (1.0 - programmeCoefficient) * wanted;
            // Programme release stretches the release by up to four times under sustained
            // reduction. With a 100 ms release and an average of 6 dB the time is 250 ms; from 12
            // dB upwards it is 400 ms.
            const double time = wanted > det.envelope
                ? smoothed.attackMs
                : smoothed.releaseMs * (1.0 + 3.0 * programmeAmount * std::min (det.programmeAverage / 12.0, 1.0));
            const double r = std::exp (-1.0 / (time * sampleRate / 1000.0));
            det.envelope = det.envelope * r + wanted * (1.0 - r);
            if (det.envelope < 1e-12)
                det.envelope = 0;

            double y = 0;
            double listen = 0;
            if (variableLatency)
            {
                // Fades between the old and new delay, for audio and listen signal alike, so they
                // stay aligned.
                y = readBack (audioRing[ch], previousDelay) * (1.0 - crossfade) + readBack (audioRing[ch], currentDelay) * crossfade;
                listen = readBack (detectorRing[ch], previousDelay) * (1.0 - crossfade)
                       + readBack (detectorRing[ch], currentDelay) * crossfade;
            }
            else
            {
                y = readBack (audioRing[ch], maxLookahead);
                listen = readBack (detectorRing[ch], maxLookahead);
            }
            // The envelope is in decibels, so makeup simply adds: no makeup and 6 dB of reduction
            // give a gain of about 0.5.
            const double gain = std::pow (10.0, (smoothed.makeupDb - det.envelope) / 20.0);
            // The dry part of the mix is the delayed y, so it lines up with the compressed part
            // and does not comb. Bypass is blended last and so overrides both mix and listen, and
            // it too returns the delayed input, which keeps the latency unchanged.
            double out = y + (gain * y - y) * smoothed.mixPercent / 100.0;
            out += (listen - out) * listenAmount;
            out += (y - out) * bypassAmount;
            if (! std::isfinite (out))
                out = 0;
            outputs[c][n] = static_cast<float> (out);

            // Measured on the delayed input, so that input and output peaks describe the same
            // audio.
            inputPeak[c] = std::max (inputPeak[c], std::abs (y));
            outputPeak[c] = std::max (outputPeak[c], std::abs (out));
            gainReduction[c] = std::max (gainReduction[c], det.envelope * (1.0 - bypassAmount));
        }

        // Moves on only once both channels have read, since every delay is counted from this
        // position.
        writeIndex = (writeIndex + 1) % ringLength;
        written = std::min (written + 1, ringLength);

        if (metered && ++meterCount >= meterLength)
        {
            NativeCompressorMeterFrame frame;
            frame.deviceId = deviceId;
            frame.generation = generation;
            // Position just after this frame: in a 512-frame block ending at 1000, n = 99 gives
            // 588.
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
    return true;
}

} // namespace compressor_reference
