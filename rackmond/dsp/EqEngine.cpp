#include "rackmond/dsp/EqEngine.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace tovel
{
namespace
{
constexpr double g_pi = 3.14159265358979323846;
constexpr double g_runaway = 1e12;
constexpr double g_denormal = 1e-30;

using Mask = long __attribute__ ((vector_size (16)));

EqEngine::FrameLoop detectWidest()
{
    __builtin_cpu_init();
    if (! __builtin_cpu_supports ("fma"))
        return EqEngine::FrameLoop::plain;
    if (__builtin_cpu_supports ("avx512f"))
        return EqEngine::FrameLoop::fused8;
    return __builtin_cpu_supports ("avx2") ? EqEngine::FrameLoop::fused4 : EqEngine::FrameLoop::fused2;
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

using Pair = double __attribute__ ((vector_size (16)));

Pair pair (double v)
{
    return Pair {} + v;
}

// Double vectors of 2, 4 and 8 lanes: one, two or four slots of a bank, left and right each.
template <int W>
struct LaneTypes;
template <>
struct LaneTypes<2>
{
    using Vec = double __attribute__ ((vector_size (16)));
    using Mask = long __attribute__ ((vector_size (16)));
};
template <>
struct LaneTypes<4>
{
    using Vec = double __attribute__ ((vector_size (32)));
    using Mask = long __attribute__ ((vector_size (32)));
};
template <>
struct LaneTypes<8>
{
    using Vec = double __attribute__ ((vector_size (64)));
    using Mask = long __attribute__ ((vector_size (64)));
};

// A vector's inputs: the last slot of the vector before, then its own slots but the last.
__attribute__ ((always_inline)) inline void shifted (LaneTypes<2>::Vec& x, const LaneTypes<2>::Vec& before,
                                                     const LaneTypes<2>::Vec&)
{
    x = before;
}

__attribute__ ((always_inline)) inline void shifted (LaneTypes<4>::Vec& x, const LaneTypes<4>::Vec& before,
                                                     const LaneTypes<4>::Vec& own)
{
    x = __builtin_shufflevector (before, own, 2, 3, 4, 5);
}

__attribute__ ((always_inline)) inline void shifted (LaneTypes<8>::Vec& x, const LaneTypes<8>::Vec& before,
                                                     const LaneTypes<8>::Vec& own)
{
    x = __builtin_shufflevector (before, own, 6, 7, 8, 9, 10, 11, 12, 13);
}

// One glide step of a coefficient, the product rounded before the sum: the first engine's glide was
// never fused, not even in its fused frame loop.
template <typename V>
__attribute__ ((always_inline)) inline void glideTowards (V& c, const V& target, const V& step)
{
    V move = (target - c) * step;
    asm ("" : "+x"(move));
    c += move;
}

__attribute__ ((always_inline)) inline double largest (const LaneTypes<2>::Vec& v)
{
    return v[0] > v[1] ? v[0] : v[1];
}

__attribute__ ((always_inline)) inline double largest (const LaneTypes<4>::Vec& v)
{
    const LaneTypes<2>::Vec low = __builtin_shufflevector (v, v, 0, 1), high = __builtin_shufflevector (v, v, 2, 3);
    const LaneTypes<2>::Vec both = low > high ? low : high;
    return largest (both);
}

__attribute__ ((always_inline)) inline double largest (const LaneTypes<8>::Vec& v)
{
    const LaneTypes<4>::Vec low = __builtin_shufflevector (v, v, 0, 1, 2, 3), high = __builtin_shufflevector (v, v, 4, 5, 6, 7);
    const LaneTypes<4>::Vec both = low > high ? low : high;
    return largest (both);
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
    for (Slots* s : { &bank.b0, &bank.tb0 })
        s->fill (pair (1));
    for (Slots* s : { &bank.b1, &bank.b2, &bank.a1, &bank.a2, &bank.tb1, &bank.tb2, &bank.ta1, &bank.ta2, &bank.z1,
                      &bank.z2, &bank.wave })
        s->fill (pair (0));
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

float* EqEngine::input (std::uint32_t channel)
{
    return channel < 2 ? inputs[channel].data() : nullptr;
}

float* EqEngine::output (std::uint32_t channel)
{
    return channel < 2 ? outputs[channel].data() : nullptr;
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
        Pair now[5], to[5], state[2];
    };
    std::array<Held, sectionCount> held {};
    for (auto& h : held)
    {
        h.now[0] = pair (1);
        for (int c = 1; c < 5; ++c)
            h.now[c] = pair (0);
        h.state[0] = h.state[1] = pair (0);
    }
    for (std::uint32_t k = 0; k < bank.slotCount; ++k)
    {
        const int i = bank.sections[k];
        if (i < 0)
            continue;
        auto& h = held[static_cast<std::size_t> (i)];
        h.now[0] = bank.b0[k], h.now[1] = bank.b1[k], h.now[2] = bank.b2[k], h.now[3] = bank.a1[k], h.now[4] = bank.a2[k];
        h.state[0] = bank.z1[k], h.state[1] = bank.z2[k];
    }
    const Pair rest[5] { pair (1), pair (0), pair (0), pair (0), pair (0) };
    const Pair zero[2] { pair (0), pair (0) };
    renew (bank);
    std::uint32_t slot = 0;
    for (std::size_t i = 0; i < sectionCount; ++i)
    {
        auto& h = held[i];
        const auto& c = sections[i];
        const Pair to[5] { pair (c.b0), pair (c.b1), pair (c.b2), pair (c.a1), pair (c.a2) };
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
        bank.z1[slot] = h.state[0], bank.z2[slot] = h.state[1];
        ++slot;
    }
    bank.slotCount = slot;
    bank.glideRemaining = fresh ? 0 : crossfadeLength;
}

// A lane whose section output or new state is not finite, or whose output runs away: that lane's
// state restarts from zero and its output is 0.
void EqEngine::sectionFault (Pair& y, Pair& z1, Pair& z2, Pair ok)
{
    for (int lane = 0; lane < 2; ++lane)
    {
        if (ok[lane] != 0)
            continue;
        ++faultCount;
        y[lane] = 0;
        z1[lane] = 0;
        z2[lane] = 0;
    }
}

// One slot on both channel lanes, transposed direct form II, with its guards.
__attribute__ ((always_inline)) inline EqEngine::Pair EqEngine::section (Bank& bank, int slot, Pair x)
{
    const auto k = static_cast<std::size_t> (slot);
    const Pair limit = pair (g_runaway), huge = pair (DBL_MAX), tiny = pair (g_denormal);
    const Mask magnitude = (Mask {} + 0x7fffffffffffffffL);
    Pair y = bank.b0[k] * x + bank.z1[k];
    const Pair s1 = bank.b1[k] * x - bank.a1[k] * y + bank.z2[k];
    const Pair s2 = bank.b2[k] * x - bank.a2[k] * y;
    const Pair ay = (Pair) ((Mask) y & magnitude);
    const Pair a1 = (Pair) ((Mask) s1 & magnitude);
    const Pair a2 = (Pair) ((Mask) s2 & magnitude);
    const Mask ok = (ay <= limit) & (a1 <= huge) & (a2 <= huge);
    bank.z1[k] = (Pair) ((Mask) s1 & (a1 >= tiny));
    bank.z2[k] = (Pair) ((Mask) s2 & (a2 >= tiny));
    if ((ok[0] & ok[1]) == 0) [[unlikely]]
        sectionFault (y, bank.z1[k], bank.z2[k], (Pair) ok);
    return y;
}

// The output of frame index: the dry and filtered signal mixed, the crossfade weighed in.
__attribute__ ((always_inline)) inline void EqEngine::mixFrame (int index, Pair active, Pair previous, Pair x)
{
    if (const auto m = mixGlideRemaining; m > 0)
    {
        wet += (wetTarget - wet) / m;
        gain += (gainTarget - gain) / m;
        mixGlideRemaining = m - 1;
    }
    Pair y = active;
    if (crossfadeRemaining > 0)
    {
        const double a = 1.0 - static_cast<double> (crossfadeRemaining) / crossfadeLength;
        y = y * a + previous * (1.0 - a);
    }
    const auto n = static_cast<std::size_t> (index);
    const Pair out = (1.0 - wet) * x + y * gain * wet;
    for (int ch = 0; ch < 2; ++ch)
    {
        double value = out[ch];
        if (! (std::abs (value) <= g_runaway))
        {
            ++faultCount;
            value = 0;
        }
        outputs[static_cast<std::size_t> (ch)][n] = static_cast<float> (value);
        const auto inPeak = static_cast<float> (std::abs (x[ch]));
        const auto outPeak = static_cast<float> (std::abs (value));
        meterPeaks[static_cast<std::size_t> (ch)] = std::max (meterPeaks[static_cast<std::size_t> (ch)], inPeak);
        meterPeaks[static_cast<std::size_t> (ch) + 2] = std::max (meterPeaks[static_cast<std::size_t> (ch) + 2], outPeak);
    }
    if (crossfadeRemaining > 0)
        --crossfadeRemaining;
}

// The frame loop. Slot k of a bank runs k frames behind slot 0, so the slots of one tick do not
// wait for each other and a vector holds several; every value still sees the same operations in
// the same order as when each frame ran through every section before the next frame began.
template <int W>
struct EqEngine::Lanes
{
    using Vec = typename LaneTypes<W>::Vec;
    using Mask = typename LaneTypes<W>::Mask;
    static constexpr int width = W / 2; // slots of a vector

    static void load (Vec& v, const Pair* from) { std::memcpy (&v, from, sizeof v); }
    static void store (Pair* to, const Vec& v) { std::memcpy (to, &v, sizeof v); }

    // Frames until the end of a crossfade, then a commit waiting for it, then the rest.
    __attribute__ ((always_inline)) static void filter (EqEngine& eq, int frames)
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

    // Frames with one bank (and the one it fades from) set: both banks tick side by side, the
    // output trails the input by the slots of a bank.
    __attribute__ ((always_inline)) static void segment (EqEngine& eq, int offset, int frames)
    {
        Bank& active = eq.banks[static_cast<std::size_t> (eq.activeBank)];
        Bank& previous = eq.banks[static_cast<std::size_t> (1 - eq.activeBank)];
        const int fading = static_cast<int> (std::min<std::uint32_t> (eq.crossfadeRemaining, static_cast<std::uint32_t> (frames)));
        const std::uint32_t slots = std::max (active.slotCount, fading > 0 ? previous.slotCount : 0u);
        const int vectors = static_cast<int> ((slots + width - 1) / width);
        const int delay = vectors * width - 1;
        const std::uint32_t glide = active.glideRemaining, fadingGlide = fading > 0 ? previous.glideRemaining : 0;
        Pair* steps = eq.glideSteps[0].data();
        Pair* fadingSteps = eq.glideSteps[1].data();
        for (int t = 0; t < frames + delay; ++t)
        {
            Pair x = pair (0);
            if (t < frames)
            {
                const auto n = static_cast<std::size_t> (offset + t);
                x = Pair { eq.inputs[0][n], eq.inputs[1][n] };
                for (int ch = 0; ch < 2; ++ch)
                {
                    if (! std::isfinite (x[ch]))
                    {
                        ++eq.faultCount;
                        x[ch] = 0;
                    }
                }
                eq.dry[static_cast<std::size_t> (t & (stepRing - 1))] = x;
                const auto r = static_cast<std::size_t> (stepRing - 1 - (t & (stepRing - 1)));
                const auto frame = static_cast<std::uint32_t> (t);
                if (glide > frame + 1)
                    steps[r] = steps[r + stepRing] = pair (1.0 / (glide - frame));
                if (t < fading && fadingGlide > frame + 1)
                    fadingSteps[r] = fadingSteps[r + stepRing] = pair (1.0 / (fadingGlide - frame));
            }
            Vec feed {};
            feed[W - 2] = x[0];
            feed[W - 1] = x[1];
            Vec runaway {};
            for (int j = vectors - 1; j >= 0; --j)
            {
                step (eq, active, j, t, frames, glide, x, feed, steps, runaway);
                if (fading > 0)
                    step (eq, previous, j, t, fading, fadingGlide, x, feed, fadingSteps, runaway);
            }
            if (largest (runaway) > g_runaway) [[unlikely]]
            {
                mend (eq, active, vectors * width);
                if (fading > 0)
                    mend (eq, previous, vectors * width);
            }
            if (const int f = t - delay; f >= 0)
                eq.mixFrame (offset + f, active.wave[static_cast<std::size_t> (delay)],
                             previous.wave[static_cast<std::size_t> (delay)], eq.dry[static_cast<std::size_t> (f & (stepRing - 1))]);
        }
        active.glideRemaining = glide > static_cast<std::uint32_t> (frames) ? glide - static_cast<std::uint32_t> (frames) : 0;
        if (fading > 0)
            previous.glideRemaining = fadingGlide > static_cast<std::uint32_t> (fading) ? fadingGlide - static_cast<std::uint32_t> (fading) : 0;
    }

    // One vector of a bank in one tick: its lanes hold the frames first, first - 1, ... of the
    // block, those outside 0..frames - 1 wait. Lanes at the frame where the glide ends (which sets
    // the coefficients to their targets) or partly outside the block go one by one.
    __attribute__ ((always_inline)) static void step (EqEngine& eq, Bank& bank, int vector, int tick, int frames,
                                                      std::uint32_t glide, Pair x, const Vec& feed, const Pair* steps,
                                                      Vec& runaway)
    {
        const int first = tick - vector * width;
        const int last = first - (width - 1);
        if (first < 0 || last >= frames)
            return;
        const std::int64_t settles = static_cast<std::int64_t> (glide) - 1;
        if (last >= 0 && first < frames && ! (glide > 0 && settles >= last && settles <= first))
        {
            const Pair* stepsOfLanes = first < settles ? steps + (stepRing - 1 - (first & (stepRing - 1))) : nullptr;
            whole (bank, vector, feed, stepsOfLanes, runaway);
        }
        else
        {
            byLane (eq, bank, vector, first, frames, glide, x);
        }
    }

    // Every lane of the vector in its frame, gliding by the steps when given.
    __attribute__ ((always_inline)) static void whole (Bank& bank, int vector, const Vec& feed, const Pair* steps,
                                                       Vec& runaway)
    {
        const auto k = static_cast<std::size_t> (vector * width);
        Vec before = feed, own, x;
        if (k > 0)
            load (before, &bank.wave[k - width]);
        load (own, &bank.wave[k]);
        shifted (x, before, own);
        Vec b0, b1, b2, a1, a2;
        load (b0, &bank.b0[k]);
        load (b1, &bank.b1[k]);
        load (b2, &bank.b2[k]);
        load (a1, &bank.a1[k]);
        load (a2, &bank.a2[k]);
        if (steps != nullptr)
        {
            Vec step, t;
            load (step, steps);
            load (t, &bank.tb0[k]);
            glideTowards (b0, t, step);
            load (t, &bank.tb1[k]);
            glideTowards (b1, t, step);
            load (t, &bank.tb2[k]);
            glideTowards (b2, t, step);
            load (t, &bank.ta1[k]);
            glideTowards (a1, t, step);
            load (t, &bank.ta2[k]);
            glideTowards (a2, t, step);
            store (&bank.b0[k], b0);
            store (&bank.b1[k], b1);
            store (&bank.b2[k], b2);
            store (&bank.a1[k], a1);
            store (&bank.a2[k], a2);
        }
        Vec z1, z2;
        load (z1, &bank.z1[k]);
        load (z2, &bank.z2[k]);
        const Vec tiny = Vec {} + g_denormal;
        const Mask magnitude = Mask {} + 0x7fffffffffffffffL;
        // Only the output can run away: the input and state are finite and the coefficients
        // bounded, so the new state is finite whenever the output is.
        const Vec y = b0 * x + z1;
        const Vec s1 = b1 * x - a1 * y + z2;
        const Vec s2 = b2 * x - a2 * y;
        const Vec ay = (Vec) ((Mask) y & magnitude);
        const Vec m1 = (Vec) ((Mask) s1 & magnitude);
        const Vec m2 = (Vec) ((Mask) s2 & magnitude);
        store (&bank.z1[k], (Vec) ((Mask) s1 & (m1 >= tiny)));
        store (&bank.z2[k], (Vec) ((Mask) s2 & (m2 >= tiny)));
        store (&bank.wave[k], y);
        runaway = ay > runaway ? ay : runaway;
    }

    // The vector's lanes one by one, last first so that each still reads the slot before it as
    // the previous tick left it.
    __attribute__ ((always_inline)) static void byLane (EqEngine& eq, Bank& bank, int vector, int first, int frames,
                                                        std::uint32_t glide, Pair x)
    {
        for (int p = width - 1; p >= 0; --p)
        {
            const int f = first - p;
            if (f < 0 || f >= frames)
                continue;
            const auto k = static_cast<std::size_t> (vector * width + p);
            const Pair in = k == 0 ? x : bank.wave[k - 1];
            if (glide > static_cast<std::uint32_t> (f))
            {
                const std::uint32_t g = glide - static_cast<std::uint32_t> (f);
                if (g == 1)
                {
                    bank.b0[k] = bank.tb0[k];
                    bank.b1[k] = bank.tb1[k];
                    bank.b2[k] = bank.tb2[k];
                    bank.a1[k] = bank.ta1[k];
                    bank.a2[k] = bank.ta2[k];
                }
                else
                {
                    const Pair step = pair (1.0 / g);
                    glideTowards (bank.b0[k], bank.tb0[k], step);
                    glideTowards (bank.b1[k], bank.tb1[k], step);
                    glideTowards (bank.b2[k], bank.tb2[k], step);
                    glideTowards (bank.a1[k], bank.ta1[k], step);
                    glideTowards (bank.a2[k], bank.ta2[k], step);
                }
            }
            bank.wave[k] = eq.section (bank, static_cast<int> (k), in);
        }
    }

    // Outputs of this tick that ran away: 0, their lane's state cleared, a fault each.
    static void mend (EqEngine& eq, Bank& bank, int slots)
    {
        for (std::size_t k = 0; k < static_cast<std::size_t> (slots); ++k)
        {
            for (int lane = 0; lane < 2; ++lane)
            {
                if (std::abs (bank.wave[k][lane]) <= g_runaway)
                    continue;
                ++eq.faultCount;
                bank.wave[k][lane] = 0;
                bank.z1[k][lane] = 0;
                bank.z2[k][lane] = 0;
            }
        }
    }
};

// The frame loop built for each kind of processor (not an ifunc: its resolver would run before a
// sanitizer's runtime is up).
__attribute__ ((target ("avx512f,fma"))) void EqEngine::filterFused8 (int frames)
{
    Lanes<8>::filter (*this, frames);
}

__attribute__ ((target ("avx2,fma"))) void EqEngine::filterFused4 (int frames)
{
    Lanes<4>::filter (*this, frames);
}

__attribute__ ((target ("fma"))) void EqEngine::filterFused (int frames)
{
    Lanes<2>::filter (*this, frames);
}

void EqEngine::filterPlain (int frames)
{
    Lanes<2>::filter (*this, frames);
}

int EqEngine::tovel_eq_process (int frames)
{
    if (static_cast<unsigned> (frames) > static_cast<unsigned> (maxFrames) || ! prepared)
        return 0;
    switch (g_frameLoop.load (std::memory_order_relaxed))
    {
        case FrameLoop::fused8: filterFused8 (frames); break;
        case FrameLoop::fused4: filterFused4 (frames); break;
        case FrameLoop::fused2: filterFused (frames); break;
        case FrameLoop::plain: filterPlain (frames); break;
    }
    return 1;
}

} // namespace tovel
