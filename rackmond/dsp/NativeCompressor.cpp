#include "rackmond/dsp/NativeCompressor.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/dsp/NativeVectorLanes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <immintrin.h>

namespace
{
constexpr double g_pi = 3.14159265358979323846;

bool within (double value, double low, double high)
{
    return std::isfinite (value) && value >= low && value <= high;
}

using Pair = double __attribute__ ((vector_size (16)));
using Bits = long __attribute__ ((vector_size (16)));

Pair pair (double v)
{
    return Pair {} + v;
}

// Two, four or eight doubles: the log and exp below run on each (no fused multiply-add in any
// build, so every width gives the same values).
template <int N>
using Lanes = NativeVectorLanes<N>;

// Comparisons feed selections only: one whose result is taken as a value is worked out lane by
// lane in a function not built for its width, as these are until they are inlined.

constexpr double g_ln2Hi = 0x1.62e42fep-1; // ln 2 to 28 bits: exact times any exponent
constexpr double g_ln2Lo = static_cast<double> (0.693147180559945309417232121458176568L - static_cast<long double> (g_ln2Hi));
constexpr double g_shifter = 0x1.8p52; // adding it rounds to an integer, which its low bits hold

/** e^x for |x| < 700 in place: x = n ln 2 + r with |r| <= ln 2 / 2, e^r by its Taylor series to
    r^12 (within about an ulp), times 2^n. */
template <int N>
__attribute__ ((always_inline)) inline void exponential (typename Lanes<N>::Vec& x)
{
    using Vec = typename Lanes<N>::Vec;
    using Mask = typename Lanes<N>::Mask;
    const Vec shifter = Vec {} + g_shifter;
    const Vec t = x * 1.4426950408889634074 + shifter;
    const Vec n = t - shifter;
    const Vec r = (x - n * g_ln2Hi) - n * g_ln2Lo;
    Vec e = Vec {} + 1.0 / 479001600.0;
    for (const double c : { 1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0,
                            1.0 / 120.0, 1.0 / 24.0, 1.0 / 6.0, 0.5, 1.0, 1.0 })
        e = e * r + c;
    const Mask scale = ((Mask) t - (Mask) shifter + 1023) << 52;
    x = e * (Vec) scale;
}

/** ln x in place for positive, finite, normal x: x = 2^k m with m within [sqrt 1/2, sqrt 2],
    ln m = f - s (f - R(s^2)) with f = m - 1, s = f / (2 + f) and R the series of 2 artanh s - 2 s
    (to s^21: within about an ulp). */
template <int N>
__attribute__ ((always_inline)) inline void logarithm (typename Lanes<N>::Vec& x)
{
    using Vec = typename Lanes<N>::Vec;
    using Mask = typename Lanes<N>::Mask;
    const Mask bits = (Mask) x;
    Mask k = ((bits >> 52) & 0x7ff) - 1023;
    Vec m = (Vec) ((bits & 0x000fffffffffffffL) | 0x3ff0000000000000L);
    k = m > 1.4142135623730950488 ? k + 1 : k;
    m = m > 1.4142135623730950488 ? m * 0.5 : m;
    const Vec f = m - 1.0;
    const Vec s = f / (f + 2.0);
    const Vec z = s * s;
    Vec r = Vec {} + 2.0 / 21.0;
    for (const double c : { 2.0 / 19.0, 2.0 / 17.0, 2.0 / 15.0, 2.0 / 13.0, 2.0 / 11.0, 2.0 / 9.0, 2.0 / 7.0, 2.0 / 5.0, 2.0 / 3.0 })
        r = r * z + c;
    r = r * z;
    const Vec shifter = Vec {} + g_shifter;
    const Vec e = (Vec) ((Mask) shifter + k) - shifter; // k as a double
    x = e * g_ln2Hi + ((f - s * (f - r)) + e * g_ln2Lo);
}

/** The static curve in place: gain reduction in dB for a detector level, 20 log10 taken as
    (20 / ln 10) ln. */
template <int N>
__attribute__ ((always_inline)) inline void staticCurve (typename Lanes<N>::Vec& level, double thresholdDb, double kneeDb,
                                                         double overSlope)
{
    using Vec = typename Lanes<N>::Vec;
    const Vec floor = Vec {} + 1e-12;
    Vec over = level < floor ? floor : level;
    logarithm<N> (over);
    over = 8.6858896380650365530 * over - thresholdDb;
    const Vec none {};
    if (kneeDb < 1e-9)
    {
        level = overSlope * (over < 0.0 ? none : over);
        return;
    }
    const Vec within = overSlope * (over + kneeDb / 2) * (over + kneeDb / 2) / (2 * kneeDb);
    const Vec above = overSlope * over;
    level = over <= -kneeDb / 2 ? none : (over >= kneeDb / 2 ? above : within);
}

/** 10^(dB / 20) in place, as e^(dB ln 10 / 20). */
template <int N>
__attribute__ ((always_inline)) inline void decibelsToGain (typename Lanes<N>::Vec& db)
{
    db = db * (2.302585092994045684 / 20.0);
    exponential<N> (db);
}

double decibelsToGain (double db)
{
    Pair x = pair (db);
    decibelsToGain<2> (x);
    return x[0];
}

double staticCurve (double level, double thresholdDb, double kneeDb, double overSlope)
{
    Pair x = pair (level);
    staticCurve<2> (x, thresholdDb, kneeDb, overSlope);
    return x[0];
}

// Square roots in place (correctly rounded, as std::sqrt; never of a negative value here): built
// without errno, the lanes' roots are one instruction of the width.
template <int N>
__attribute__ ((always_inline)) inline void squareRoots (typename Lanes<N>::Vec& v)
{
    for (int j = 0; j < N; ++j)
        v[j] = std::sqrt (v[j]);
}

enum class Width
{
    pairs,
    quads,
    octets
};

Width detectWidth()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx512dq") && __builtin_cpu_supports ("avx512vl"))
        return Width::octets;
    return __builtin_cpu_supports ("avx2") ? Width::quads : Width::pairs;
}

