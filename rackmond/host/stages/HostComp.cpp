#include "rackmond/host/stages/HostComp.h"

#include "rackmond/base/NativeThreadCheck.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

namespace
{
inline __m128 select (__m128 mask, __m128 chosen, __m128 other) noexcept
{
    return _mm_or_ps (_mm_and_ps (mask, chosen), _mm_andnot_ps (mask, other));
}

/** 20 log10 x for finite x above 1e-6 (normal floats). x = 2^e m with m in [sqrt(1/2), sqrt(2)),
    and ln m = 2 atanh s, s = (m - 1) / (m + 1), by its series to s^9: |s| < 0.172 leaves a
    truncation under 1e-9, so what remains is float rounding, as in log10f's own result. */
inline __m128 decibels (__m128 x) noexcept
{
    const __m128i bits = _mm_castps_si128 (x);
    const __m128i exponent = _mm_srai_epi32 (_mm_sub_epi32 (bits, _mm_set1_epi32 (0x3f3504f3)), 23);
    const __m128 m = _mm_castsi128_ps (_mm_sub_epi32 (bits, _mm_slli_epi32 (exponent, 23)));
    const __m128 one = _mm_set1_ps (1.0f);
    const __m128 s = _mm_div_ps (_mm_sub_ps (m, one), _mm_add_ps (m, one));
    const __m128 s2 = _mm_mul_ps (s, s);
    __m128 series = _mm_set1_ps (1.0f / 9.0f);
    series = _mm_add_ps (_mm_mul_ps (series, s2), _mm_set1_ps (1.0f / 7.0f));
    series = _mm_add_ps (_mm_mul_ps (series, s2), _mm_set1_ps (1.0f / 5.0f));
    series = _mm_add_ps (_mm_mul_ps (series, s2), _mm_set1_ps (1.0f / 3.0f));
    series = _mm_add_ps (_mm_mul_ps (series, s2), one);
    // 20 log10 x = 20 log10 (2) e + (40 / ln 10) s series.
    return _mm_add_ps (_mm_mul_ps (_mm_cvtepi32_ps (exponent), _mm_set1_ps (6.0205999132796239f)),
                       _mm_mul_ps (_mm_mul_ps (s, series), _mm_set1_ps (17.371779276130073f)));
}

/** 10^(-dB / 20) = 2^y, y = -dB log2 (10) / 20 = n + f with n the nearest integer and |f| <= 1/2;
    2^f by a degree-6 polynomial through the Chebyshev nodes (within 1.1e-7, float rounding). 0 where
    y < -126 (a gain under 1e-38) and for NaN. */
inline __m128 reductionGain (__m128 db) noexcept
{
    __m128 y = _mm_mul_ps (db, _mm_set1_ps (-0.16609640474436813f));
    const __m128 usable = _mm_cmpge_ps (y, _mm_set1_ps (-126.0f));
    y = _mm_min_ps (_mm_max_ps (y, _mm_set1_ps (-126.0f)), _mm_set1_ps (127.0f));
    const __m128i n = _mm_cvtps_epi32 (y);
    const __m128 f = _mm_sub_ps (y, _mm_cvtepi32_ps (n));
    __m128 p = _mm_set1_ps (1.5461444698568709e-4f);
    p = _mm_add_ps (_mm_mul_ps (p, f), _mm_set1_ps (1.3400428177615929e-3f));
    p = _mm_add_ps (_mm_mul_ps (p, f), _mm_set1_ps (9.6180566785246391e-3f));
    p = _mm_add_ps (_mm_mul_ps (p, f), _mm_set1_ps (5.5503272266703020e-2f));
    p = _mm_add_ps (_mm_mul_ps (p, f), _mm_set1_ps (2.4022650922288757e-1f));
    p = _mm_add_ps (_mm_mul_ps (p, f), _mm_set1_ps (6.9314720670283259e-1f));
    p = _mm_add_ps (_mm_mul_ps (p, f), _mm_set1_ps (1.0f));
    const __m128 scale = _mm_castsi128_ps (_mm_slli_epi32 (_mm_add_epi32 (n, _mm_set1_epi32 (127)), 23));
    return _mm_and_ps (_mm_mul_ps (p, scale), usable);
}

/** What the gain computer aims at, in dB of reduction, for four frames. */
struct TargetComputer
{
    __m128 threshold, slope, floorTarget;

