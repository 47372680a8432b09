#pragma once

// The insert-rack EQ engine exactly as first written (namespace renamed), kept as the reference
// the faster engine must match bit for bit. Include from one test file only.

#include <array>
#include <cstdint>

namespace first_eq
{

/** An eight-band parametric stereo equaliser computed in double precision. Parameter moves glide
    the filter coefficients over 30 ms; structural changes (band type, section count, a band switched
    on or off, solo) are computed into a fresh second bank and crossfaded in over the same 30 ms.
    Non-finite or runaway values are replaced by 0 and counted. Not thread-safe: every call comes
    from one thread (in a rack, the audio thread). No allocation: all buffers are inside. */
class EqEngine
{
public:
    /** Largest block tovel_eq_process accepts. */
    static constexpr int maxFrames = 2048;
    /** Bands of one parameter set. */
    static constexpr int bandCount = 8;
    /** Second-order sections of one bank: four per band. */
    static constexpr int sectionCount = 32;

    /** One band of a parameter set, already clamped. */
    struct Band
    {
        /** 0 peaking, 1 low shelf, 2 high shelf, 3 high-pass, 4 low-pass, 5 notch. */
        std::uint32_t type = 0;
        /** Second-order sections used, 1..4 (more than 1 only for the pass filters). */
        std::uint32_t sections = 1;
        /** Whether the band takes part in the sound. */
        bool enabled = false;
        /** Hz, within 20..min(0.475 x rate, 20000). */
        double frequency = 1000.0;
        /** dB, -24..+24. */
        double gainDb = 0.0;
        /** 0.1..18. */
        double q = 1.0;
    };

    /** A whole parameter set. */
    struct Parameters
    {
        /** The eight bands. */
        std::array<Band, bandCount> bands {};
        /** Linear output gain applied to the filtered signal. */
        double outputGain = 1.0;
        /** Pass the input unchanged (the filters keep running). */
        bool bypass = false;
        /** The band heard alone as a band-pass, or -1. */
        std::int32_t soloBand = -1;
    };

    /** One second-order section, already divided by a0; the default is the identity section. */
    struct Coefficients
    {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    };

    /** Not prepared, rate 48000, every parameter at its default. */
    EqEngine();

    // Owner's thread (one thread for every call below).

    /** Prepares for a finite rate in 8000..192000: parameters back to defaults and committed at
        once, meters and faults cleared; 1 on success, else 0 with nothing changed. */
    int tovel_eq_prepare (double rate);
    /** Sets pending band index (frequency, gain and Q clamped, sections from type and slope);
        false, changing nothing, for index >= 8 or type >= 6. */
    bool setBand (std::uint32_t index, std::uint32_t type, std::int64_t slope, bool enabled, double frequency,
                  double gainDb, double q);
    /** Sets the pending output gain from dB clamped to -24..+12 (non-finite: 0 dB). */
    void setOutputGainDb (double db);
    /** Sets the pending bypass. */
    void setBypass (bool bypass);
    /** Sets the pending solo band: 0..7 kept, anything else none. */
    void setSoloBand (std::int64_t band);
    /** Makes the pending parameters take effect: at once with cleared state when reset, else by a
        glide or a crossfade; during a crossfade the commit waits for its end. */
    void commit (bool reset);
    /** Filters frames samples of both input buffers into the output buffers; 1 on success, 0 when
        frames is outside 0..2048 or the engine is not prepared. */
    int tovel_eq_process (int frames);

    /** Input buffer of channel 0 or 1 (2048 samples); null for another channel. */
    float* input (std::uint32_t channel);
    /** Output buffer of channel 0 or 1 (2048 samples); null for another channel. */
    float* output (std::uint32_t channel);
    /** Peak magnitudes since the last clear: input left, input right, output left, output right. */
    float* meters() { return meterPeaks.data(); }
    /** Sets the four meters to 0. */
    void clearMeters() { meterPeaks = {}; }
    /** Non-finite or runaway values replaced since the last prepare. */
    std::uint32_t faults() const { return faultCount; }
    /** Whether a prepare succeeded. */
    bool isPrepared() const { return prepared; }
    /** Rate of the last successful prepare (48000 before). */
    double rate() const { return sampleRate; }
    /** The parameters being set, not yet committed. */
    const Parameters& pendingParameters() const { return pending; }
    /** Frames of a crossfade or a glide: trunc(0.03 x rate), at least 1. */
    std::uint32_t transitionFrames() const { return crossfadeLength; }
    /** Frames left in the running bank crossfade. */
    std::uint32_t crossfadeFramesLeft() const { return crossfadeRemaining; }
    /** Frames left in the active bank's coefficient glide. */
    std::uint32_t glideFramesLeft() const { return banks[static_cast<std::size_t> (activeBank)].glideRemaining; }
    /** Frames left in the output-gain and bypass glide. */
    std::uint32_t mixGlideFramesLeft() const { return mixGlideRemaining; }

private:
    using Pair = double __attribute__ ((vector_size (16))); // left and right lanes

