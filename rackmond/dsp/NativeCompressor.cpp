#include "rackmond/dsp/NativeCompressor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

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

// Two or four doubles: the log and exp below run on either (no fused multiply-add in any build,
// so every width gives the same values).
template <int N>
struct Lanes;
template <>
struct Lanes<2>
{
    using Vec = Pair;
    using Mask = Bits;
};
template <>
struct Lanes<4>
{
    using Vec = double __attribute__ ((vector_size (32)));
    using Mask = long __attribute__ ((vector_size (32)));
};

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
    const Mask high = m > 1.4142135623730950488;
    m = (Vec) (((Mask) (m * 0.5) & high) | ((Mask) m & ~high));
    k -= high; // true is -1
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

// Square roots in place (correctly rounded, as std::sqrt; never of a negative value here).
template <int N>
__attribute__ ((always_inline)) inline void squareRoots (typename Lanes<N>::Vec& v)
{
    if constexpr (N == 4)
    {
        const Pair low = (Pair) _mm_sqrt_pd ((__m128d) __builtin_shufflevector (v, v, 0, 1));
        const Pair high = (Pair) _mm_sqrt_pd ((__m128d) __builtin_shufflevector (v, v, 2, 3));
        v = __builtin_shufflevector (low, high, 0, 1, 2, 3);
    }
    else
    {
        v = (Pair) _mm_sqrt_pd ((__m128d) v);
    }
}

// A chunk's reductions and gains, N frames at a time (the arrays padded to a multiple of four).
template <int N>
__attribute__ ((always_inline)) inline void reductionsOf (const double* levels, double* reductions, int frames, bool roots,
                                                          double thresholdDb, double kneeDb, double overSlope)
{
    for (int i = 0; i < frames; i += N)
    {
        typename Lanes<N>::Vec v;
        std::memcpy (&v, levels + i, sizeof v);
        if (roots)
            squareRoots<N> (v);
        staticCurve<N> (v, thresholdDb, kneeDb, overSlope);
        std::memcpy (reductions + i, &v, sizeof v);
    }
}

template <int N>
__attribute__ ((always_inline)) inline void gainsOf (const double* envelopes, double* gains, int frames, double makeupDb)
{
    for (int i = 0; i < frames; i += N)
    {
        typename Lanes<N>::Vec v;
        std::memcpy (&v, envelopes + i, sizeof v);
        v = makeupDb - v;
        decibelsToGain<N> (v);
        std::memcpy (gains + i, &v, sizeof v);
    }
}

__attribute__ ((target ("avx2"))) void reductionsOfQuads (const double* levels, double* reductions, int frames, bool roots,
                                                          double thresholdDb, double kneeDb, double overSlope)
{
    reductionsOf<4> (levels, reductions, frames, roots, thresholdDb, kneeDb, overSlope);
}

__attribute__ ((target ("avx2"))) void gainsOfQuads (const double* envelopes, double* gains, int frames, double makeupDb)
{
    gainsOf<4> (envelopes, gains, frames, makeupDb);
}

void reductionsOfPairs (const double* levels, double* reductions, int frames, bool roots, double thresholdDb,
                        double kneeDb, double overSlope)
{
    reductionsOf<2> (levels, reductions, frames, roots, thresholdDb, kneeDb, overSlope);
}

void gainsOfPairs (const double* envelopes, double* gains, int frames, double makeupDb)
{
    gainsOf<2> (envelopes, gains, frames, makeupDb);
}

bool detectAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2");
}

const bool g_quads = detectAvx2();

double cleanSample (const float* channel, int n);

/** Both lanes' square roots (no errno to set: the values are never negative). */
__attribute__ ((always_inline)) inline Pair squareRoot (Pair x)
{
    return (Pair) _mm_sqrt_pd ((__m128d) x);
}

/** Frame n of both channels as cleanSample gives each. */
__attribute__ ((always_inline)) inline Pair cleanFrame (const float* const channels[2], int n)
{
    if (channels[0] == nullptr || channels[1] == nullptr)
        return Pair { cleanSample (channels[0], n), cleanSample (channels[1], n) };
    const Pair x { channels[0][n], channels[1][n] };
    const Bits magnitude = Bits {} + 0x7fffffffffffffffL;
    const Pair finite = (Pair) ((Bits) x & ((Pair) ((Bits) x & magnitude) <= 1.7976931348623157e308));
    const Pair low = pair (-1000000.0), high = pair (1000000.0);
    const Pair raised = finite < low ? low : finite;
    return high < raised ? high : raised;
}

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

void NativeCompressor::restart (const NativeCompressorSettings& settings)
{
    if (prepared && valid (settings))
        start (settings);
}

void NativeCompressor::update (const NativeCompressorSettings& settings)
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

