#include "rackmond/dsp/EqEngine.h"

#include <algorithm>
#include <atomic>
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
    // Every processor with fused multiply-add has AVX.
    return __builtin_cpu_supports ("avx512f") ? EqEngine::FrameLoop::fused8 : EqEngine::FrameLoop::fused4;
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

// The glide steps of a bank at rest.
alignas (64) const std::array<LaneTypes<2>::Vec, 128> g_noSteps {};

__attribute__ ((always_inline)) inline void lastPair (LaneTypes<2>::Vec& pair, const LaneTypes<4>::Vec& v)
{
    pair = __builtin_shufflevector (v, v, 2, 3);
}

__attribute__ ((always_inline)) inline void lastPair (LaneTypes<2>::Vec& pair, const LaneTypes<8>::Vec& v)
{
    pair = __builtin_shufflevector (v, v, 6, 7);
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
    asm ("" : "+x"(move)); // kept apart from the sum, so never fused with it
    c += move;
#endif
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

// The output of frame index: the dry and filtered signal mixed, the crossfade weighed in.
__attribute__ ((always_inline)) inline void EqEngine::mixFrame (int index, Pair active, Pair previous, Pair x)
{
    if (const auto m = mixGlideRemaining; m > 0)
    {
        // At its target a value stays (it would add 0): no division to wait for.
        if (wet != wetTarget)
            wet += (wetTarget - wet) / m;
        if (gain != gainTarget)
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
    // Non-finite or runaway output is 0 and a fault; both channels at once.
    using Floats = float __attribute__ ((vector_size (8)));
    using Peaks = float __attribute__ ((vector_size (16)));
    const Mask magnitude = Mask {} + 0x7fffffffffffffffL;
    const Mask ok = (Pair) ((Mask) out & magnitude) <= pair (g_runaway);
    const Pair value = (Pair) ((Mask) out & ok);
    if ((ok[0] & ok[1]) == 0) [[unlikely]]
        faultCount += static_cast<std::uint32_t> ((ok[0] == 0) + (ok[1] == 0));
    const Floats samples = __builtin_convertvector (value, Floats);
    outputs[0][n] = samples[0];
    outputs[1][n] = samples[1];
    const Floats in = __builtin_convertvector ((Pair) ((Mask) x & magnitude), Floats);
    const Floats outPeaks = __builtin_convertvector ((Pair) ((Mask) value & magnitude), Floats);
    Peaks peaks, now;
    std::memcpy (&peaks, meterPeaks.data(), sizeof peaks);
    now = __builtin_shufflevector (in, outPeaks, 0, 1, 2, 3);
    peaks = peaks < now ? now : peaks;
    std::memcpy (meterPeaks.data(), &peaks, sizeof peaks);
    if (crossfadeRemaining > 0)
        --crossfadeRemaining;
}

// What the ticks of one segment share: the banks, how many frames each runs, the glide left
// on each at the start, and how far the output trails the input (the slots of a bank).
struct EqEngine::Segment
{
    Bank* active;
    Bank* previous;
    int offset, frames, fading, vectors, delay;
    std::uint32_t glide, fadingGlide;
    Pair* steps;
    Pair* fadingSteps;
};

// The frame loop. Slot k of a bank runs k frames behind slot 0, so the slots of one tick do not
// wait for each other and a vector holds several; every value still sees the same operations in
// the same order as when each frame ran through every section before the next frame began.
template <int W>
struct EqEngine::Lanes
{
    using Vec = typename LaneTypes<W>::Vec;
    using Mask = typename LaneTypes<W>::Mask;
    static constexpr int width = W / 2; // slots of a vector

    __attribute__ ((always_inline)) static void load (Vec& v, const Pair* from) { std::memcpy (&v, from, sizeof v); }
    __attribute__ ((always_inline)) static void store (Pair* to, const Vec& v) { std::memcpy (to, &v, sizeof v); }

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

    // Frames with one bank (and the one it fades from) set: both banks tick side by side. Ticks
    // whose vectors all hold frames of the block in one glide state run in the fast loops; the
    // first and last ticks of the segment and those where a glide ends run through lane masks.
    __attribute__ ((always_inline)) static void segment (EqEngine& eq, int offset, int frames)
    {
        Segment s {};
        s.active = &eq.banks[static_cast<std::size_t> (eq.activeBank)];
        s.previous = &eq.banks[static_cast<std::size_t> (1 - eq.activeBank)];
        s.offset = offset;
        s.frames = frames;
        s.fading = static_cast<int> (std::min<std::uint32_t> (eq.crossfadeRemaining, static_cast<std::uint32_t> (frames)));
        const std::uint32_t slots = std::max (s.active->slotCount, s.fading > 0 ? s.previous->slotCount : 0u);
        s.vectors = static_cast<int> ((slots + width - 1) / width);
        if (s.vectors == 3 && W > 2)
            s.vectors = 4; // the register loops are built for 1, 2 and 4 (the slots past the bank's rest)
        s.delay = s.vectors * width - 1;
        s.glide = s.active->glideRemaining;
        s.fadingGlide = s.fading > 0 ? s.previous->glideRemaining : 0;
        s.steps = eq.glideSteps[0].data();
        s.fadingSteps = eq.glideSteps[1].data();
        const int end = frames + s.delay;
        for (int t = 0; t < end;)
        {
            const int next = nextChange (s, t, end);
            bool twoBanks = false, gliding = false;
            if (fast (s, t, twoBanks, gliding))
                runFast (eq, s, t, next, twoBanks, gliding);
            else if (edgeLoopFor (s))
                runEdges (eq, s, t, next);
            else
                for (int u = t; u < next; ++u)
                    tick (eq, s, u);
            t = next;
        }
        s.active->glideRemaining = s.glide > static_cast<std::uint32_t> (frames) ? s.glide - static_cast<std::uint32_t> (frames) : 0;
        if (s.fading > 0)
            s.previous->glideRemaining =
                s.fadingGlide > static_cast<std::uint32_t> (s.fading) ? s.fadingGlide - static_cast<std::uint32_t> (s.fading) : 0;
    }

    // The first tick after t where what fast() says may change: a bank's lanes all fill or one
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
        if (s.glide > 0)
        {
            consider (static_cast<std::int64_t> (s.glide) - 1);
            consider (static_cast<std::int64_t> (s.glide) + s.delay);
        }
        if (s.fading > 0)
        {
            consider (s.fading);
            consider (s.fading + s.delay);
            if (s.fadingGlide > 0)
            {
                consider (static_cast<std::int64_t> (s.fadingGlide) - 1);
                consider (static_cast<std::int64_t> (s.fadingGlide) + s.delay);
            }
        }
        return next;
    }

    // Whether every lane of a bank holds a frame of 0..frames - 1 at tick t, all before the glide's
    // last step (gliding) or all after it.
    static bool whole (const Segment& s, int t, int frames, std::uint32_t glide, bool& gliding)
    {
        if (t < s.delay || t >= frames)
            return false;
        const std::int64_t settles = static_cast<std::int64_t> (glide) - 1;
        gliding = glide > 0 && t < settles;
        return glide == 0 || t < settles || t - s.delay > settles;
    }

    static bool fast (const Segment& s, int t, bool& twoBanks, bool& gliding)
    {
        bool activeGliding = false, fadingGliding = false;
        if (! whole (s, t, s.frames, s.glide, activeGliding))
            return false;
        twoBanks = s.fading > 0 && t - s.delay < s.fading;
        if (twoBanks && ! whole (s, t, s.fading, s.fadingGlide, fadingGliding))
            return false;
        gliding = activeGliding || fadingGliding;
        return true;
    }

    // Frame t of the input: non-finite samples are 0 (each a fault); kept for the dry mix, and the
    // glide step of the frame noted for each bank.
    __attribute__ ((always_inline)) static Pair take (EqEngine& eq, const Segment& s, int t)
    {
        if (t >= s.frames)
            return pair (0);
        const auto n = static_cast<std::size_t> (s.offset + t);
        Pair x { eq.inputs[0][n], eq.inputs[1][n] };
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
        if (s.glide > frame + 1)
            s.steps[r] = s.steps[r + stepRing] = pair (1.0 / (s.glide - frame));
        if (t < s.fading && s.fadingGlide > frame + 1)
            s.fadingSteps[r] = s.fadingSteps[r + stepRing] = pair (1.0 / (s.fadingGlide - frame));
        return x;
    }

    // The glide steps of a vector's lanes at tick t; a bank at rest glides by 0 (its coefficients
    // are their targets, so that changes nothing).
    static const Pair* stepsAt (const Pair* steps, bool glides, int first)
    {
        return glides ? steps + (stepRing - 1 - (first & (stepRing - 1))) : g_noSteps.data();
    }

    __attribute__ ((always_inline)) static void mixOut (EqEngine& eq, const Segment& s, int t)
    {
        if (const int f = t - s.delay; f >= 0)
            eq.mixFrame (s.offset + f, s.active->wave[static_cast<std::size_t> (s.delay)],
                         s.previous->wave[static_cast<std::size_t> (s.delay)], eq.dry[static_cast<std::size_t> (f & (stepRing - 1))]);
    }

    // One tick vector by vector.
    __attribute__ ((always_inline)) static void tick (EqEngine& eq, const Segment& s, int t)
    {
        const Pair x = take (eq, s, t);
        Vec feed {};
        feed[W - 2] = x[0];
        feed[W - 1] = x[1];
        Vec runaway {};
        for (int j = s.vectors - 1; j >= 0; --j)
        {
            step (*s.active, j, t, s.frames, s.glide, feed, s.steps, runaway);
            if (s.fading > 0)
                step (*s.previous, j, t, s.fading, s.fadingGlide, feed, s.fadingSteps, runaway);
        }
        if (largest (runaway) > g_runaway) [[unlikely]]
        {
            mend (eq, *s.active, s.vectors * width);
            if (s.fading > 0)
                mend (eq, *s.previous, s.vectors * width);
        }
        mixOut (eq, s, t);
    }

    __attribute__ ((always_inline)) static void runFast (EqEngine& eq, const Segment& s, int t0, int t1, bool twoBanks,
                                                         bool gliding)
    {
        // Two banks keep the processor busy enough with their state in memory.
        switch (W == 2 || twoBanks ? 0 : s.vectors)
        {
            case 1: registerTicks<1> (eq, s, t0, t1, gliding, false); break;
            case 2: registerTicks<2> (eq, s, t0, t1, gliding, false); break;
            case 4: registerTicks<4> (eq, s, t0, t1, gliding, false); break;
            default:
                if (twoBanks)
                    gliding ? inMemory<true, true> (eq, s, t0, t1) : inMemory<true, false> (eq, s, t0, t1);
                else
                    gliding ? inMemory<false, true> (eq, s, t0, t1) : inMemory<false, false> (eq, s, t0, t1);
        }
    }

    // Whether the edge ticks have a register loop: those of the fused builds, for 1, 2 or 4 vectors.
    static bool edgeLoopFor (const Segment& s)
    {
        return W > 2 && (s.vectors == 1 || s.vectors == 2 || s.vectors == 4);
    }

    static void runEdges (EqEngine& eq, const Segment& s, int t0, int t1)
    {
        switch (s.vectors)
        {
            case 1: registerTicks<1> (eq, s, t0, t1, false, true); break;
            case 2: registerTicks<2> (eq, s, t0, t1, false, true); break;
            default: registerTicks<4> (eq, s, t0, t1, false, true); break;
        }
    }

    template <int V>
    static void registerTicks (EqEngine& eq, const Segment& s, int t0, int t1, bool gliding, bool edges)
    {
        if constexpr (W == 8)
            eq.fused8Ticks<V> (s, t0, t1, gliding, edges);
        else if constexpr (W == 4)
            eq.fused4Ticks<V> (s, t0, t1, gliding, edges);
    }

    template <int V>
    __attribute__ ((always_inline)) static void inRegisters (EqEngine& eq, const Segment& s, int t0, int t1, bool gliding,
                                                             bool edges)
    {
        if (edges)
            edgesInRegisters<V> (eq, s, t0, t1);
        else if (gliding)
            inRegisters<V, true> (eq, s, t0, t1);
        else
            inRegisters<V, false> (eq, s, t0, t1);
    }

    // Whole ticks with the vectors' state in memory (many vectors: enough to keep the processor
    // busy between one tick's use of a state and the next).
    template <bool TwoBanks, bool Gliding>
    __attribute__ ((always_inline)) static void inMemory (EqEngine& eq, const Segment& s, int t0, int t1)
    {
        for (int t = t0; t < t1; ++t)
        {
            const Pair x = take (eq, s, t);
            Vec feed {};
            feed[W - 2] = x[0];
            feed[W - 1] = x[1];
            Vec runaway {};
            for (int j = s.vectors - 1; j >= 0; --j)
            {
                const int first = t - j * width;
                whole (*s.active, j, feed, Gliding ? stepsAt (s.steps, s.glide > 0, first) : nullptr, runaway);
                if constexpr (TwoBanks)
                    whole (*s.previous, j, feed, Gliding ? stepsAt (s.fadingSteps, s.fadingGlide > 0, first) : nullptr, runaway);
            }
            if (largest (runaway) > g_runaway) [[unlikely]]
            {
                mend (eq, *s.active, s.vectors * width);
                if constexpr (TwoBanks)
                    mend (eq, *s.previous, s.vectors * width);
            }
            mixOut (eq, s, t);
        }
    }

    // The state, and each slot's latest output, of one bank's V vectors, in registers.
    template <int V>
    struct Held
    {
        Vec z1[V], z2[V], wave[V];

        __attribute__ ((always_inline)) void from (const Bank& bank)
        {
            for (int j = 0; j < V; ++j)
            {
                load (z1[j], &bank.z1[static_cast<std::size_t> (j * width)]);
                load (z2[j], &bank.z2[static_cast<std::size_t> (j * width)]);
                load (wave[j], &bank.wave[static_cast<std::size_t> (j * width)]);
            }
        }

        __attribute__ ((always_inline)) void to (Bank& bank) const
        {
            for (int j = 0; j < V; ++j)
            {
                store (&bank.z1[static_cast<std::size_t> (j * width)], z1[j]);
                store (&bank.z2[static_cast<std::size_t> (j * width)], z2[j]);
                store (&bank.wave[static_cast<std::size_t> (j * width)], wave[j]);
            }
        }
    };

    // Whole ticks of one bank's V vectors with their state in registers.
    template <int V, bool Gliding>
    __attribute__ ((always_inline)) static void inRegisters (EqEngine& eq, const Segment& s, int t0, int t1)
    {
        Held<V> a {};
        a.from (*s.active);
        for (int t = t0; t < t1; ++t)
        {
            const Pair x = take (eq, s, t);
            Vec feed {};
            feed[W - 2] = x[0];
            feed[W - 1] = x[1];
            Vec runaway {};
#pragma GCC unroll 4
            for (int j = V - 1; j >= 0; --j)
                run (*s.active, j, j == 0 ? feed : a.wave[j > 0 ? j - 1 : 0], a.z1[j], a.z2[j], a.wave[j],
                     Gliding ? stepsAt (s.steps, s.glide > 0, t - j * width) : nullptr, runaway);
            if (largest (runaway) > g_runaway) [[unlikely]]
            {
                a.to (*s.active);
                mend (eq, *s.active, V * width);
                a.from (*s.active);
            }
            if (const int f = t - s.delay; f >= 0)
            {
                Pair active;
                lastPair (active, a.wave[V - 1]);
                eq.mixFrame (s.offset + f, active, pair (0), eq.dry[static_cast<std::size_t> (f & (stepRing - 1))]);
            }
        }
        a.to (*s.active);
    }

    // One vector of a bank in one tick: its lanes hold the frames first, first - 1, ... of the
    // block, those outside 0..frames - 1 wait. A vector partly outside the block, or holding the
    // frame where the glide ends (which sets the coefficients to their targets), goes lane by
    // lane through masks.
    __attribute__ ((always_inline)) static void step (Bank& bank, int vector, int tick, int frames, std::uint32_t glide,
                                                      const Vec& feed, const Pair* steps, Vec& runaway)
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
            partial (bank, vector, first, frames, glide, feed, steps, runaway);
        }
    }

    // Every lane of a vector in its frame, gliding by the steps when given; the state and the
    // slots' outputs in memory.
    __attribute__ ((always_inline)) static void whole (Bank& bank, int vector, const Vec& feed, const Pair* steps,
                                                       Vec& runaway)
    {
        const auto k = static_cast<std::size_t> (vector * width);
        Vec before = feed, z1, z2, wave;
        if (k > 0)
            load (before, &bank.wave[k - width]);
        load (z1, &bank.z1[k]);
        load (z2, &bank.z2[k]);
        load (wave, &bank.wave[k]);
        run (bank, vector, before, z1, z2, wave, steps, runaway);
        store (&bank.z1[k], z1);
        store (&bank.z2[k], z2);
        store (&bank.wave[k], wave);
    }

    // The same with the state and outputs where the caller keeps them: before is the vector
    // before's outputs (or the input in its last pair).
    __attribute__ ((always_inline)) static void run (Bank& bank, int vector, const Vec& before, Vec& z1, Vec& z2,
                                                     Vec& wave, const Pair* steps, Vec& runaway)
    {
        const auto k = static_cast<std::size_t> (vector * width);
        Vec b0, b1, b2, a1, a2;
        load (b0, &bank.b0[k]);
        load (b1, &bank.b1[k]);
        load (b2, &bank.b2[k]);
        load (a1, &bank.a1[k]);
        load (a2, &bank.a2[k]);
        if (steps != nullptr)
        {
            Vec step;
            load (step, steps);
            glideAll (b0, &bank.b0[k], &bank.tb0[k], step);
            glideAll (b1, &bank.b1[k], &bank.tb1[k], step);
            glideAll (b2, &bank.b2[k], &bank.tb2[k], step);
            glideAll (a1, &bank.a1[k], &bank.ta1[k], step);
            glideAll (a2, &bank.a2[k], &bank.ta2[k], step);
        }
        compute (before, b0, b1, b2, a1, a2, z1, z2, wave, runaway);
    }

    __attribute__ ((always_inline)) static void glideAll (Vec& c, Pair* current, const Pair* target, const Vec& step)
    {
        Vec t;
        load (t, target);
        glideTowards (c, t, step);
        store (current, c);
    }

    // One tick of a vector's slots, transposed direct form II, each lane on the output its slot
    // before gave in the last tick; the largest output magnitude joins runaway.
    __attribute__ ((always_inline)) static void compute (const Vec& before, const Vec& b0, const Vec& b1, const Vec& b2,
                                                         const Vec& a1, const Vec& a2, Vec& z1, Vec& z2, Vec& wave,
                                                         Vec& runaway)
    {
        Vec x;
        shifted (x, before, wave);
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
        z1 = (Vec) ((Mask) s1 & (m1 >= tiny));
        z2 = (Vec) ((Mask) s2 & (m2 >= tiny));
        wave = y;
        runaway = ay > runaway ? ay : runaway;
    }

    __attribute__ ((always_inline)) static void glideLanes (Vec& c, Pair* current, const Pair* target, const Vec& step,
                                                            const Mask& gliding, const Mask& settling)
    {
        Vec t, moved = c;
        load (t, target);
        glideTowards (moved, t, step);
        c = gliding ? moved : (settling ? t : c);
        store (current, c);
    }

    // A vector whose lanes differ: those outside 0..frames - 1 keep what they hold; of the others,
    // those before the glide's last step glide, the one at it takes the targets, the rest stay.
    __attribute__ ((always_inline)) static void partial (Bank& bank, int vector, int first, int frames,
                                                         std::uint32_t glide, const Vec& feed, const Pair* steps,
                                                         Vec& runaway)
    {
        const auto k = static_cast<std::size_t> (vector * width);
        Vec before = feed, z1, z2, wave;
        if (k > 0)
            load (before, &bank.wave[k - width]);
        load (z1, &bank.z1[k]);
        load (z2, &bank.z2[k]);
        load (wave, &bank.wave[k]);
        masked (bank, vector, first, frames, glide, before, steps, z1, z2, wave, runaway);
        store (&bank.z1[k], z1);
        store (&bank.z2[k], z2);
        store (&bank.wave[k], wave);
    }

    // The same with the state and outputs where the caller keeps them.
    __attribute__ ((always_inline)) static void masked (Bank& bank, int vector, int first, int frames, std::uint32_t glide,
                                                        const Vec& before, const Pair* steps, Vec& z1, Vec& z2, Vec& wave,
                                                        Vec& runaway)
    {
        const auto k = static_cast<std::size_t> (vector * width);
        Vec lane;
        for (int i = 0; i < W; ++i)
            lane[i] = i / 2;
        const Vec frame = (Vec {} + first) - lane;
        const Mask inside = (frame >= 0) & (frame < frames);
        const Vec heldZ1 = z1, heldZ2 = z2, heldWave = wave;
        Vec b0, b1, b2, a1, a2;
        load (b0, &bank.b0[k]);
        load (b1, &bank.b1[k]);
        load (b2, &bank.b2[k]);
        load (a1, &bank.a1[k]);
        load (a2, &bank.a2[k]);
        if (glide > 0)
        {
            const double settles = static_cast<double> (glide) - 1;
            const Mask gliding = inside & (frame < settles), settling = inside & (frame == settles);
            Vec step;
            load (step, steps + (stepRing - 1 - (first & (stepRing - 1))));
            glideLanes (b0, &bank.b0[k], &bank.tb0[k], step, gliding, settling);
            glideLanes (b1, &bank.b1[k], &bank.tb1[k], step, gliding, settling);
            glideLanes (b2, &bank.b2[k], &bank.tb2[k], step, gliding, settling);
            glideLanes (a1, &bank.a1[k], &bank.ta1[k], step, gliding, settling);
            glideLanes (a2, &bank.a2[k], &bank.ta2[k], step, gliding, settling);
        }
        Vec none {};
        Vec passed = none;
        compute (before, b0, b1, b2, a1, a2, z1, z2, wave, passed);
        z1 = inside ? z1 : heldZ1;
        z2 = inside ? z2 : heldZ2;
        wave = inside ? wave : heldWave;
        passed = inside ? passed : none;
        runaway = passed > runaway ? passed : runaway;
    }

    // One vector in an edge tick: wholly outside the block it waits, wholly inside it runs plainly
    // (gliding or not), else lane by lane through the masks.
    __attribute__ ((always_inline)) static void edgeVector (Bank& bank, int vector, int first, int frames,
                                                            std::uint32_t glide, const Vec& before, const Pair* steps,
                                                            Vec& z1, Vec& z2, Vec& wave, Vec& runaway)
    {
        const int last = first - (width - 1);
        if (first < 0 || last >= frames)
            return;
        const std::int64_t settles = static_cast<std::int64_t> (glide) - 1;
        if (last >= 0 && first < frames && ! (glide > 0 && settles >= last && settles <= first))
            run (bank, vector, before, z1, z2, wave, first < settles ? stepsAt (steps, true, first) : nullptr, runaway);
        else
            masked (bank, vector, first, frames, glide, before, steps, z1, z2, wave, runaway);
    }

    // Ticks where some vector is partly outside the block or holds a glide's last step, for V
    // vectors a bank with their state in registers: a vector wholly outside waits, the others go
    // through lane masks.
    template <int V>
    __attribute__ ((always_inline)) static void edgesInRegisters (EqEngine& eq, const Segment& s, int t0, int t1)
    {
        Held<V> a {}, b {};
        const bool twoBanks = s.fading > 0;
        a.from (*s.active);
        if (twoBanks)
            b.from (*s.previous);
        for (int t = t0; t < t1; ++t)
        {
            const Pair x = take (eq, s, t);
            Vec feed {};
            feed[W - 2] = x[0];
            feed[W - 1] = x[1];
            Vec runaway {};
#pragma GCC unroll 4
            for (int j = V - 1; j >= 0; --j)
            {
                const int first = t - j * width;
                edgeVector (*s.active, j, first, s.frames, s.glide, j == 0 ? feed : a.wave[j > 0 ? j - 1 : 0], s.steps,
                            a.z1[j], a.z2[j], a.wave[j], runaway);
                if (twoBanks)
                    edgeVector (*s.previous, j, first, s.fading, s.fadingGlide, j == 0 ? feed : b.wave[j > 0 ? j - 1 : 0],
                                s.fadingSteps, b.z1[j], b.z2[j], b.wave[j], runaway);
            }
            if (largest (runaway) > g_runaway) [[unlikely]]
            {
                a.to (*s.active);
                mend (eq, *s.active, V * width);
                a.from (*s.active);
                if (twoBanks)
                {
                    b.to (*s.previous);
                    mend (eq, *s.previous, V * width);
                    b.from (*s.previous);
                }
            }
            if (const int f = t - s.delay; f >= 0)
            {
                Pair active, previous {};
                lastPair (active, a.wave[V - 1]);
                if (twoBanks)
                    lastPair (previous, b.wave[V - 1]);
                eq.mixFrame (s.offset + f, active, previous, eq.dry[static_cast<std::size_t> (f & (stepRing - 1))]);
            }
        }
        a.to (*s.active);
        if (twoBanks)
            b.to (*s.previous);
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

__attribute__ ((target ("avx,fma"))) void EqEngine::filterFused4 (int frames)
{
    Lanes<4>::filter (*this, frames);
}

void EqEngine::filterPlain (int frames)
{
    Lanes<2>::filter (*this, frames);
}

template <int V>
__attribute__ ((target ("avx512f,fma"), noinline)) void EqEngine::fused8Ticks (const Segment& s, int t0, int t1, bool gliding,
                                                                               bool edges)
{
    Lanes<8>::inRegisters<V> (*this, s, t0, t1, gliding, edges);
}

template <int V>
__attribute__ ((target ("avx,fma"), noinline)) void EqEngine::fused4Ticks (const Segment& s, int t0, int t1,
                                                                           bool gliding, bool edges)
{
    Lanes<4>::inRegisters<V> (*this, s, t0, t1, gliding, edges);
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
