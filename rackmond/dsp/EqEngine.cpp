#include "rackmond/dsp/EqEngine.h"
#include "rackmond/dsp/NativeVectorLanes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>

namespace tovel
{
namespace
{
constexpr double g_pi = 3.14159265358979323846;
constexpr double g_runaway = 1e12;
constexpr double g_denormal = 1e-30;

EqEngine::FrameLoop detectWidest()
{
    __builtin_cpu_init();
    if (! __builtin_cpu_supports ("fma"))
        return EqEngine::FrameLoop::plain;
    // Every processor with fused multiply-add has AVX.
    return __builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx512dq") ? EqEngine::FrameLoop::fused8
                                                                                  : EqEngine::FrameLoop::fused4;
}

const EqEngine::FrameLoop g_widest = detectWidest();
std::atomic<EqEngine::FrameLoop> g_frameLoop { g_widest };

double clampOr (double value, double low, double high, double fallback)
{
    return std::isfinite (value) ? std::clamp (value, low, high) : fallback;
}

EqEngine::Coefficients normalised (double b0, double b1, double b2, double a0, double a1, double a2)
{
    return { b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0 };
}

// The Audio EQ Cookbook biquads; section k of n for the pass filters takes the Butterworth Q.
EqEngine::Coefficients bandSection (const EqEngine::Band& band, std::uint32_t k, double fs)
{
    const double w = 2.0 * g_pi * band.frequency / fs;
    const double s = std::sin (w), c = std::cos (w);
    const double A = std::pow (10.0, band.gainDb / 40.0);
    double q = band.q;
    if (band.type == 3 || band.type == 4)
        q = band.q / (2.0 * std::cos ((2.0 * k - 1.0) * g_pi / (4.0 * band.sections)));
    const double alpha = s / (2.0 * q);
    const double shelf = std::sqrt (2.0 * A) * s;
    switch (band.type)
    {
        case 0: return peakingBiquad (band.frequency, band.gainDb, band.q, fs);
        case 1:
            return normalised (A * ((A + 1) - (A - 1) * c + shelf), 2 * A * ((A - 1) - (A + 1) * c),
                               A * ((A + 1) - (A - 1) * c - shelf), (A + 1) + (A - 1) * c + shelf,
                               -2 * ((A - 1) + (A + 1) * c), (A + 1) + (A - 1) * c - shelf);
        case 2:
            return normalised (A * ((A + 1) + (A - 1) * c + shelf), -2 * A * ((A - 1) + (A + 1) * c),
                               A * ((A + 1) + (A - 1) * c - shelf), (A + 1) - (A - 1) * c + shelf,
                               2 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - shelf);
        case 3: return normalised ((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha);
        case 4: return normalised ((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha);
        default: return normalised (1, -2 * c, 1, 1 + alpha, -2 * c, 1 - alpha);
    }
}

EqEngine::Coefficients soloSection (const EqEngine::Band& band, double fs)
{
    const double w = 2.0 * g_pi * band.frequency / fs;
    const double alpha = std::sin (w) / (2.0 * band.q);
    const double c = std::cos (w);
    return normalised (alpha, 0, -alpha, 1 + alpha, -2 * c, 1 - alpha);
}

} // namespace

EqEngine::EqEngine()
{
    for (auto& bank : banks)
        renew (bank);
}

EqEngine::FrameLoop EqEngine::widestFrameLoop()
{
    return g_widest;
}

void EqEngine::useFrameLoop (FrameLoop loop)
{
    g_frameLoop.store (loop <= g_widest ? loop : g_widest, std::memory_order_relaxed);
}

void EqEngine::renew (Bank& bank)
{
    for (Row* r : { &bank.b0, &bank.tb0 })
        r->fill (1);
    for (Row* r : { &bank.b1, &bank.b2, &bank.a1, &bank.a2, &bank.tb1, &bank.tb2, &bank.ta1, &bank.ta2 })
        r->fill (0);
    for (auto* rows : { &bank.z1, &bank.z2, &bank.wave })
        for (Row& r : *rows)
            r.fill (0);
    bank.sections.fill (-1);
    bank.slotCount = 1;
    bank.glideRemaining = 0;
}

int EqEngine::tovel_eq_prepare (double rate)
{
    if (! std::isfinite (rate) || rate < 8000.0 || rate > 192000.0)
        return 0;
    sampleRate = rate;
    crossfadeLength = std::max<std::uint32_t> (1, static_cast<std::uint32_t> (0.03 * rate));
    pending = Parameters {};
    commit (true);
    prepared = true;
    meterPeaks = {};
    faultCount = 0;
    return 1;
}

bool EqEngine::setBand (std::uint32_t index, std::uint32_t type, std::int64_t slope, bool enabled, double frequency,
                        double gainDb, double q)
{
    if (index >= bandCount || type >= 6)
        return false;
    auto& band = pending.bands[index];
    band.type = type;
    band.enabled = enabled;
    band.frequency = clampOr (frequency, 20.0, std::min (0.475 * sampleRate, 20000.0), 1000.0);
    band.gainDb = clampOr (gainDb, -24.0, 24.0, 0.0);
    band.q = clampOr (q, 0.1, 18.0, 1.0);
    const bool pass = type == 3 || type == 4;
    band.sections = pass && (slope == 24 || slope == 36 || slope == 48) ? static_cast<std::uint32_t> (slope / 12) : 1;
    return true;
}

void EqEngine::setOutputGainDb (double db)
{
    pending.outputGain = std::pow (10.0, clampOr (db, -24.0, 12.0, 0.0) / 20.0);
}

void EqEngine::setBypass (bool bypass)
{
    pending.bypass = bypass;
}

void EqEngine::setSoloBand (std::int64_t band)
{
    pending.soloBand = band >= 0 && band < bandCount ? static_cast<std::int32_t> (band) : -1;
}

bool EqEngine::topologyChanged() const
{
    if (pending.soloBand != committed.soloBand)
        return true;
    for (int b = 0; b < bandCount; ++b)
    {
        const auto& p = pending.bands[static_cast<std::size_t> (b)];
        const auto& c = committed.bands[static_cast<std::size_t> (b)];
        if (p.type != c.type || p.sections != c.sections || p.enabled != c.enabled)
            return true;
    }
    return false;
}

void EqEngine::commit (bool reset)
{
    if (reset)
    {
        renew (banks[0]);
        renew (banks[1]);
        activeBank = 0;
        configure (banks[0], true);
        crossfadeRemaining = 0;
    }
    else if (crossfadeRemaining > 0)
    {
        commitDeferred = true;
        return;
    }
    else if (topologyChanged())
    {
        activeBank = 1 - activeBank;
        auto& fresh = banks[static_cast<std::size_t> (activeBank)];
        renew (fresh);
        configure (fresh, true);
        crossfadeRemaining = crossfadeLength;
    }
    else
    {
        configure (banks[static_cast<std::size_t> (activeBank)], false);
    }
    wetTarget = pending.bypass ? 0.0 : 1.0;
    gainTarget = pending.soloBand < 0 ? pending.outputGain : 1.0;
    if (reset)
    {
        wet = wetTarget;
        gain = gainTarget;
        mixGlideRemaining = 0;
    }
    else
    {
        mixGlideRemaining = crossfadeLength;
    }
    committed = pending;
    commitDeferred = false;
}

void EqEngine::configure (Bank& bank, bool fresh)
{
    std::array<Coefficients, sectionCount> sections {};
    if (pending.soloBand >= 0)
    {
        sections[0] = soloSection (pending.bands[static_cast<std::size_t> (pending.soloBand)], sampleRate);
    }
    else
    {
        for (std::uint32_t b = 0; b < bandCount; ++b)
        {
            const auto& band = pending.bands[b];
            if (! band.enabled)
                continue;
            for (std::uint32_t k = 1; k <= band.sections; ++k)
                sections[4 * b + k - 1] = bandSection (band, k, sampleRate);
        }
    }
    // Every section as it stands (a section without a slot rests), then the slots anew.
    struct Held
    {
        double now[5] { 1, 0, 0, 0, 0 };
        double state[4] {}; // z1 left, z1 right, z2 left, z2 right
    };
    std::array<Held, sectionCount> held {};
    for (std::uint32_t k = 0; k < bank.slotCount; ++k)
    {
        const int i = bank.sections[k];
        if (i < 0)
            continue;
        auto& h = held[static_cast<std::size_t> (i)];
        const double now[5] { bank.b0[k], bank.b1[k], bank.b2[k], bank.a1[k], bank.a2[k] };
        const double state[4] { bank.z1[0][k], bank.z1[1][k], bank.z2[0][k], bank.z2[1][k] };
        std::memcpy (h.now, now, sizeof now);
        std::memcpy (h.state, state, sizeof state);
    }
    const double rest[5] { 1, 0, 0, 0, 0 };
    const double zero[4] {};
    renew (bank);
    std::uint32_t slot = 0;
    for (std::size_t i = 0; i < sectionCount; ++i)
    {
        auto& h = held[i];
        const auto& c = sections[i];
        const double to[5] { c.b0, c.b1, c.b2, c.a1, c.a2 };
        if (fresh)
            std::memcpy (h.now, to, sizeof to);
        const bool rests = std::memcmp (h.now, rest, sizeof rest) == 0 && std::memcmp (to, rest, sizeof rest) == 0
                           && std::memcmp (h.state, zero, sizeof zero) == 0;
        if (rests)
        {
            if (i == 0)
                ++slot; // the leading identity slot, at rest as renew left it
            continue;
        }
        bank.sections[slot] = static_cast<std::int8_t> (i);
        bank.b0[slot] = h.now[0], bank.b1[slot] = h.now[1], bank.b2[slot] = h.now[2], bank.a1[slot] = h.now[3],
        bank.a2[slot] = h.now[4];
        bank.tb0[slot] = to[0], bank.tb1[slot] = to[1], bank.tb2[slot] = to[2], bank.ta1[slot] = to[3], bank.ta2[slot] = to[4];
        bank.z1[0][slot] = h.state[0], bank.z1[1][slot] = h.state[1];
        bank.z2[0][slot] = h.state[2], bank.z2[1][slot] = h.state[3];
        ++slot;
    }
    bank.slotCount = slot;
    bank.glideRemaining = fresh ? 0 : crossfadeLength;
}

namespace
{
template <int W>
using LaneTypes = NativeVectorLanes<W>;

// A vector's inputs in one tick: the last lane of the vector before (for the first vector, the
// channel's input, which sits in its last lane), then its own lanes but the last.
__attribute__ ((always_inline)) inline void shiftIn (LaneTypes<2>::Vec& x, const LaneTypes<2>::Vec& before,
                                                     const LaneTypes<2>::Vec& own)
{
    x = __builtin_shufflevector (before, own, 1, 2);
}

__attribute__ ((always_inline)) inline void shiftIn (LaneTypes<4>::Vec& x, const LaneTypes<4>::Vec& before,
                                                     const LaneTypes<4>::Vec& own)
{
    x = __builtin_shufflevector (before, own, 3, 4, 5, 6);
}

__attribute__ ((always_inline)) inline void shiftIn (LaneTypes<8>::Vec& x, const LaneTypes<8>::Vec& before,
                                                     const LaneTypes<8>::Vec& own)
{
    x = __builtin_shufflevector (before, own, 7, 8, 9, 10, 11, 12, 13, 14);
}

// Whether a lane is above limit; each built for the instructions its width needs (inline, not
// always_inline, so that only a build's frame loop, made for those instructions, takes it in).
inline bool anyAbove (const LaneTypes<2>::Vec& v, double limit)
{
    return _mm_movemask_pd (_mm_cmpgt_pd ((__m128d) v, _mm_set1_pd (limit))) != 0;
}

__attribute__ ((target ("avx"))) inline bool anyAbove (const LaneTypes<4>::Vec& v, double limit)
{
    return _mm256_movemask_pd (_mm256_cmp_pd ((__m256d) v, _mm256_set1_pd (limit), _CMP_GT_OQ)) != 0;
}

__attribute__ ((target ("avx512f"))) inline bool anyAbove (const LaneTypes<8>::Vec& v, double limit)
{
    return _mm512_cmp_pd_mask ((__m512d) v, _mm512_set1_pd (limit), _CMP_GT_OQ) != 0;
}

// The marks a guessed run leaves (8 lanes, where the instructions for them exist): the largest
// output magnitude, and the smallest state magnitude that is not 0, since only 0 < |s| < 1e-30
// would have been flushed. fixupimm's table 0x11111511 makes +-0 +inf and leaves every other
// value; range (0xa |min|, 0xb |max|) compares exactly and keeps an infinity once it holds one,
// and a NaN only ever follows an infinity.
__attribute__ ((target ("avx512f,avx512dq"))) inline void markOutput (LaneTypes<8>::Vec& peak, const LaneTypes<8>::Vec& y)
{
    peak = (LaneTypes<8>::Vec) _mm512_range_pd ((__m512d) peak, (__m512d) y, 0xb);
}

__attribute__ ((target ("avx512f,avx512dq"))) inline void markStates (LaneTypes<8>::Vec& low, const LaneTypes<8>::Vec& s1,
                                                                      const LaneTypes<8>::Vec& s2)
{
    const __m512i zeroIsInfinite = _mm512_set1_epi64 (0x11111511);
    const __m512d a = _mm512_fixupimm_pd ((__m512d) s1, (__m512d) s1, zeroIsInfinite, 0);
    const __m512d b = _mm512_fixupimm_pd ((__m512d) s2, (__m512d) s2, zeroIsInfinite, 0);
    low = (LaneTypes<8>::Vec) _mm512_mask_min_pd ((__m512d) low, 0xff, (__m512d) low, _mm512_range_pd (a, b, 0xa));
}

// Whether a guard would have acted: an output above 1e12 (or not a number), or a state below 1e-30.
__attribute__ ((target ("avx512f"))) inline bool guardWouldAct (const LaneTypes<8>::Vec& peak, const LaneTypes<8>::Vec& low)
{
    return (_mm512_cmp_pd_mask ((__m512d) peak, _mm512_set1_pd (g_runaway), _CMP_NLE_UQ)
            | _mm512_cmp_pd_mask ((__m512d) low, _mm512_set1_pd (g_denormal), _CMP_NGE_UQ))
           != 0;
}

// One glide step of a coefficient, the product rounded before the sum: the first engine's glide was
// never fused, not even in its fused frame loop.
template <typename V>
__attribute__ ((always_inline)) inline void glideTowards (V& c, const V& target, const V& step)
{
#if defined(__clang__)
#pragma clang fp contract(off)
    c += (target - c) * step;
#else
    V move = (target - c) * step;
    asm ("" : "+v"(move)); // kept apart from the sum, so never fused with it
    c += move;
#endif
}

// How the lanes of a run of ticks stand: each holds a frame of the block, the active bank's all
// glide or none does (and so the previous bank's); or lane by lane, where some lanes are outside
// the block or a glide's last step is among them.
enum Mode
{
    steady = 0,
    activeGlides = 1,
    previousGlides = 2,
    bothGlide = 3,
    edges = 4,
};
} // namespace

// What the ticks of one segment share: the banks, how many frames each runs, the glide and
// crossfade left at its start, the lanes and how far the output trails the input; and the piece
// under way (its first tick, the frame at scratch index 0, the frame whose glide step comes first).
struct EqEngine::Segment
{
    std::array<Bank*, 2> banks {}; // the active bank and the one it fades from
    int offset = 0, frames = 0, fading = 0;
    int lanes = 2, vectors = 1, delay = 1;
    std::array<std::uint32_t, 2> glide {};
    std::uint32_t crossfade = 0;
    int t0 = 0, base = 0, stepBase = 0;

    int limit (int bank) const { return bank == 0 ? frames : fading; }
};

// The frame loop on vectors of W doubles. Slot k of a bank runs k frames behind slot 0 (a tick
// moves every slot on by one frame), so the slots of one tick do not wait for each other and a
// vector holds W of them, left and right apart; every value still sees the same operations in the
// same order as when each frame ran through every section before the next frame began.
template <int W>
struct EqEngine::Lanes
{
    using Vec = typename LaneTypes<W>::Vec;
    using Mask = typename LaneTypes<W>::Mask;
    using Floats = typename LaneTypes<W>::Floats;
    using Bits = typename LaneTypes<W>::Bits;

    template <typename V, typename T>
    __attribute__ ((always_inline)) static void load (V& v, const T* from)
    {
        std::memcpy (&v, from, sizeof v);
    }

    template <typename V, typename T>
    __attribute__ ((always_inline)) static void store (T* to, const V& v)
    {
        std::memcpy (to, &v, sizeof v);
    }

    __attribute__ ((always_inline)) static void magnitudeOf (Vec& m, const Vec& v)
    {
        m = (Vec) ((Mask) v & (Mask {} + 0x7fffffffffffffffL));
    }

    // Ticks t0..t1 - 1 of the piece for Banks banks of N vectors a channel, their state held in
    // registers while they run. Guessed: without the guards, marking only whether one would have
    // acted (the piece then runs again from where it began, guarded).
    template <int N, int Banks, int M, bool Guessed>
    __attribute__ ((always_inline)) static void run (EqEngine& eq, const Segment& s, int t0, int t1)
    {
        static_assert (! Guessed || W == 8);
        Vec z1[Banks][2][N], z2[Banks][2][N], w[Banks][2][N];
        Vec peak[Banks][2] {}, low[Banks][2];
        Vec held[Banks][5][N] {}; // the coefficients of a gliding bank, held while the run lasts
        const auto gliding = [&] (int b) {
            return M == edges ? s.glide[static_cast<std::size_t> (b)] > 0 : ((M >> b) & 1) != 0;
        };
#pragma GCC unroll 2
        for (int b = 0; b < Banks; ++b)
            if (gliding (b))
#pragma GCC unroll 5
                for (int q = 0; q < 5; ++q)
#pragma GCC unroll 16
                    for (int j = 0; j < N; ++j)
                        load (held[b][q][j], coefficients (*s.banks[static_cast<std::size_t> (b)], q) + j * W);
        for (auto& l : low)
            for (auto& v : l)
                v = Vec {} + std::numeric_limits<double>::infinity();
#pragma GCC unroll 2
        for (int b = 0; b < Banks; ++b)
#pragma GCC unroll 2
            for (int c = 0; c < 2; ++c)
#pragma GCC unroll 16
                for (int j = 0; j < N; ++j)
                {
                    const Bank& bank = *s.banks[static_cast<std::size_t> (b)];
                    load (z1[b][c][j], &bank.z1[static_cast<std::size_t> (c)][static_cast<std::size_t> (j * W)]);
                    load (z2[b][c][j], &bank.z2[static_cast<std::size_t> (c)][static_cast<std::size_t> (j * W)]);
                    load (w[b][c][j], &bank.wave[static_cast<std::size_t> (c)][static_cast<std::size_t> (j * W)]);
                }
        Vec lane;
        for (int i = 0; i < W; ++i)
            lane[i] = i;
        const Vec tiny = Vec {} + g_denormal;
        // Lane masks are only ever single comparisons that select: built from several, or used as
        // data, they go lane by lane. A lane's frame is in 0..n - 1 where it lies within n / 2 of
        // (n - 1) / 2; it glides where it lies so within 0..min (n, the glide's last step) - 1.
        Vec centre[Banks], half[Banks], glideCentre[Banks], glideHalf[Banks], settles[Banks];
#pragma GCC unroll 2
        for (int b = 0; b < Banks; ++b)
        {
            const double n = s.limit (b);
            const std::uint32_t g = s.glide[static_cast<std::size_t> (b)];
            const double last = static_cast<double> (g) - 1, moving = std::min (n, last);
            centre[b] = Vec {} + (n - 1) / 2;
            half[b] = Vec {} + n / 2;
            glideCentre[b] = Vec {} + (moving - 1) / 2;
            glideHalf[b] = Vec {} + (moving > 0 ? moving / 2 : 0.0);
            settles[b] = Vec {} + (g > 0 && last < n ? last : std::numeric_limits<double>::quiet_NaN()); // NaN: no lane
        }
        for (int t = t0; t < t1; ++t)
        {
            // The input of frame t in the last lane (where slot 0 takes it; past the segment's
            // frames slot 0's lanes are outside the block, so whatever they take waits).
            Vec in[2];
            load (in[0], &eq.dry[0][static_cast<std::size_t> (t - s.base - (W - 1))]);
            load (in[1], &eq.dry[1][static_cast<std::size_t> (t - s.base - (W - 1))]);
            Vec runaway {};
#pragma GCC unroll 2
            for (int b = 0; b < Banks; ++b)
            {
                Bank& bank = *s.banks[static_cast<std::size_t> (b)];
                const bool glides = gliding (b);
#pragma GCC unroll 16
                for (int j = N - 1; j >= 0; --j)
                {
                    // A vector whose lanes all hold frames outside the block waits.
                    if (M == edges && (t - j * W < 0 || t - j * W - (W - 1) >= s.limit (b)))
                        continue;
                    const auto k = static_cast<std::size_t> (j * W);
                    Vec b0, b1, b2, a1, a2;
                    if (glides)
                    {
                        b0 = held[b][0][j], b1 = held[b][1][j], b2 = held[b][2][j], a1 = held[b][3][j], a2 = held[b][4][j];
                    }
                    else
                    {
                        load (b0, &bank.b0[k]);
                        load (b1, &bank.b1[k]);
                        load (b2, &bank.b2[k]);
                        load (a1, &bank.a1[k]);
                        load (a2, &bank.a2[k]);
                    }
                    // the frame of each lane (lanes hold frames t - jW, t - jW - 1, ...)
                    const Vec frame = (Vec {} + static_cast<double> (t - j * W)) - lane;
                    Vec off, glideOff;
                    magnitudeOf (off, frame - centre[b]);
                    magnitudeOf (glideOff, frame - glideCentre[b]);
                    if (glides)
                    {
                        Vec step;
                        load (step, &eq.glideSteps[static_cast<std::size_t> (b)][static_cast<std::size_t> (s.stepBase - (t - j * W))]);
                        if constexpr (M == edges)
                        {
                            const Vec& h = glideHalf[b];
                            const Vec& at = settles[b];
                            glideLanes (b0, &bank.tb0[k], step, glideOff, h, frame, at);
                            glideLanes (b1, &bank.tb1[k], step, glideOff, h, frame, at);
                            glideLanes (b2, &bank.tb2[k], step, glideOff, h, frame, at);
                            glideLanes (a1, &bank.ta1[k], step, glideOff, h, frame, at);
                            glideLanes (a2, &bank.ta2[k], step, glideOff, h, frame, at);
                        }
                        else
                        {
                            glideAll (b0, &bank.tb0[k], step);
                            glideAll (b1, &bank.tb1[k], step);
                            glideAll (b2, &bank.tb2[k], step);
                            glideAll (a1, &bank.ta1[k], step);
                            glideAll (a2, &bank.ta2[k], step);
                        }
                        held[b][0][j] = b0, held[b][1][j] = b1, held[b][2][j] = b2, held[b][3][j] = a1, held[b][4][j] = a2;
                    }
#pragma GCC unroll 2
                    for (int c = 0; c < 2; ++c)
                    {
                        const Vec& before = j == 0 ? in[c] : w[b][c][j > 0 ? j - 1 : 0];
                        Vec x;
                        shiftIn (x, before, w[b][c][j]);
                        // Transposed direct form II. Only the output can run away: the input and
                        // state are finite and the coefficients bounded, so the new state is
                        // finite whenever the output is.
                        const Vec y = b0 * x + z1[b][c][j];
                        const Vec s1 = b1 * x - a1 * y + z2[b][c][j];
                        const Vec s2 = b2 * x - a2 * y;
                        if constexpr (Guessed)
                        {
                            if constexpr (M == edges)
                            {
                                z1[b][c][j] = off < half[b] ? s1 : z1[b][c][j];
                                z2[b][c][j] = off < half[b] ? s2 : z2[b][c][j];
                                w[b][c][j] = off < half[b] ? y : Vec {};
                            }
                            else
                            {
                                z1[b][c][j] = s1;
                                z2[b][c][j] = s2;
                                w[b][c][j] = y;
                            }
                            // (a state a lane kept was marked or guarded when it was made)
                            markOutput (peak[b][c], w[b][c][j]);
                            markStates (low[b][c], z1[b][c][j], z2[b][c][j]);
                            continue;
                        }
                        Vec m1, m2, ay;
                        magnitudeOf (m1, s1);
                        magnitudeOf (m2, s2);
                        magnitudeOf (ay, y);
                        const Vec n1 = m1 >= tiny ? s1 : Vec {};
                        const Vec n2 = m2 >= tiny ? s2 : Vec {};
                        if constexpr (M == edges)
                        {
                            z1[b][c][j] = off < half[b] ? n1 : z1[b][c][j];
                            z2[b][c][j] = off < half[b] ? n2 : z2[b][c][j];
                            w[b][c][j] = off < half[b] ? y : Vec {};
                            ay = off < half[b] ? ay : Vec {};
                        }
                        else
                        {
                            z1[b][c][j] = n1;
                            z2[b][c][j] = n2;
                            w[b][c][j] = y;
                        }
                        runaway = ay > runaway ? ay : runaway;
                    }
                }
            }
            if (! Guessed && anyAbove (runaway, g_runaway)) [[unlikely]]
            {
                // Outputs that ran away: 0, their lane's state cleared, a fault each.
#pragma GCC unroll 2
                for (int b = 0; b < Banks; ++b)
#pragma GCC unroll 2
                    for (int c = 0; c < 2; ++c)
#pragma GCC unroll 16
                        for (int j = 0; j < N; ++j)
                        {
                            Vec m;
                            magnitudeOf (m, w[b][c][j]);
                            for (int i = 0; i < W; ++i)
                                eq.faultCount += m[i] > g_runaway;
                            z1[b][c][j] = m > g_runaway ? Vec {} : z1[b][c][j];
                            z2[b][c][j] = m > g_runaway ? Vec {} : z2[b][c][j];
                            w[b][c][j] = m > g_runaway ? Vec {} : w[b][c][j];
                        }
            }
            const int f = t - s.delay; // the frame leaving the last slot
#pragma GCC unroll 2
            for (int b = 0; b < Banks; ++b)
                if (M != edges || (f >= 0 && f < s.limit (b)))
                    for (int c = 0; c < 2; ++c)
                        eq.filtered[static_cast<std::size_t> (b)][static_cast<std::size_t> (c)]
                                   [static_cast<std::size_t> (t - s.t0)] = w[b][c][N - 1][W - 1];
        }
#pragma GCC unroll 2
        for (int b = 0; b < Banks; ++b)
#pragma GCC unroll 2
            for (int c = 0; c < 2; ++c)
#pragma GCC unroll 16
                for (int j = 0; j < N; ++j)
                {
                    Bank& bank = *s.banks[static_cast<std::size_t> (b)];
                    store (&bank.z1[static_cast<std::size_t> (c)][static_cast<std::size_t> (j * W)], z1[b][c][j]);
                    store (&bank.z2[static_cast<std::size_t> (c)][static_cast<std::size_t> (j * W)], z2[b][c][j]);
                    store (&bank.wave[static_cast<std::size_t> (c)][static_cast<std::size_t> (j * W)], w[b][c][j]);
                }
#pragma GCC unroll 2
        for (int b = 0; b < Banks; ++b)
            if (gliding (b))
#pragma GCC unroll 5
                for (int q = 0; q < 5; ++q)
#pragma GCC unroll 16
                    for (int j = 0; j < N; ++j)
                        store (coefficients (*s.banks[static_cast<std::size_t> (b)], q) + j * W, held[b][q][j]);
        if constexpr (Guessed)
        {
            bool acted = false;
            for (int b = 0; b < Banks; ++b)
                for (int c = 0; c < 2; ++c)
                    acted |= guardWouldAct (peak[b][c], low[b][c]);
            eq.guessMissed |= acted;
        }
    }

    __attribute__ ((always_inline)) static void glideAll (Vec& c, const double* target, const Vec& step)
    {
        Vec t;
        load (t, target);
        glideTowards (c, t, step);
    }

    // Lanes before the glide's last step glide, the one at it takes the targets, the rest stay.
    __attribute__ ((always_inline)) static void glideLanes (Vec& c, const double* target, const Vec& step, const Vec& off,
                                                            const Vec& half, const Vec& frame, const Vec& settles)
    {
        Vec t, moved = c;
        load (t, target);
        glideTowards (moved, t, step);
        c = frame == settles ? t : c;
        c = off < half ? moved : c;
    }

    // The current coefficients of a bank, row q.
    __attribute__ ((always_inline)) static double* coefficients (Bank& bank, int q)
    {
        switch (q)
        {
            case 0: return bank.b0.data();
            case 1: return bank.b1.data();
            case 2: return bank.b2.data();
            case 3: return bank.a1.data();
            default: return bank.a2.data();
        }
    }

    // Frames from..to - 1 of the segment into the piece's input: non-finite samples are 0 (each a
    // fault); the input meters take the peaks.
    __attribute__ ((always_inline)) static void take (EqEngine& eq, const Segment& s, int from, int to)
    {
        const Bits magnitudeBits = Bits {} + 0x7fffffff;
        const Floats largest = Floats {} + std::numeric_limits<float>::max();
        for (int c = 0; c < 2; ++c)
        {
            const float* in = eq.inputs[static_cast<std::size_t> (c)].data() + s.offset;
            double* dry = eq.dry[static_cast<std::size_t> (c)].data();
            Floats peak {}, bad {};
            for (int f = from; f < to; f += W)
            {
                Floats v {};
                if (to - f >= W)
                    load (v, in + f);
                else
                    std::memcpy (&v, in + f, static_cast<std::size_t> (to - f) * sizeof (float));
                const Floats m = (Floats) ((Bits) v & magnitudeBits);
                bad += m <= largest ? Floats {} : Floats {} + 1;
                v = m <= largest ? v : Floats {};
                const Floats level = m <= largest ? m : Floats {};
                peak = peak < level ? level : peak;
                store (dry + (f - s.base), __builtin_convertvector (v, Vec));
            }
            for (int i = 0; i < W; ++i)
            {
                eq.faultCount += static_cast<std::uint32_t> (bad[i]);
                eq.meterPeaks[static_cast<std::size_t> (c)] = std::max (eq.meterPeaks[static_cast<std::size_t> (c)], peak[i]);
            }
        }
    }

    // The glide steps of the piece's frames for bank b, newest first: 1 / (frames left in the
    // glide) for every frame before its last step.
    __attribute__ ((always_inline)) static void steps (EqEngine& eq, const Segment& s, int b, int t1)
    {
        const std::uint32_t g = s.glide[static_cast<std::size_t> (b)];
        const int from = std::max (s.base, 0);
        const int to = static_cast<int> (std::min<std::int64_t> ({ t1, static_cast<std::int64_t> (g) - 1, s.limit (b) }));
        double* steps = eq.glideSteps[static_cast<std::size_t> (b)].data() + s.stepBase;
        Vec lane;
        for (int i = 0; i < W; ++i)
            lane[i] = i;
        for (int f = to - 1; f >= from; f -= W)
        {
            // lane i holds frame f - i
            const Vec left = (Vec {} + static_cast<double> (g - static_cast<std::uint32_t> (f))) + lane;
            store (steps - f, 1.0 / left);
        }
    }

    // Frames from..to - 1 of the segment out of the piece: the dry and filtered signal mixed, the
    // crossfade weighed in, runaway output 0 and a fault; the output meters take the peaks.
    __attribute__ ((always_inline)) static void mix (EqEngine& eq, const Segment& s, int from, int to)
    {
        const int n = to - from;
        const auto at = [&] (int f) { return static_cast<std::size_t> (f - s.base); };
        bool mixGliding = eq.mixGlideRemaining > 0;
        if (mixGliding)
        {
            for (int f = from; f < to; ++f)
            {
                if (const auto m = eq.mixGlideRemaining; m > 0)
                {
                    // At its target a value stays (it would add 0): no division to wait for.
                    if (eq.wet != eq.wetTarget)
                        eq.wet += (eq.wetTarget - eq.wet) / m;
                    if (eq.gain != eq.gainTarget)
                        eq.gain += (eq.gainTarget - eq.gain) / m;
                    eq.mixGlideRemaining = m - 1;
                }
                eq.wetSteps[at (f)] = eq.wet;
                eq.gainSteps[at (f)] = eq.gain;
            }
        }
        const Vec len = Vec {} + static_cast<double> (eq.crossfadeLength);
        const Vec remaining = Vec {} + static_cast<double> (s.crossfade);
        const Vec limit = Vec {} + g_runaway;
        Vec lane;
        for (int i = 0; i < W; ++i)
            lane[i] = i;
        const Vec end = Vec {} + static_cast<double> (to), fadeEnd = Vec {} + static_cast<double> (s.fading);
        Floats peak[2] {};
        Vec bad {};
        for (int f = from; f < to; f += W)
        {
            const auto i = at (f);
            const Vec frame = (Vec {} + static_cast<double> (f)) + lane;
            const bool tail = to - f < W; // lanes past the range mix zeros
            Vec wet = Vec {} + eq.wet, gain = Vec {} + eq.gain;
            if (mixGliding)
            {
                load (wet, &eq.wetSteps[i]);
                load (gain, &eq.gainSteps[i]);
            }
            const bool fading = f < s.fading;
            Vec a {};
            if (fading)
                a = 1.0 - (remaining - frame) / len;
            for (int c = 0; c < 2; ++c)
            {
                Vec x, y;
                load (x, &eq.dry[static_cast<std::size_t> (c)][i]);
                load (y, &eq.filtered[0][static_cast<std::size_t> (c)][i]);
                if (tail)
                {
                    x = frame < end ? x : Vec {};
                    y = frame < end ? y : Vec {};
                }
                if (fading)
                {
                    Vec previous;
                    load (previous, &eq.filtered[1][static_cast<std::size_t> (c)][i]);
                    if (tail)
                        previous = frame < end ? previous : Vec {};
                    const Vec both = y * a + previous * (1.0 - a);
                    y = frame < fadeEnd ? both : y;
                }
                const Vec out = (1.0 - wet) * x + y * gain * wet;
                Vec m;
                magnitudeOf (m, out);
                bad += m <= limit ? Vec {} : Vec {} + 1;
                const Vec value = m <= limit ? out : Vec {};
                const Floats samples = __builtin_convertvector (value, Floats);
                float* o = eq.outputs[static_cast<std::size_t> (c)].data() + s.offset + f;
                if (to - f >= W)
                    store (o, samples);
                else
                    std::memcpy (o, &samples, static_cast<std::size_t> (to - f) * sizeof (float));
                const Floats level = (Floats) ((Bits) samples & (Bits {} + 0x7fffffff));
                peak[c] = peak[c] < level ? level : peak[c];
            }
        }
        for (int i = 0; i < W; ++i)
        {
            eq.faultCount += static_cast<std::uint32_t> (bad[i]);
            for (int c = 0; c < 2; ++c)
                eq.meterPeaks[static_cast<std::size_t> (c) + 2]
                    = std::max (eq.meterPeaks[static_cast<std::size_t> (c) + 2], peak[c][i]);
        }
        eq.crossfadeRemaining -= static_cast<std::uint32_t> (std::clamp (s.fading - from, 0, n));
    }
};

namespace
{
// The power of two at or above n: the 4- and 2-lane builds have register loops for those vector
// counts only (the slots past a bank's rest, identity at rest, pass every value through).
int roundedUp (int n)
{
    int p = 1;
    while (p < n)
        p *= 2;
    return p;
}
} // namespace

// Each build: the shapes it has register loops for, and those loops, the input, glide steps and
// mix built for its instructions (not an ifunc: its resolver would run before a sanitizer's
// runtime is up).
#define TOVEL_EQ_BUILD(Name, Target, Width, CanGuess)                                                              \
    struct EqEngine::Name                                                                                          \
    {                                                                                                              \
        static constexpr int width = Width;                                                                        \
        static constexpr bool Guesses = CanGuess; /* has the guessed 8-lane loops */                              \
        template <int V, int N, int Banks, int M, bool Guessed = false>                                            \
        __attribute__ ((target (Target), noinline, flatten)) static void run (EqEngine& eq, const Segment& s, int t0, int t1) \
        {                                                                                                          \
            Lanes<V>::template run<N, Banks, M, Guessed> (eq, s, t0, t1);                                          \
        }                                                                                                          \
        __attribute__ ((target (Target), noinline, flatten)) static void take (EqEngine& eq, const Segment& s, int from, int to) \
        {                                                                                                          \
            Lanes<Width>::take (eq, s, from, to);                                                                  \
        }                                                                                                          \
        __attribute__ ((target (Target), noinline, flatten)) static void steps (EqEngine& eq, const Segment& s, int b, int t1) \
        {                                                                                                          \
            Lanes<Width>::steps (eq, s, b, t1);                                                                    \
        }                                                                                                          \
        __attribute__ ((target (Target), noinline, flatten)) static void mix (EqEngine& eq, const Segment& s, int from, int to) \
        {                                                                                                          \
            Lanes<Width>::mix (eq, s, from, to);                                                                   \
        }                                                                                                          \
        template <int V, int N>                                                                                    \
        static void ticksOf (EqEngine& eq, const Segment& s, int t0, int t1, int banks, int mode, bool guessed)   \
        {                                                                                                          \
            if constexpr (Guesses && V == 8)                                                                       \
                if (guessed)                                                                                       \
                {                                                                                                  \
                    guessedTicks<N> (eq, s, t0, t1, banks, mode);                                                  \
                    return;                                                                                        \
                }                                                                                                  \
            if (banks == 2)                                                                                        \
                switch (mode)                                                                                      \
                {                                                                                                  \
                    case steady: run<V, N, 2, steady> (eq, s, t0, t1); break;                                      \
                    case activeGlides: run<V, N, 2, activeGlides> (eq, s, t0, t1); break;                          \
                    case previousGlides: run<V, N, 2, previousGlides> (eq, s, t0, t1); break;                      \
                    case bothGlide: run<V, N, 2, bothGlide> (eq, s, t0, t1); break;                                \
                    default: run<V, N, 2, edges> (eq, s, t0, t1); break;                                           \
                }                                                                                                  \
            else if (mode == steady)                                                                               \
                run<V, N, 1, steady> (eq, s, t0, t1);                                                              \
            else if (mode == activeGlides)                                                                         \
                run<V, N, 1, activeGlides> (eq, s, t0, t1);                                                        \
            else                                                                                                   \
                run<V, N, 1, edges> (eq, s, t0, t1);                                                               \
        }                                                                                                          \
        template <int N>                                                                                           \
        static void guessedTicks (EqEngine& eq, const Segment& s, int t0, int t1, int banks, int mode)            \
        {                                                                                                          \
            if (banks == 2)                                                                                        \
                switch (mode)                                                                                      \
                {                                                                                                  \
                    case steady: run<8, N, 2, steady, true> (eq, s, t0, t1); break;                                \
                    case activeGlides: run<8, N, 2, activeGlides, true> (eq, s, t0, t1); break;                    \
                    case previousGlides: run<8, N, 2, previousGlides, true> (eq, s, t0, t1); break;                \
                    case bothGlide: run<8, N, 2, bothGlide, true> (eq, s, t0, t1); break;                          \
                    default: run<8, N, 2, edges, true> (eq, s, t0, t1); break;                                     \
                }                                                                                                  \
            else if (mode == steady)                                                                               \
                run<8, N, 1, steady, true> (eq, s, t0, t1);                                                        \
            else if (mode == activeGlides)                                                                         \
                run<8, N, 1, activeGlides, true> (eq, s, t0, t1);                                                  \
            else                                                                                                   \
                run<8, N, 1, edges, true> (eq, s, t0, t1);                                                         \
        }                                                                                                          \
        static void shape (int slots, int& lanes, int& vectors);                                                   \
        static void ticks (EqEngine& eq, const Segment& s, int t0, int t1, int banks, int mode, bool guessed);     \
    };

TOVEL_EQ_BUILD (Fused8, "avx512f,avx512dq,fma", 8, true)
TOVEL_EQ_BUILD (Fused4, "avx,fma", 4, false)
TOVEL_EQ_BUILD (Plain, "sse2", 2, false)
#undef TOVEL_EQ_BUILD

// A small bank takes narrower vectors, so that fewer ticks fill and empty the slots.
void EqEngine::Fused8::shape (int slots, int& lanes, int& vectors)
{
    lanes = slots <= 2 ? 2 : (slots <= 4 ? 4 : 8);
    vectors = (slots + lanes - 1) / lanes;
}

void EqEngine::Fused4::shape (int slots, int& lanes, int& vectors)
{
    lanes = slots <= 2 ? 2 : 4;
    vectors = roundedUp ((slots + lanes - 1) / lanes);
}

void EqEngine::Plain::shape (int slots, int& lanes, int& vectors)
{
    lanes = 2;
    vectors = roundedUp ((slots + 1) / 2);
}

void EqEngine::Fused8::ticks (EqEngine& eq, const Segment& s, int t0, int t1, int banks, int mode, bool guessed)
{
    switch (s.lanes * 8 + s.vectors)
    {
        case 2 * 8 + 1: ticksOf<2, 1> (eq, s, t0, t1, banks, mode, guessed); break;
        case 4 * 8 + 1: ticksOf<4, 1> (eq, s, t0, t1, banks, mode, guessed); break;
        case 8 * 8 + 1: ticksOf<8, 1> (eq, s, t0, t1, banks, mode, guessed); break;
        case 8 * 8 + 2: ticksOf<8, 2> (eq, s, t0, t1, banks, mode, guessed); break;
        case 8 * 8 + 3: ticksOf<8, 3> (eq, s, t0, t1, banks, mode, guessed); break;
        default: ticksOf<8, 4> (eq, s, t0, t1, banks, mode, guessed); break;
    }
}

void EqEngine::Fused4::ticks (EqEngine& eq, const Segment& s, int t0, int t1, int banks, int mode, bool guessed)
{
    switch (s.lanes * 16 + s.vectors)
    {
        case 2 * 16 + 1: ticksOf<2, 1> (eq, s, t0, t1, banks, mode, guessed); break;
        case 4 * 16 + 1: ticksOf<4, 1> (eq, s, t0, t1, banks, mode, guessed); break;
        case 4 * 16 + 2: ticksOf<4, 2> (eq, s, t0, t1, banks, mode, guessed); break;
        case 4 * 16 + 4: ticksOf<4, 4> (eq, s, t0, t1, banks, mode, guessed); break;
        default: ticksOf<4, 8> (eq, s, t0, t1, banks, mode, guessed); break;
    }
}

void EqEngine::Plain::ticks (EqEngine& eq, const Segment& s, int t0, int t1, int banks, int mode, bool guessed)
{
    switch (s.vectors)
    {
        case 1: ticksOf<2, 1> (eq, s, t0, t1, banks, mode, guessed); break;
        case 2: ticksOf<2, 2> (eq, s, t0, t1, banks, mode, guessed); break;
        case 4: ticksOf<2, 4> (eq, s, t0, t1, banks, mode, guessed); break;
        case 8: ticksOf<2, 8> (eq, s, t0, t1, banks, mode, guessed); break;
        default: ticksOf<2, 16> (eq, s, t0, t1, banks, mode, guessed); break;
    }
}

// Frames until the end of a crossfade, then a commit waiting for it, then the rest; each run of
// them a segment, in pieces.
template <typename Build>
struct EqEngine::Driver
{
    static void filter (EqEngine& eq, int frames)
    {
        int done = 0;
        while (done < frames)
        {
            if (eq.commitDeferred && eq.crossfadeRemaining == 0)
                eq.commit (false);
            int end = frames;
            if (eq.commitDeferred)
                end = static_cast<int> (std::min<std::int64_t> (frames, done + static_cast<std::int64_t> (eq.crossfadeRemaining)));
            segment (eq, done, end - done);
            done = end;
        }
    }

    // Frames with one bank (and the one it fades from) set: both banks tick side by side.
    static void segment (EqEngine& eq, int offset, int frames)
    {
        Segment s {};
        s.banks = { &eq.banks[static_cast<std::size_t> (eq.activeBank)], &eq.banks[static_cast<std::size_t> (1 - eq.activeBank)] };
        s.offset = offset;
        s.frames = frames;
        s.fading = static_cast<int> (std::min<std::uint32_t> (eq.crossfadeRemaining, static_cast<std::uint32_t> (frames)));
        const std::uint32_t slots = std::max (s.banks[0]->slotCount, s.fading > 0 ? s.banks[1]->slotCount : 0u);
        Build::shape (static_cast<int> (slots), s.lanes, s.vectors);
        s.delay = s.lanes * s.vectors - 1;
        s.glide = { s.banks[0]->glideRemaining, s.fading > 0 ? s.banks[1]->glideRemaining : 0 };
        s.crossfade = eq.crossfadeRemaining;
        const int end = frames + s.delay;
        for (int t0 = 0; t0 < end; t0 += pieceTicks)
        {
            const int t1 = std::min (t0 + pieceTicks, end);
            if (t0 > 0) // the frames still in the slots come along
                for (auto& d : eq.dry)
                    std::memcpy (d.data(), d.data() + pieceTicks, static_cast<std::size_t> (s.delay) * sizeof (double));
            s.t0 = t0;
            s.base = t0 - s.delay;
            s.stepBase = t1 - 1;
            if (const int to = std::min (t1, frames); to > t0)
                Build::take (eq, s, t0, to);
            for (int b = 0; b < 2; ++b)
                if (s.glide[static_cast<std::size_t> (b)] > 0)
                    Build::steps (eq, s, b, t1);
            if (Build::Guesses && s.lanes == 8 && eq.guessesHeld == 0)
            {
                // Guessed (no guard acts, so nothing is counted), from a copy of what the piece
                // changes; where a guard would have acted the piece runs again from the copy,
                // guarded, and the next few run guarded too.
                Held held;
                held.from (s);
                eq.guessMissed = false;
                ticks (eq, s, t0, t1, true);
                if (eq.guessMissed)
                {
                    held.to (s);
                    ticks (eq, s, t0, t1, false);
                    eq.guessesHeld = guessedPiecesHeld;
                }
            }
            else
            {
                ticks (eq, s, t0, t1, false);
                eq.guessesHeld -= eq.guessesHeld > 0;
            }
            if (const int from = std::max (t0 - s.delay, 0), to = std::min (t1 - s.delay, frames); to > from)
                Build::mix (eq, s, from, to);
        }
        s.banks[0]->glideRemaining = s.glide[0] > static_cast<std::uint32_t> (frames) ? s.glide[0] - static_cast<std::uint32_t> (frames) : 0;
        if (s.fading > 0)
            s.banks[1]->glideRemaining =
                s.glide[1] > static_cast<std::uint32_t> (s.fading) ? s.glide[1] - static_cast<std::uint32_t> (s.fading) : 0;
    }

    static void ticks (EqEngine& eq, const Segment& s, int t0, int t1, bool guessed)
    {
        for (int t = t0; t < t1;)
        {
            const int next = nextChange (s, t, t1);
            int banks = 1, mode = steady;
            classify (s, t, banks, mode);
            Build::ticks (eq, s, t, next, banks, mode, guessed);
            t = next;
        }
    }

    // What the ticks of a piece change in the banks: state, slot outputs, and the coefficients of
    // a gliding bank.
    struct Held
    {
        std::array<std::array<Row, 6>, 2> state;
        std::array<std::array<Row, 5>, 2> coefficients;

        void from (const Segment& s)
        {
            for (std::size_t b = 0; b < (s.fading > 0 ? 2u : 1u); ++b)
            {
                const Bank& bank = *s.banks[b];
                state[b] = { bank.z1[0], bank.z1[1], bank.z2[0], bank.z2[1], bank.wave[0], bank.wave[1] };
                if (s.glide[b] > 0)
                    coefficients[b] = { bank.b0, bank.b1, bank.b2, bank.a1, bank.a2 };
            }
        }

        void to (const Segment& s) const
        {
            for (std::size_t b = 0; b < (s.fading > 0 ? 2u : 1u); ++b)
            {
                Bank& bank = *s.banks[b];
                bank.z1 = { state[b][0], state[b][1] };
                bank.z2 = { state[b][2], state[b][3] };
                bank.wave = { state[b][4], state[b][5] };
                if (s.glide[b] > 0)
                {
                    bank.b0 = coefficients[b][0], bank.b1 = coefficients[b][1], bank.b2 = coefficients[b][2];
                    bank.a1 = coefficients[b][3], bank.a2 = coefficients[b][4];
                }
            }
        }
    };

    // The first tick after t where what classify() says may change: a bank's lanes all fill or one
    // empties, or a glide's last step enters or leaves the lanes.
    static int nextChange (const Segment& s, int t, int end)
    {
        int next = end;
        const auto consider = [&] (std::int64_t at) {
            if (at > t && at < next)
                next = static_cast<int> (at);
        };
        consider (s.delay);
        consider (s.frames);
        for (int b = 0; b < 2; ++b)
        {
            if (b == 1 && s.fading == 0)
                break;
            consider (s.limit (b));
            consider (s.limit (b) + s.delay);
            if (const std::uint32_t g = s.glide[static_cast<std::size_t> (b)]; g > 0)
            {
                consider (static_cast<std::int64_t> (g) - 1);
                consider (static_cast<std::int64_t> (g) + s.delay);
            }
        }
        return next;
    }

    // How many banks tick at t, and whether every lane of them holds a frame of the block in one
    // glide state (gliding or not) or they go lane by lane.
    static void classify (const Segment& s, int t, int& banks, int& mode)
    {
        // 0 no glide in any lane, 1 every lane gliding, 2 some lanes at or after the last step
        const auto glideOf = [&] (std::uint32_t g) {
            if (g == 0)
                return 0;
            const std::int64_t settles = static_cast<std::int64_t> (g) - 1;
            return t < settles ? 1 : (t - s.delay > settles ? 0 : 2);
        };
        banks = s.fading > 0 && t - s.delay < s.fading ? 2 : 1;
        const int active = glideOf (s.glide[0]), previous = banks == 2 ? glideOf (s.glide[1]) : 0;
        const bool whole = t >= s.delay && t < (banks == 2 ? s.fading : s.frames);
        mode = whole && active < 2 && previous < 2 ? active | previous << 1 : edges;
    }
};

// The frame loop built for each kind of processor.
__attribute__ ((target ("avx512f,avx512dq,fma"))) void EqEngine::filterFused8 (int frames)
{
    Driver<Fused8>::filter (*this, frames);
}

__attribute__ ((target ("avx,fma"))) void EqEngine::filterFused4 (int frames)
{
    Driver<Fused4>::filter (*this, frames);
}

void EqEngine::filterPlain (int frames)
{
    Driver<Plain>::filter (*this, frames);
}

int EqEngine::tovel_eq_process (int frames)
{
    if (static_cast<unsigned> (frames) > static_cast<unsigned> (maxFrames) || ! prepared)
        return 0;
    switch (g_frameLoop.load (std::memory_order_relaxed))
    {
        case FrameLoop::fused8: filterFused8 (frames); break;
        case FrameLoop::fused4: filterFused4 (frames); break;
        case FrameLoop::plain: filterPlain (frames); break;
    }
    return 1;
}

} // namespace tovel