const Width g_width = detectWidth();

// What a missing channel reads.
alignas (64) const float g_silence[NativeCompressor::maxFrames] {};

double cleanSample (const float* channel, int n)
{
    if (channel == nullptr)
        return 0.0;
    const double x = channel[n];
    if (! std::isfinite (x))
        return 0.0;
    return std::clamp (x, -1000000.0, 1000000.0);
}
} // namespace

NativeCompressor::NativeCompressor()
{
    glide = 1.0 - std::exp (-1.0 / (0.01 * sampleRate));
    rmsCoefficient = std::exp (-1.0 / (0.01 * sampleRate));
    programmeCoefficient = std::exp (-1.0 / (0.3 * sampleRate));
}

bool NativeCompressor::valid (const NativeCompressorSettings& s)
{
    return within (s.thresholdDb, -60.0, 0.0) && within (s.ratio, 1.0, 20.0) && within (s.kneeDb, 0.0, 24.0)
        && within (s.attackMs, 0.1, 200.0) && within (s.releaseMs, 10.0, 2000.0)
        && within (s.makeupDb, -20.0, 20.0) && within (s.mixPercent, 0.0, 100.0)
        && within (s.stereoLinkPercent, 0.0, 100.0) && within (s.lookaheadMs, 0.0, 10.0)
        && within (s.sidechainFilterHz, 20.0, 2000.0);
}

bool NativeCompressor::prepare (double rate, const NativeCompressorSettings& settings, bool variable)
{
    prepared = false;
    if (! std::isfinite (rate) || rate < 8000.0 || rate > 192000.0 || ! valid (settings))
        return false;
    variableLatency = variable;
    sampleRate = rate;
    maxLookahead = static_cast<int> (std::floor (0.01 * rate + 0.5));
    ringLength = maxLookahead + 2 + passFrames;
    glide = 1.0 - std::exp (-1.0 / (0.01 * rate));
    rmsCoefficient = std::exp (-1.0 / (0.01 * rate));
    programmeCoefficient = std::exp (-1.0 / (0.3 * rate));
    highPassHz = slopeRatio = -1;
    timeCache = {};
    prepared = true;
    start (settings);
    return true;
}

void NativeCompressor::restart (const NativeCompressorSettings& settings)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    if (prepared && valid (settings))
        start (settings);
}