    // One section with every coefficient in both lanes, so the stereo filter runs as pairs.
    struct Section
    {
        Pair b0, b1, b2, a1, a2;
    };

    struct Bank
    {
        std::array<Section, sectionCount> current;
        std::array<Section, sectionCount> target;
        std::array<std::array<Pair, 2>, sectionCount> state; // s1, s2 of each section, per channel lane
        std::array<bool, sectionCount> moving; // current differs from target
        std::uint32_t glideRemaining = 0;
    };

    void configure (Bank& bank, bool fresh);
    bool topologyChanged() const;
    static void renew (Bank& bank);
    static void glide (Bank& bank);
    Pair run (Bank& bank, Pair x);
    void runBoth (Bank& active, Bank& previous, Pair x, Pair& y, Pair& old);
    Pair section (const Section& c, std::array<Pair, 2>& state, Pair x);
    void sectionFault (Pair& y, std::array<Pair, 2>& state, Pair ok);
    void filter (int frames);
    void filterFused (int frames);
    void filterPlain (int frames);

    double sampleRate = 48000.0;
    Parameters pending {};
    Parameters committed {};
    std::array<Bank, 2> banks {};
    std::int32_t activeBank = 0;
    std::uint32_t crossfadeRemaining = 0;
    std::uint32_t crossfadeLength = 1440;
    bool commitDeferred = false;
    bool prepared = false;
    double wet = 1.0, wetTarget = 1.0;
    double gain = 1.0, gainTarget = 1.0;
    std::uint32_t mixGlideRemaining = 0;
    alignas (16) std::array<std::array<float, maxFrames>, 2> inputs {};
    alignas (16) std::array<std::array<float, maxFrames>, 2> outputs {};
    std::array<float, 4> meterPeaks {};
    std::uint32_t faultCount = 0;
};

} // namespace first_eq

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace first_eq
{
namespace
{
constexpr double g_pi = 3.14159265358979323846;
constexpr double g_runaway = 1e12;
constexpr double g_denormal = 1e-30;

using Mask = long __attribute__ ((vector_size (16)));

bool detectFma()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("fma");
}

const bool g_hasFma = detectFma();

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
        case 0: return normalised (1 + alpha * A, -2 * c, 1 - alpha * A, 1 + alpha / A, -2 * c, 1 - alpha / A);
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
} // namespace

EqEngine::EqEngine()
{
    for (auto& bank : banks)
        renew (bank);
}

void EqEngine::renew (Bank& bank)
{
    const Section identity { pair (1), pair (0), pair (0), pair (0), pair (0) };
    bank.current.fill (identity);
    bank.target.fill (identity);
    for (auto& s : bank.state)
        s = { pair (0), pair (0) };
    bank.moving.fill (false);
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
    for (std::size_t i = 0; i < sectionCount; ++i)
    {
        const auto& c = sections[i];
        bank.target[i] = { pair (c.b0), pair (c.b1), pair (c.b2), pair (c.a1), pair (c.a2) };
        if (fresh)
            bank.current[i] = bank.target[i];
        const auto& now = bank.current[i];
        const auto& to = bank.target[i];
        bank.moving[i] = now.b0[0] != to.b0[0] || now.b1[0] != to.b1[0] || now.b2[0] != to.b2[0] || now.a1[0] != to.a1[0]
                         || now.a2[0] != to.a2[0];
    }
    bank.glideRemaining = fresh ? 0 : crossfadeLength;
}

void EqEngine::glide (Bank& bank)
{
    const auto g = bank.glideRemaining;
    if (g == 0)
        return;
    if (g == 1)
    {
        bank.current = bank.target;
    }
    else
    {
        const Pair step = pair (1.0 / g);
        for (std::size_t i = 0; i < sectionCount; ++i)
        {
            if (! bank.moving[i])
                continue; // current equals target: the step would change nothing
            auto& c = bank.current[i];
            const auto& t = bank.target[i];
            c.b0 += (t.b0 - c.b0) * step;
            c.b1 += (t.b1 - c.b1) * step;
            c.b2 += (t.b2 - c.b2) * step;
            c.a1 += (t.a1 - c.a1) * step;
            c.a2 += (t.a2 - c.a2) * step;
        }
    }
    bank.glideRemaining = g - 1;
}