    __m128 operator() (__m128 left, __m128 right) const noexcept
    {
        const __m128 magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
        // As std::max (|L|, |R|): a NaN left sample stays NaN, a NaN right one gives |L|.
        const __m128 level = _mm_max_ps (_mm_and_ps (right, magnitude), _mm_and_ps (left, magnitude));
        const __m128 ordinary = _mm_and_ps (_mm_cmpgt_ps (level, _mm_set1_ps (1.0e-6f)), _mm_cmplt_ps (level, _mm_set1_ps (INFINITY)));
        __m128 levelDb = decibels (level);
        if (_mm_movemask_ps (ordinary) != 15)
        {
            // Silence, infinity and NaN as log10 would have them.
            levelDb = select (_mm_cmpeq_ps (level, _mm_set1_ps (INFINITY)), level, levelDb);
            levelDb = select (_mm_cmpord_ps (level, level), levelDb, _mm_set1_ps (-INFINITY));
            const __m128 silent = _mm_cmple_ps (level, _mm_set1_ps (1.0e-6f));
            return select (silent, floorTarget, aboveThreshold (levelDb));
        }
        return aboveThreshold (levelDb);
    }

    __m128 aboveThreshold (__m128 levelDb) const noexcept
    {
        const __m128 above = _mm_cmpgt_ps (levelDb, threshold);
        return _mm_and_ps (above, _mm_mul_ps (slope, _mm_sub_ps (levelDb, threshold)));
    }
};

/** Four frames of `from`, or the frames left when fewer (the rest 0). */
inline __m128 load (const float* from, int available) noexcept
{
    if (available >= 4)
        return _mm_loadu_ps (from);
    alignas (16) float part[4] = {};
    std::copy (from, from + available, part);
    return _mm_load_ps (part);
}

inline void store (float* to, __m128 values, int available) noexcept
{
    if (available >= 4)
    {
        _mm_storeu_ps (to, values);
        return;
    }
    alignas (16) float part[4];
    _mm_store_ps (part, values);
    std::copy (part, part + available, to);
}

/** The samples times the gain; a sample that is not finite afterwards becomes 0. */
inline __m128 applyGain (__m128 samples, __m128 gain) noexcept
{
    const __m128 out = _mm_mul_ps (samples, gain);
    const __m128i exponentBits = _mm_set1_epi32 (0x7f800000);
    const __m128i nonFinite = _mm_cmpeq_epi32 (_mm_and_si128 (_mm_castps_si128 (out), exponentBits), exponentBits);
    return _mm_andnot_ps (_mm_castsi128_ps (nonFinite), out);
}

/** What one block's compression holds fixed. */
struct Settings
{
    TargetComputer targetOf;
    float attackStep, releaseStep;
    __m128 makeup;
};

// Frames of one pass: the targets and envelopes of a pass live on the stack.
constexpr int passFrames = 256;

/** The envelope over frames [from, to): it moves by the attack step towards a target above it, else
    by the release step. With the attack step the larger, towards a target above that is the larger
    of the two moves and towards one below the smaller: the same products, without a branch on the
    direction. */
inline float followTargets (const float* targets, float* envelopes, int from, int to, float e, float a, float r) noexcept
{
    if (a >= r)
        for (int i = from; i < to; ++i)
        {
            const float towards = targets[i] - e;
            e += std::max (a * towards, r * towards);
            envelopes[i] = e;
        }
    else
        for (int i = from; i < to; ++i)
        {
            const float towards = targets[i] - e;
            e += std::min (a * towards, r * towards);
            envelopes[i] = e;
        }
    return e;
}

/** One pass of up to passFrames frames. The level and the gain run four frames at a time; only the
    envelope, a one-pole recursion, goes frame by frame. Each step of the loop works on three groups
    of four frames, the envelope of one while the targets of a later one and the gains of an
    earlier one are computed, so that the recursion's latency hides their work. */
template <bool stereo>
void compressPass (float* left, float* right, int n, const Settings& settings, float& envelope, __m128& peaks) noexcept
{
    alignas (16) float targets[passFrames], envelopes[passFrames];
    const float a = settings.attackStep, r = settings.releaseStep;
    const auto targetsAt = [&] (int i, int available) {
        const __m128 l = available >= 4 ? _mm_loadu_ps (left + i) : load (left + i, available);
        const __m128 rr = ! stereo ? _mm_setzero_ps() : available >= 4 ? _mm_loadu_ps (right + i) : load (right + i, available);
        _mm_store_ps (targets + i, settings.targetOf (l, rr));
    };
    const auto applyAt = [&] (int i, int available, __m128 counted) {
        const __m128 env = _mm_load_ps (envelopes + i);
        peaks = select (counted, _mm_max_ps (env, peaks), peaks);
        const __m128 gain = _mm_mul_ps (reductionGain (env), settings.makeup);
        store (left + i, applyGain (load (left + i, available), gain), available);
        if (stereo)
            store (right + i, applyGain (load (right + i, available), gain), available);
    };

    float e = envelope;
    const int groups = n / 4;
    constexpr int lag = 2;
    const __m128 all = _mm_castsi128_ps (_mm_set1_epi32 (-1));
    for (int g = 0; g < groups + 2 * lag; ++g)
    {
        if (g < groups)
            targetsAt (4 * g, 4);
        if (const int follow = g - lag; follow >= 0 && follow < groups)
            e = followTargets (targets, envelopes, 4 * follow, 4 * follow + 4, e, a, r);
        if (const int apply = g - 2 * lag; apply >= 0)
            applyAt (4 * apply, 4, all);
    }
    if (const int rest = n - 4 * groups; rest > 0)
    {
        const int i = 4 * groups;
        targetsAt (i, rest);
        e = followTargets (targets, envelopes, i, n, e, a, r);
        // Lanes past the pass's end are no frames: a gain of 1, and no part in the peak.
        std::fill (envelopes + n, envelopes + i + 4, 0.0f);
        applyAt (i, rest, _mm_castsi128_ps (_mm_cmpgt_epi32 (_mm_set1_epi32 (rest), _mm_setr_epi32 (0, 1, 2, 3))));
    }
    envelope = e;
}
} // namespace