bool NativeCompressor::process (const float* left, const float* right, int frames, const float* keyLeft,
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
// and both channels fully linked. What does not depend on the frame before (the gain computer's
// logarithm, the gain's exponential) runs on several frames at once between the passes that do,
// and those three (the detector, the envelope, the output) run side by side on three successive
// chunks, so that one's wait on its last frame is spent on the others. Every value the passes
// carry from frame to frame is a local, so that the ring writes cannot be taken to change it.
void NativeCompressor::runInPasses (const float* const inputs[2], const float* const keys[2], int frames, bool metered,
                                    std::uint64_t deviceId, std::uint64_t generation, std::uint64_t endFrame)
{
    constexpr int chunkFrames = 64, padded = chunkFrames + 4; // spares for the lanes taken past the end
    struct Chunk
    {
        int from = 0, length = 0;
        Pair audio[chunkFrames], detected[chunkFrames];
        double peak[chunkFrames];
        alignas (32) double louder[padded], wanted[padded], envelope[padded], gain[padded];
    };
    Chunk chunks[3];
    const Parameters p = parameters();
    const auto count = static_cast<std::uint64_t> (frames);
    const int meterLength = static_cast<int> (std::floor (0.05 * sampleRate + 0.5));
    const bool noKey = keys[0] == nullptr && keys[1] == nullptr;
    const Bits magnitude = Bits {} + 0x7fffffffffffffffL;
    const Pair none = pair (0);

    Pair previousKey { detectors[0].previousKey, detectors[1].previousKey };
    Pair previousHighPass { detectors[0].previousHighPass, detectors[1].previousHighPass };
    Pair meanSquare { detectors[0].meanSquare, detectors[1].meanSquare };
    double envelope = detectors[0].envelope, programmeAverage = detectors[0].programmeAverage;
    Detector follower = detectors[0];
    int index = writeIndex, filled = written, metering = meterCount;
    Pair inPeak { inputPeak[0], inputPeak[1] }, outPeak { outputPeak[0], outputPeak[1] },
        reductionPeak { gainReduction[0], gainReduction[1] };
    double keyPeak = detectorPeak;
    const auto keepMeters = [&] {
        for (int c = 0; c < 2; ++c)
        {
            inputPeak[c] = inPeak[c];
            outputPeak[c] = outPeak[c];
            gainReduction[c] = reductionPeak[c];
        }
        detectorPeak = keyPeak;
        meterCount = metering;
    };
    // Without programme release the attack and release times hold, and so do their coefficients.
    const bool steadyTimes = p.programmeAmount == 0.0;
    double attack = 0, release = 0;
    if (steadyTimes)
    {
        attack = timeCoefficient (p.attackMs, true);
        release = timeCoefficient (p.releaseMs * (1.0 + 3.0 * p.programmeAmount * std::min (programmeAverage / 12.0, 1.0)), false);
    }

    // The detector: key and audio mixed, high-passed, the mean square followed; the louder level.
    const auto detect = [&] (Chunk& chunk, int i) {
        const int n = chunk.from + i;
        const Pair x = cleanFrame (inputs, n);
        const Pair z = noKey ? none : cleanFrame (keys, n);
        const Pair d = z * p.keyAmount + x * (1.0 - p.keyAmount);
        Pair h = p.highPass * (previousHighPass + d - previousKey);
        h = (Pair) ((Bits) h & ((Pair) ((Bits) h & magnitude) >= 1e-24));
        previousKey = d;
        previousHighPass = h;
        const Pair e = d + (h - d) * p.filterAmount;
        chunk.audio[i] = x;
        chunk.detected[i] = e;
        meanSquare = rmsCoefficient * meanSquare + (1.0 - rmsCoefficient) * e * e;
        meanSquare = (Pair) ((Bits) meanSquare & (meanSquare >= 1e-30));
        const Pair size = (Pair) ((Bits) e & magnitude);
        chunk.peak[i] = std::max (size[0], size[1]);
        if (p.rmsAmount == 1.0)
        {
            chunk.louder[i] = std::max (meanSquare[0], meanSquare[1]); // its root is taken with the gain computer
        }
        else
        {
            const Pair level = (1.0 - p.rmsAmount) * size + p.rmsAmount * squareRoot (meanSquare);
            chunk.louder[i] = std::max (level[0], level[1]);
        }
    };
    // The envelope, one for both channels.
    const auto followEnvelope = [&] (Chunk& chunk, int i) {
        const double wanted = chunk.wanted[i];
        if (! steadyTimes)
        {
            follower.envelope = envelope;
            follower.programmeAverage = programmeAverage;
            follow (follower, wanted, p);
            envelope = follower.envelope;
            programmeAverage = follower.programmeAverage;
        }
        else
        {
            programmeAverage = programmeCoefficient * programmeAverage + (1.0 - programmeCoefficient) * wanted;
            const double r = wanted > envelope ? attack : release;
            const double next = envelope * r + wanted * (1.0 - r);
            envelope = next < 1e-12 ? 0 : next;
        }
        chunk.envelope[i] = envelope;
    };
    // The delayed audio through the gain, the mix, listening and bypass; the meters.
    const auto writeOutput = [&] (Chunk& chunk, int i) {
        const int n = chunk.from + i;
        const auto w = static_cast<std::size_t> (index);
        audioRing[0][w] = chunk.audio[i][0];
        audioRing[1][w] = chunk.audio[i][1];
        detectorRing[0][w] = chunk.detected[i][0];
        detectorRing[1][w] = chunk.detected[i][1];
        Pair y = chunk.audio[i], listen = chunk.detected[i]; // read back at no delay: what was just written
        if (currentDelay > 0)
        {
            const auto back = [&] (const std::array<double, ringSize>& ring) {
                if (currentDelay > filled)
                    return 0.0;
                const int at = index - currentDelay;
                return ring[static_cast<std::size_t> (at < 0 ? at + ringLength : at)];
            };
            y = Pair { back (audioRing[0]), back (audioRing[1]) };
            listen = Pair { back (detectorRing[0]), back (detectorRing[1]) };
        }
        const double gain = chunk.gain[i];
        Pair out = y + (gain * y - y) * p.mix;
        out += (listen - out) * p.listenAmount;
        out += (y - out) * p.bypassAmount;
        out = (Pair) ((Bits) out & ((Pair) ((Bits) out & magnitude) <= 1.7976931348623157e308));
        outLeft[static_cast<std::size_t> (n)] = static_cast<float> (out[0]);
        outRight[static_cast<std::size_t> (n)] = static_cast<float> (out[1]);
        if (metered)
        {
            keyPeak = std::max (keyPeak, chunk.peak[i]);
            const Pair in = (Pair) ((Bits) y & magnitude), level = (Pair) ((Bits) out & magnitude);
            const Pair reduced = pair (chunk.envelope[i] * (1.0 - p.bypassAmount));
            inPeak = inPeak < in ? in : inPeak;
            outPeak = outPeak < level ? level : outPeak;
            reductionPeak = reductionPeak < reduced ? reduced : reductionPeak;
        }
        index = index + 1 == ringLength ? 0 : index + 1;
        if (filled < ringLength)
            ++filled;
        if (metered && ++metering >= meterLength)
        {
            keepMeters();
            pushMeterFrame (deviceId, generation, endFrame - count + static_cast<std::uint64_t> (n) + 1);
            inPeak = outPeak = reductionPeak = none;
            keyPeak = 0;
            metering = 0;
        }
    };

    const int chunkCount = (frames + chunkFrames - 1) / chunkFrames;
    for (int step = 0; step < chunkCount + 2; ++step)
    {
        Chunk* detecting = step < chunkCount ? &chunks[step % 3] : nullptr;
        Chunk* following = step >= 1 && step - 1 < chunkCount ? &chunks[(step - 1) % 3] : nullptr;
        Chunk* writing = step >= 2 ? &chunks[(step - 2) % 3] : nullptr;
        if (detecting != nullptr)
        {
            detecting->from = step * chunkFrames;
            detecting->length = std::min (chunkFrames, frames - detecting->from);
        }
        const int longest = std::max ({ detecting != nullptr ? detecting->length : 0, following != nullptr ? following->length : 0,
                                        writing != nullptr ? writing->length : 0 });
        if (longest == chunkFrames && detecting != nullptr && following != nullptr && writing != nullptr
            && detecting->length == chunkFrames && following->length == chunkFrames && writing->length == chunkFrames)
        {
            for (int i = 0; i < chunkFrames; ++i)
            {
                detect (*detecting, i);
                followEnvelope (*following, i);
                writeOutput (*writing, i);
            }
        }
        else
        {
            for (int i = 0; i < longest; ++i)
            {
                if (detecting != nullptr && i < detecting->length)
                    detect (*detecting, i);
                if (following != nullptr && i < following->length)
                    followEnvelope (*following, i);
                if (writing != nullptr && i < writing->length)
                    writeOutput (*writing, i);
            }
        }
        if (detecting != nullptr)
        {
            for (int i = detecting->length; i < padded; ++i)
                detecting->louder[i] = 1.0;
            (g_quads ? reductionsOfQuads : reductionsOfPairs) (detecting->louder, detecting->wanted, detecting->length,
                                                               p.rmsAmount == 1.0, p.thresholdDb, p.kneeDb, p.overSlope);
        }
        if (following != nullptr)
        {
            for (int i = following->length; i < padded; ++i)
                following->envelope[i] = 0;
            (g_quads ? gainsOfQuads : gainsOfPairs) (following->envelope, following->gain, following->length, p.makeupDb);
        }
    }
    for (int c = 0; c < 2; ++c)
    {
        auto& det = detectors[static_cast<std::size_t> (c)];
        det.previousKey = previousKey[c];
        det.previousHighPass = previousHighPass[c];
        det.meanSquare = meanSquare[c];
        det.envelope = envelope;
        det.programmeAverage = programmeAverage;
    }
    writeIndex = index;
    written = filled;
    keepMeters();
}