void NativeCompressor::update (const NativeCompressorSettings& settings)
{
    NATIVE_ASSERT_AUDIO_THREAD();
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

void NativeCompressor::start (const NativeCompressorSettings& settings)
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

void NativeCompressor::clearMeters()
{
    for (int c = 0; c < 2; ++c)
        inputPeak[c] = outputPeak[c] = gainReduction[c] = 0;
    detectorPeak = 0;
    meterCount = 0;
}

int NativeCompressor::targetLookahead (const NativeCompressorSettings& settings) const
{
    return static_cast<int> (std::lround (settings.lookaheadMs * sampleRate / 1000.0));
}

double NativeCompressor::readBack (const std::array<double, ringSize>& ring, int delay) const
{
    if (delay > written)
        return 0.0;
    int index = writeIndex - delay;
    if (index < 0)
        index += ringLength;
    return ring[static_cast<std::size_t> (index)];
}

std::uint32_t NativeCompressor::latency() const
{
    NATIVE_ASSERT_AUDIO_THREAD();
    if (! variableLatency)
        return static_cast<std::uint32_t> (maxLookahead);
    const int fading = crossfade < 1 ? previousDelay : currentDelay;
    return static_cast<std::uint32_t> (std::max ({ currentDelay, fading, targetLookahead (target) }));
}

NativeCompressor::Parameters NativeCompressor::parameters()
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

double NativeCompressor::gainReductionDb (double level, const Parameters& p)
{
    return staticCurve (level, p.thresholdDb, p.kneeDb, p.overSlope);
}

double NativeCompressor::timeCoefficient (double timeMs, bool attacking)
{
    // exp is the costliest call in the loop: each time constant is worked out once while it holds.
    auto& cached = timeCache[attacking ? 0 : 1];
    if (timeMs != cached.timeMs)
        cached = { timeMs, std::exp (-1.0 / (timeMs * sampleRate / 1000.0)) };
    return cached.coefficient;
}

void NativeCompressor::follow (Detector& det, double wanted, const Parameters& p)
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

bool NativeCompressor::glideParameters (double listenTarget)
{
    // Every value moves a share of its distance per frame; once a frame moves none of them, they
    // have reached their fixed point and stay there until a target changes. A value within 1e-12
    // of its target (relative to the target, or to 1 for a small one) takes the target at once:
    // a glide towards 0 would otherwise creep through the denormals for over seven seconds, all
    // of them frame by frame at many times the cost of the block passes.
    if (glideSettled && listenTarget == listenGlideTarget)
        return false;
    listenGlideTarget = listenTarget;
    bool moved = false;
    const auto move = [&] (double& value, double to) {
        double next = value + glide * (to - value);
        if (std::abs (to - next) <= 1e-12 * std::max (1.0, std::abs (to)))
            next = to;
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

bool NativeCompressor::process (const float* left, const float* right, int frames, const float* keyLeft,
                                const float* keyRight, bool metering, std::uint64_t deviceId,
                                std::uint64_t generation, std::uint64_t endFrame)
{
    NATIVE_ASSERT_AUDIO_THREAD();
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
    if (frames > 0 && passesHold (listenTarget, wantedDelay))
    {
        runInPasses (inputs, keys, frames, metered, deviceId, generation, endFrame);
        return true;
    }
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
            pushMeterFrame (deviceId, generation, endFrame - count + static_cast<std::uint64_t> (n) + 1);
    }
    detectors = dets;
    return true;
}

void NativeCompressor::pushMeterFrame (std::uint64_t deviceId, std::uint64_t generation, std::uint64_t endFrame)
{
    NativeCompressorMeterFrame frame;
    frame.deviceId = deviceId;
    frame.generation = generation;
    frame.endFrame = endFrame;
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

bool NativeCompressor::passesHold (double listenTarget, int wantedDelay) const
{
    const auto& first = detectors[0];
    const auto& second = detectors[1];
    return variableLatency && crossfade >= 1.0 && wantedDelay == currentDelay && glideSettled
        && listenTarget == listenGlideTarget && smoothed.stereoLinkPercent == 100.0 && first.envelope == second.envelope
        && first.programmeAverage == second.programmeAverage;
}

// The same block as the frame loop gives with the glide at rest, no look-ahead change under way
// and both channels fully linked, in chunks of passFrames. What does not depend on the frame
// before (cleaning the input, the gain computer's logarithm, the gain's exponential, the output
// and the meters) runs on several frames at once; the two recurrences (the detector's filter and
// mean square, the envelope) run in one loop on two successive chunks, so that one's wait on its
// last frame is spent on the other. Each value a recurrence flushes to 0 is carried as it was
// before the flush: the next frame works out its step both from that value and from 0 while it
// tests whether the value stands, and keeps one, so that the test is off the path from one frame
// to the next; the passes after the loop flush what it stored.
struct NativeCompressor::Passes
{
    static constexpr int chunkFrames = passFrames;

    /** A chunk's frames between the passes, each channel apart. */
    struct Chunk
    {
        int from = 0, length = 0;
        alignas (64) double input[2][chunkFrames];
        alignas (64) double detected[2][chunkFrames];
        alignas (64) double meanSquare[2][chunkFrames];
        alignas (64) double wanted[chunkFrames];
        alignas (64) double envelope[chunkFrames];
    };

    // Every helper works in place: a vector wider than two doubles is never passed by value
    // (everything here is inlined into a function built for its width).
    template <typename V>
    __attribute__ ((always_inline)) static inline void load (V& v, const double* from)
    {
        std::memcpy (&v, from, sizeof v);
    }

    template <typename V>
    __attribute__ ((always_inline)) static inline void store (double* to, const V& v)
    {
        std::memcpy (to, &v, sizeof v);
    }

    /** Non-finite samples become 0, the rest is held within +-10^6. */
    template <int N>
    __attribute__ ((always_inline)) static inline void clean (typename Lanes<N>::Vec& x)
    {
        using Vec = typename Lanes<N>::Vec;
        using Mask = typename Lanes<N>::Mask;
        const Mask magnitude = Mask {} + 0x7fffffffffffffffL;
        const Vec finite = (Vec) ((Mask) x & magnitude) <= 1.7976931348623157e308 ? x : Vec {};
        const Vec low = Vec {} - 1000000.0, high = Vec {} + 1000000.0;
        const Vec raised = finite < low ? low : finite;
        x = high < raised ? high : raised;
    }

    template <int N>
    __attribute__ ((always_inline)) static inline void cleanSamples (typename Lanes<N>::Vec& v, const float* from)
    {
        typename Lanes<N>::Floats f;
        std::memcpy (&f, from, sizeof f);
        v = __builtin_convertvector (f, typename Lanes<N>::Vec);
        clean<N> (v);
    }

    template <int N>
    __attribute__ ((always_inline)) static inline void run (NativeCompressor& c, const float* const givenInputs[2],
                                                            const float* const givenKeys[2], int frames, bool metered,
                                                            std::uint64_t deviceId, std::uint64_t generation,
                                                            std::uint64_t endFrame)
    {
        using Vec = typename Lanes<N>::Vec;
        using Mask = typename Lanes<N>::Mask;
        using Floats = typename Lanes<N>::Floats;

        const Parameters p = c.parameters();
        const auto count = static_cast<std::uint64_t> (frames);
        const int meterLength = static_cast<int> (std::floor (0.05 * c.sampleRate + 0.5));
        const bool noKey = givenKeys[0] == nullptr && givenKeys[1] == nullptr;
        const bool blending = p.listenAmount != 0.0 || p.bypassAmount != 0.0;
        const float* inputs[2] {};
        const float* keys[2] {};
        for (int ch = 0; ch < 2; ++ch)
        {
            inputs[ch] = givenInputs[ch] != nullptr ? givenInputs[ch] : g_silence;
            keys[ch] = givenKeys[ch] != nullptr ? givenKeys[ch] : g_silence;
        }
        const Bits magnitude = Bits {} + 0x7fffffffffffffffL;

        // The recurrences' state, in registers, each value a flush may set to 0 as it was before the
        // flush (the next frame takes it if it stands, else what 0 gives).
        Pair previousKey { c.detectors[0].previousKey, c.detectors[1].previousKey };
        Pair highPass { c.detectors[0].previousHighPass, c.detectors[1].previousHighPass };
        Pair meanSquare { c.detectors[0].meanSquare, c.detectors[1].meanSquare };
        // The envelope beside the programme average, which follows the same form of step.
        Pair envelope { c.detectors[0].envelope, c.detectors[0].programmeAverage };
        const Pair envelopeFloor { 1e-12, -std::numeric_limits<double>::infinity() }; // the average always stands
        Detector follower = c.detectors[0];
        const auto stands = [&] (const Pair& v, double floor) __attribute__ ((always_inline)) {
            return (Pair) ((Bits) v & magnitude) >= floor;
        };

        // Without programme release the attack and release times hold, and so do their coefficients.
        const bool steadyTimes = p.programmeAmount == 0.0;
        double attack = 0, release = 0;
        if (steadyTimes)
        {
            attack = c.timeCoefficient (p.attackMs, true);
            release = c.timeCoefficient (
                p.releaseMs * (1.0 + 3.0 * p.programmeAmount * std::min (envelope[1] / 12.0, 1.0)), false);
        }
        const double rmsCoefficient = c.rmsCoefficient, programmeCoefficient = c.programmeCoefficient;
        const Pair attacking { attack, programmeCoefficient }, releasing { release, programmeCoefficient };
        const Pair keptAttacking { 1.0 - attack, 1.0 - programmeCoefficient },
            keptReleasing { 1.0 - release, 1.0 - programmeCoefficient };

        // The input cleaned and mixed with the key: the detector's input, which is also its signal
        // unless filtering.
        const auto takeInputs = [&] (Chunk& chunk) __attribute__ ((always_inline)) {
            const int from = chunk.from, length = chunk.length;
            for (int ch = 0; ch < 2; ++ch)
            {
                const float* in = inputs[ch] + from;
                const float* key = keys[ch] + from;
                double* x = chunk.input[ch];
                double* d = chunk.detected[ch];
                int i = 0;
                for (; i + N <= length; i += N)
                {
                    Vec a, z {};
                    cleanSamples<N> (a, in + i);
                    if (! noKey)
                        cleanSamples<N> (z, key + i);
                    store (x + i, a);
                    store (d + i, z * p.keyAmount + a * (1.0 - p.keyAmount));
                }
                for (; i < length; ++i)
                {
                    Pair a = pair (in[i]), z {};
                    clean<2> (a);
                    if (! noKey)
                    {
                        z = pair (key[i]);
                        clean<2> (z);
                    }
                    x[i] = a[0];
                    d[i] = (z * p.keyAmount + a * (1.0 - p.keyAmount))[0];
                }
            }
            // Lanes past the end are taken by the passes and dropped: keep them plain numbers.
            for (int i = length; i % 8 != 0; ++i)
                for (int ch = 0; ch < 2; ++ch)
                    chunk.input[ch][i] = chunk.detected[ch][i] = chunk.meanSquare[ch][i] = chunk.envelope[i] = 0;
        };

        // The detector: high-pass (whose output is the detector's signal only while filtering; else
        // that is its input, up to the sign of a zero) and mean square, kept before its flush.
        const auto detect = [&] (Chunk& chunk, int i, auto filtering) __attribute__ ((always_inline)) {
            const Pair d { chunk.detected[0][i], chunk.detected[1][i] };
            const Pair u = stands (highPass, 1e-24) ? (highPass + d) - previousKey : (Pair {} + d) - previousKey;
            previousKey = d;
            highPass = p.highPass * u;
            Pair e = d;
            if constexpr (filtering)
            {
                const Pair h = (Pair) ((Bits) highPass & stands (highPass, 1e-24));
                e = d + (h - d) * p.filterAmount;
                chunk.detected[0][i] = e[0];
                chunk.detected[1][i] = e[1];
            }
            const Pair added = (1.0 - rmsCoefficient) * e * e;
            meanSquare = meanSquare >= 1e-30 ? rmsCoefficient * meanSquare + added : added;
            chunk.meanSquare[0][i] = meanSquare[0];
            chunk.meanSquare[1][i] = meanSquare[1];
        };
        // The envelope, one for both channels, kept before its flush.
        const auto followEnvelope = [&] (Chunk& chunk, int i, auto steady) __attribute__ ((always_inline)) {
            const double wanted = chunk.wanted[i];
            if constexpr (! steady)
            {
                follower.envelope = envelope[0] >= 1e-12 ? envelope[0] : 0;
                follower.programmeAverage = envelope[1];
                c.follow (follower, wanted, p);
                envelope = Pair { follower.envelope, follower.programmeAverage };
                chunk.envelope[i] = follower.envelope;
                return;
            }
            const Pair w { wanted, wanted };
            const Pair attacked = w * keptAttacking, released = w * keptReleasing;
            const Pair fromRest = w > 0.0 ? attacked : released;
            const Pair onward = w > envelope ? envelope * attacking + attacked : envelope * releasing + released;
            envelope = envelope >= envelopeFloor ? onward : fromRest;
            chunk.envelope[i] = envelope[0];
        };

        // The gain computer: the louder channel's level through the static curve.
        const auto levels = [&] (Chunk& chunk) __attribute__ ((always_inline)) {
            for (int i = 0; i < chunk.length; i += N)
            {
                Vec first, second, v;
                load (first, chunk.meanSquare[0] + i);
                load (second, chunk.meanSquare[1] + i);
                first = first >= 1e-30 ? first : Vec {};
                second = second >= 1e-30 ? second : Vec {};
                if (p.rmsAmount == 1.0)
                {
                    v = first < second ? second : first; // its root is the root of the larger mean
                    squareRoots<N> (v);
                }
                else
                {
                    Vec r0 = first, r1 = second, e0, e1;
                    squareRoots<N> (r0);
                    squareRoots<N> (r1);
                    load (e0, chunk.detected[0] + i);
                    load (e1, chunk.detected[1] + i);
                    const Mask all = Mask {} + 0x7fffffffffffffffL;
                    const Vec l0 = (1.0 - p.rmsAmount) * (Vec) ((Mask) e0 & all) + p.rmsAmount * r0;
                    const Vec l1 = (1.0 - p.rmsAmount) * (Vec) ((Mask) e1 & all) + p.rmsAmount * r1;
                    v = l0 < l1 ? l1 : l0;
                }
                staticCurve<N> (v, p.thresholdDb, p.kneeDb, p.overSlope);
                store (chunk.wanted + i, v);
            }
        };

        // The meters: running maxima a lane each, folded into the frame's at its end.
        Vec lane {};
        for (int j = 0; j < N; ++j)
            lane[j] = j;
        Vec inPeak[2] {}, outPeak[2] {}, reductionPeak {}, keyPeak {};
        const auto largest = [] (const Vec& v) __attribute__ ((always_inline)) {
            double m = v[0];
            for (int j = 1; j < N; ++j)
                m = std::max (m, v[j]);
            return m;
        };
        const auto foldMeters = [&] () __attribute__ ((always_inline)) {
            for (int ch = 0; ch < 2; ++ch)
            {
                c.inputPeak[ch] = std::max (c.inputPeak[ch], largest (inPeak[ch]));
                c.outputPeak[ch] = std::max (c.outputPeak[ch], largest (outPeak[ch]));
                c.gainReduction[ch] = std::max (c.gainReduction[ch], largest (reductionPeak));
                inPeak[ch] = outPeak[ch] = Vec {};
            }
            c.detectorPeak = std::max (c.detectorPeak, largest (keyPeak));
            reductionPeak = keyPeak = Vec {};
        };

        int index = c.writeIndex, filled = c.written;
        const int ringLength = c.ringLength, delay = c.currentDelay;
        // A few frames at a time in registers: a library call for each short copy would cost more
        // than the copy (the empty asm keeps the loop from being taken for one).
        const auto copy = [] (double* to, const double* from, int length) __attribute__ ((always_inline)) {
            int i = 0;
            for (; i + N <= length; i += N)
            {
                Vec v;
                load (v, from + i);
                store (to + i, v);
                asm volatile ("" ::: "memory");
            }
            for (; i < length; ++i)
            {
                to[i] = from[i];
                asm volatile ("" ::: "memory");
            }
        };
        const auto intoRing = [&] (std::array<double, ringSize>& ring, const double* from, int length) __attribute__ ((always_inline)) {
            const int first = std::min (length, ringLength - index);
            copy (ring.data() + index, from, first);
            copy (ring.data(), from + first, length - first);
        };
        const auto fromRing = [&] (const std::array<double, ringSize>& ring, double* to, int length) __attribute__ ((always_inline)) {
            int at = index - delay;
            if (at < 0)
                at += ringLength;
            const int first = std::min (length, ringLength - at);
            copy (to, ring.data() + at, first);
            copy (to + first, ring.data(), length - first);
            for (int i = length; i % 8 != 0; ++i)
                to[i] = 0;
        };

        // The delayed audio through the gain, the mix, listening and bypass; the meters; the rings.
        const auto output = [&] (Chunk& chunk) __attribute__ ((always_inline)) {
            const int from = chunk.from, length = chunk.length;
            alignas (64) double gain[chunkFrames];
            for (int i = 0; i < length; i += N)
            {
                Vec v;
                load (v, chunk.envelope + i);
                v = v >= 1e-12 ? v : Vec {};
                store (chunk.envelope + i, v);
                v = p.makeupDb - v;
                decibelsToGain<N> (v);
                store (gain + i, v);
            }
            for (int ch = 0; ch < 2; ++ch)
            {
                intoRing (c.audioRing[static_cast<std::size_t> (ch)], chunk.input[ch], length);
                intoRing (c.detectorRing[static_cast<std::size_t> (ch)], chunk.detected[ch], length);
            }
            const double* audio[2] = { chunk.input[0], chunk.input[1] };
            const double* listened[2] = { chunk.detected[0], chunk.detected[1] };
            alignas (64) double delayed[2][2][chunkFrames];
            if (delay > 0) // the rings hold the chunk now, and what it reads back is still there
            {
                for (int ch = 0; ch < 2; ++ch)
                {
                    fromRing (c.audioRing[static_cast<std::size_t> (ch)], delayed[0][ch], length);
                    audio[ch] = delayed[0][ch];
                    if (blending)
                    {
                        fromRing (c.detectorRing[static_cast<std::size_t> (ch)], delayed[1][ch], length);
                        listened[ch] = delayed[1][ch];
                    }
                }
            }
            float* outputs[2] = { c.outLeft.data() + from, c.outRight.data() + from };
            // The frame of this chunk after which a meter frame ends, if one does.
            const int last = metered && c.meterCount + length >= meterLength ? meterLength - c.meterCount - 1 : -1;
            for (int i = 0; i < length; i += N)
            {
                Vec g, in[2], out[2];
                load (g, gain + i);
                for (int ch = 0; ch < 2; ++ch)
                {
                    Vec y;
                    load (y, audio[ch] + i);
                    Vec o = y + (g * y - y) * p.mix;
                    if (blending) // else both add 0 (up to the sign of a zero)
                    {
                        Vec l;
                        load (l, listened[ch] + i);
                        o += (l - o) * p.listenAmount;
                        o += (y - o) * p.bypassAmount;
                    }
                    o = (Vec) ((Mask) o & (Mask {} + 0x7fffffffffffffffL)) <= 1.7976931348623157e308 ? o : Vec {};
                    const Floats f = __builtin_convertvector (o, Floats);
                    if (i + N <= length)
                        std::memcpy (outputs[ch] + i, &f, sizeof f);
                    else
                        for (int j = 0; j < length - i; ++j)
                            outputs[ch][i + j] = f[j];
                    in[ch] = y;
                    out[ch] = o;
                }
                if (! metered)
                    continue;
                const Mask all = Mask {} + 0x7fffffffffffffffL;
                Vec reduced, k0, k1;
                load (reduced, chunk.envelope + i);
                load (k0, chunk.detected[0] + i);
                load (k1, chunk.detected[1] + i);
                reduced *= 1.0 - p.bypassAmount;
                k0 = (Vec) ((Mask) k0 & all);
                k1 = (Vec) ((Mask) k1 & all);
                const Vec keyLevel = k0 < k1 ? k1 : k0;
                // The lanes from..to of this vector into the running maxima (every value is at least 0).
                const auto take = [&] (int from, int to) __attribute__ ((always_inline)) {
                    Vec a[2], b[2], r = reduced, k = keyLevel;
                    for (int ch = 0; ch < 2; ++ch)
                    {
                        a[ch] = (Vec) ((Mask) in[ch] & all);
                        b[ch] = (Vec) ((Mask) out[ch] & all);
                    }
                    if (from > 0 || to < N)
                    {
                        const double low = from, high = to;
                        const Vec none {};
                        for (Vec* v : { &a[0], &a[1], &b[0], &b[1], &r, &k })
                        {
                            *v = lane >= low ? *v : none;
                            *v = lane < high ? *v : none;
                        }
                    }
                    for (int ch = 0; ch < 2; ++ch)
                    {
                        inPeak[ch] = inPeak[ch] < a[ch] ? a[ch] : inPeak[ch];
                        outPeak[ch] = outPeak[ch] < b[ch] ? b[ch] : outPeak[ch];
                    }
                    reductionPeak = reductionPeak < r ? r : reductionPeak;
                    keyPeak = keyPeak < k ? k : keyPeak;
                };
                const int valid = std::min (N, length - i);
                if (last >= i && last < i + N)
                {
                    take (0, last - i + 1);
                    foldMeters();
                    c.meterCount = meterLength;
                    c.pushMeterFrame (deviceId, generation, endFrame - count + static_cast<std::uint64_t> (from + last) + 1);
                    take (last - i + 1, valid);
                }
                else
                {
                    take (0, valid);
                }
            }
            if (metered)
                c.meterCount += last < 0 ? length : length - last - 1;
            index += length;
            if (index >= ringLength)
                index -= ringLength;
            filled = std::min (filled + length, ringLength);
        };

        Chunk chunks[2];
        const int chunkCount = (frames + chunkFrames - 1) / chunkFrames;
        for (int at = 0; at <= chunkCount; ++at)
        {
            Chunk* detecting = at < chunkCount ? &chunks[at % 2] : nullptr;
            Chunk* following = at > 0 ? &chunks[(at - 1) % 2] : nullptr;
            if (detecting != nullptr)
            {
                detecting->from = at * chunkFrames;
                detecting->length = std::min (chunkFrames, frames - detecting->from);
                takeInputs (*detecting);
            }
            const int detectLength = detecting != nullptr ? detecting->length : 0;
            const int followLength = following != nullptr ? following->length : 0;
            const auto recur = [&] (auto filtering, auto steady) __attribute__ ((always_inline)) {
                if (detectLength == chunkFrames && followLength == chunkFrames)
                {
                    for (int i = 0; i < chunkFrames; ++i)
                    {
                        detect (*detecting, i, filtering);
                        followEnvelope (*following, i, steady);
                    }
                    return;
                }
                for (int i = 0; i < std::max (detectLength, followLength); ++i)
                {
                    if (i < detectLength)
                        detect (*detecting, i, filtering);
                    if (i < followLength)
                        followEnvelope (*following, i, steady);
                }
            };
            if (p.filterAmount != 0.0)
            {
                if (steadyTimes)
                    recur (std::true_type {}, std::true_type {});
                else
                    recur (std::true_type {}, std::false_type {});
            }
            else if (steadyTimes)
            {
                recur (std::false_type {}, std::true_type {});
            }
            else
            {
                recur (std::false_type {}, std::false_type {});
            }
            if (detecting != nullptr)
                levels (*detecting);
            if (following != nullptr)
                output (*following);
        }

        const Pair standingHighPass = (Pair) ((Bits) highPass & stands (highPass, 1e-24));
        const Pair standingMeanSquare = (Pair) ((Bits) meanSquare & (meanSquare >= 1e-30));
        for (int ch = 0; ch < 2; ++ch)
        {
            auto& det = c.detectors[static_cast<std::size_t> (ch)];
            det.previousKey = previousKey[ch];
            det.previousHighPass = standingHighPass[ch];
            det.meanSquare = standingMeanSquare[ch];
            det.envelope = envelope[0] >= 1e-12 ? envelope[0] : 0;
            det.programmeAverage = envelope[1];
        }
        c.writeIndex = index;
        c.written = filled;
        if (metered)
            foldMeters();
    }

    __attribute__ ((target ("avx2"))) static void runInQuads (NativeCompressor& c, const float* const inputs[2],
                                                              const float* const keys[2], int frames, bool metered,
                                                              std::uint64_t deviceId, std::uint64_t generation,
                                                              std::uint64_t endFrame)
    {
        run<4> (c, inputs, keys, frames, metered, deviceId, generation, endFrame);
    }

    __attribute__ ((target ("avx512f,avx512dq,avx512vl"))) static void runInOctets (
        NativeCompressor& c, const float* const inputs[2], const float* const keys[2], int frames, bool metered,
        std::uint64_t deviceId, std::uint64_t generation, std::uint64_t endFrame)
    {
        run<8> (c, inputs, keys, frames, metered, deviceId, generation, endFrame);
    }

    static void runInPairs (NativeCompressor& c, const float* const inputs[2], const float* const keys[2], int frames,
                            bool metered, std::uint64_t deviceId, std::uint64_t generation, std::uint64_t endFrame)
    {
        run<2> (c, inputs, keys, frames, metered, deviceId, generation, endFrame);
    }
};

void NativeCompressor::runInPasses (const float* const inputs[2], const float* const keys[2], int frames, bool metered,
                                    std::uint64_t deviceId, std::uint64_t generation, std::uint64_t endFrame)
{
    const auto run = g_width == Width::octets ? Passes::runInOctets
                   : g_width == Width::quads  ? Passes::runInQuads
                                              : Passes::runInPairs;
    run (*this, inputs, keys, frames, metered, deviceId, generation, endFrame);
}