void HostComp::prepare (double rate)
{
    sampleRate = rate > 0.0 ? rate : 44100.0;
    envelope = 0.0f;
    makeupGain = 1.0f;
}

void HostComp::setParameters (double threshold, double ratio, double attack, double release, double makeup) noexcept
{
    // Written as "above the bound, else the bound" so that NaN lands on the bound.
    thresholdDb.store ((float) threshold);
    ratioValue.store (ratio > 1.0 ? (float) ratio : 1.0f);
    attackMs.store (attack > 0.1 ? (float) attack : 0.1f);
    releaseMs.store (release > 1.0 ? (float) release : 1.0f);
    makeupDb.store ((float) makeup);
}

void HostComp::process (juce::AudioBuffer<float>& buffer) noexcept
{
    NATIVE_ASSERT_AUDIO_THREAD();
    if (! enabled.load (std::memory_order_relaxed) || bypass.load (std::memory_order_relaxed))
        return;
    const int channels = buffer.getNumChannels();
    if (channels < 1)
        return;

    const float threshold = thresholdDb.load (std::memory_order_relaxed);
    const float slope = 1.0f - 1.0f / ratioValue.load (std::memory_order_relaxed);
    // A makeup too large for a float gain keeps the last good gain.
    const float wantedMakeup = std::pow (10.0f, makeupDb.load (std::memory_order_relaxed) / 20.0f);
    if (std::isfinite (wantedMakeup))
        makeupGain = wantedMakeup;
    const double attackFrames = attackMs.load (std::memory_order_relaxed) * 0.001 * sampleRate;
    const double releaseFrames = releaseMs.load (std::memory_order_relaxed) * 0.001 * sampleRate;
    const float attackStep = (float) (1.0 - std::exp (-1.0 / attackFrames));
    const float releaseStep = (float) (1.0 - std::exp (-1.0 / releaseFrames));

    // An envelope driven to infinity by an extreme threshold would otherwise never come back.
    if (! std::isfinite (envelope))
        envelope = 0.0f;

    float* left = buffer.getWritePointer (0);
    float* right = channels > 1 ? buffer.getWritePointer (1) : nullptr;
    const int frames = buffer.getNumSamples();
    const Settings settings { { _mm_set1_ps (threshold), _mm_set1_ps (slope),
                                _mm_set1_ps (-120.0f > threshold ? slope * (-120.0f - threshold) : 0.0f) },
                              attackStep,
                              releaseStep,
                              _mm_set1_ps (makeupGain) };
    // As `envelope > blockPeak` frame by frame: a NaN envelope never raises it.
    __m128 peaks = _mm_setzero_ps();
    for (int start = 0; start < frames; start += passFrames)
    {
        const int n = std::min (passFrames, frames - start);
        if (right != nullptr)
            compressPass<true> (left + start, right + start, n, settings, envelope, peaks);
        else
            compressPass<false> (left + start, nullptr, n, settings, envelope, peaks);
    }

    alignas (16) float lanes[4];
    _mm_store_ps (lanes, peaks);
    float blockPeak = 0.0f;
    for (float p : lanes)
        if (p > blockPeak)
            blockPeak = p;
    if (std::isfinite (blockPeak))
    {
        float seen = grPeak.load (std::memory_order_relaxed);
        while (blockPeak > seen && ! grPeak.compare_exchange_weak (seen, blockPeak, std::memory_order_relaxed))
        {
        }
    }
}