// A lane whose section output or new state is not finite, or whose output runs away: that lane's
// state restarts from zero and its output is 0.
void EqEngine::sectionFault (Pair& y, std::array<Pair, 2>& state, Pair ok)
{
    for (int lane = 0; lane < 2; ++lane)
    {
        if (ok[lane] != 0)
            continue;
        ++faultCount;
        y[lane] = 0;
        state[0][lane] = 0;
        state[1][lane] = 0;
    }
}

// One section on both channel lanes, transposed direct form II, with its guards.
__attribute__ ((always_inline)) inline EqEngine::Pair EqEngine::section (const Section& c, std::array<Pair, 2>& s, Pair x)
{
    const Pair limit = pair (g_runaway), huge = pair (DBL_MAX), tiny = pair (g_denormal);
    const Mask magnitude = (Mask {} + 0x7fffffffffffffffL);
    Pair y = c.b0 * x + s[0];
    const Pair s1 = c.b1 * x - c.a1 * y + s[1];
    const Pair s2 = c.b2 * x - c.a2 * y;
    const Pair ay = (Pair) ((Mask) y & magnitude);
    const Pair a1 = (Pair) ((Mask) s1 & magnitude);
    const Pair a2 = (Pair) ((Mask) s2 & magnitude);
    const Mask ok = (ay <= limit) & (a1 <= huge) & (a2 <= huge);
    s[0] = (Pair) ((Mask) s1 & (a1 >= tiny));
    s[1] = (Pair) ((Mask) s2 & (a2 >= tiny));
    if ((ok[0] & ok[1]) == 0) [[unlikely]]
        sectionFault (y, s, (Pair) ok);
    return y;
}

// Both channels through all 32 sections of a bank.
__attribute__ ((always_inline)) inline EqEngine::Pair EqEngine::run (Bank& bank, Pair x)
{
    for (std::size_t i = 0; i < sectionCount; ++i)
        x = section (bank.current[i], bank.state[i], x);
    return x;
}

// Both banks of a crossfade side by side, so the two independent chains overlap.
__attribute__ ((always_inline)) inline void EqEngine::runBoth (Bank& active, Bank& previous, Pair x, Pair& y, Pair& old)
{
    Pair a = x, b = x;
    for (std::size_t i = 0; i < sectionCount; ++i)
    {
        a = section (active.current[i], active.state[i], a);
        b = section (previous.current[i], previous.state[i], b);
    }
    y = a;
    old = b;
}

// The frame loop of tovel_eq_process.
__attribute__ ((always_inline)) inline void EqEngine::filter (int frames)
{
    for (int i = 0; i < frames; ++i)
    {
        if (commitDeferred && crossfadeRemaining == 0)
            commit (false);
        auto& active = banks[static_cast<std::size_t> (activeBank)];
        auto& previous = banks[static_cast<std::size_t> (1 - activeBank)];
        glide (active);
        if (crossfadeRemaining > 0)
            glide (previous);
        if (const auto m = mixGlideRemaining; m > 0)
        {
            wet += (wetTarget - wet) / m;
            gain += (gainTarget - gain) / m;
            mixGlideRemaining = m - 1;
        }
        const auto n = static_cast<std::size_t> (i);
        Pair x { inputs[0][n], inputs[1][n] };
        for (int ch = 0; ch < 2; ++ch)
        {
            if (! std::isfinite (x[ch]))
            {
                ++faultCount;
                x[ch] = 0;
            }
        }
        Pair y;
        if (crossfadeRemaining > 0)
        {
            const double a = 1.0 - static_cast<double> (crossfadeRemaining) / crossfadeLength;
            Pair old;
            runBoth (active, previous, x, y, old);
            y = y * a + old * (1.0 - a);
        }
        else
        {
            y = run (active, x);
        }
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
}

// The same frame loop built twice: with fused multiply-add where the processor has it, and without.
// (Not an ifunc: its resolver would run before a sanitizer's runtime is up.)
__attribute__ ((target ("fma"))) void EqEngine::filterFused (int frames)
{
    filter (frames);
}

void EqEngine::filterPlain (int frames)
{
    filter (frames);
}

int EqEngine::tovel_eq_process (int frames)
{
    if (static_cast<unsigned> (frames) > static_cast<unsigned> (maxFrames) || ! prepared)
        return 0;
    if (g_hasFma)
        filterFused (frames);
    else
        filterPlain (frames);
    return 1;
}

} // namespace first_eq
