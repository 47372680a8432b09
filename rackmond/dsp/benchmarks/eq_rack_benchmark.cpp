// Figures for the insert-rack EQ and the rack compressor at 48 kHz stereo, each beside a plain form
// of the same work run in the same program:
//  - one EQ device, steady, gliding and crossfading, at 14 and at 32 sections in use, against the
//    plain double-precision form of each state's work: a biquad cascade of the same sections, the
//    cascade gliding its coefficients, or two cascades crossfaded (target: ours <= 0.5 x the plain
//    form of the same state's work), and beside the steady plain cascade;
//  - one Studio lane's rack devices, the compressor against the EQ (target: the compressor <= 2 x
//    the EQ);
//  - a rack of eight devices per 256-frame block as a share of the real-time budget.
// Times are this thread's CPU time, the best of several runs taken in turns with the reference, so
// other programs on a busy machine count little; the absolute shares are printed with the ratios.
// Exits 1 when an output is silent, a glide or crossfade it times never ran, the plain cascade does
// not filter like the EQ, or the compressor never reduced the gain.
#include "rackmond/dsp/EqEngine.h"
#include "rackmond/dsp/NativeChainTelemetry.h"
#include "rackmond/dsp/NativeCompressor.h"
#include "rackmond/dsp/NativeDeviceChain.h"
#include "rackmond/dsp/NativeMonitorEq.h"
#include "test_support/CpuModel.h"
#include "test_support/CpuTime.h"
#include "test_support/NativeRackFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

namespace
{
constexpr double g_pi = 3.14159265358979323846;
constexpr double g_rate = 48000;
constexpr int g_seconds = 10;
constexpr int g_runs = 5;

double cpuSeconds()
{
    return tovel_test::threadCpuSeconds();
}

std::vector<float> programme (std::size_t frames)
{
    std::vector<float> x (frames);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < frames; ++i)
    {
        seed = seed * 1664525u + 1013904223u;
        const double noise = (static_cast<double> (seed >> 8) / 16777216.0 - 0.5) * 0.1;
        x[i] = static_cast<float> (0.4 * std::sin (2 * g_pi * 220 * static_cast<double> (i) / g_rate) + noise);
    }
    return x;
}

// The EQ's band settings: every band on, slope 48 for the pass filters (4 sections, the others 1).
struct Setup
{
    const char* name;
    int sections;
    unsigned types[8];
    double frequencies[8];
};

const Setup g_mixed { "8 bands of every type, two 48 dB pass filters", 14, { 3, 1, 0, 0, 0, 5, 2, 4 },
                      { 40, 120, 300, 800, 1600, 3500, 8000, 14000 } };
const Setup g_allPass { "8 pass filters at 48 dB", 32, { 3, 3, 3, 3, 4, 4, 4, 4 },
                        { 20, 24, 28, 32, 14000, 15000, 16000, 17000 } };

double bandGain (unsigned b)
{
    return b % 2 == 0 ? 4 : -3;
}

constexpr double g_q = 1.2;

void eightBands (tovel::EqEngine& eq, const Setup& setup, double shift)
{
    for (unsigned b = 0; b < 8; ++b)
        eq.setBand (b, setup.types[b], 48, true, setup.frequencies[b] * shift, bandGain (b), g_q);
}

// The reference: the same sections as the Audio EQ Cookbook gives them, run the plain way, frame
// by frame through every section in double precision, transposed direct form II, nothing guarded.
struct PlainSection
{
    double b0, b1, b2, a1, a2;
    double z1[2] {}, z2[2] {};
};

PlainSection normalised (double b0, double b1, double b2, double a0, double a1, double a2)
{
    return { b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0 };
}

// The sections of the eight bands (frequencies times shift), or of the first seven.
std::vector<PlainSection> plainSections (const Setup& setup, double shift = 1.0, unsigned bands = 8)
{
    std::vector<PlainSection> out;
    for (unsigned b = 0; b < bands; ++b)
    {
        const unsigned type = setup.types[b];
        const int n = type == 3 || type == 4 ? 4 : 1;
        const double w = 2 * g_pi * setup.frequencies[b] * shift / g_rate, s = std::sin (w), c = std::cos (w);
        const double A = std::pow (10.0, bandGain (b) / 40), shelf = std::sqrt (2 * A) * s;
        for (int k = 1; k <= n; ++k)
        {
            const double q = n > 1 ? g_q / (2 * std::cos ((2 * k - 1) * g_pi / (4 * n))) : g_q;
            const double alpha = s / (2 * q);
            switch (type)
            {
                case 0: out.push_back (normalised (1 + alpha * A, -2 * c, 1 - alpha * A, 1 + alpha / A, -2 * c, 1 - alpha / A)); break;
                case 1:
                    out.push_back (normalised (A * ((A + 1) - (A - 1) * c + shelf), 2 * A * ((A - 1) - (A + 1) * c),
                                               A * ((A + 1) - (A - 1) * c - shelf), (A + 1) + (A - 1) * c + shelf,
                                               -2 * ((A - 1) + (A + 1) * c), (A + 1) + (A - 1) * c - shelf));
                    break;
                case 2:
                    out.push_back (normalised (A * ((A + 1) + (A - 1) * c + shelf), -2 * A * ((A - 1) + (A + 1) * c),
                                               A * ((A + 1) + (A - 1) * c - shelf), (A + 1) - (A - 1) * c + shelf,
                                               2 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - shelf));
                    break;
                case 3: out.push_back (normalised ((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha)); break;
                case 4: out.push_back (normalised ((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha)); break;
                default: out.push_back (normalised (1, -2 * c, 1, 1 + alpha, -2 * c, 1 - alpha)); break;
            }
        }
    }
    return out;
}

__attribute__ ((noinline)) void plainCascade (std::vector<PlainSection>& sections, const float* inLeft,
                                              const float* inRight, float* outLeft, float* outRight, int frames)
{
    for (int i = 0; i < frames; ++i)
    {
        double l = inLeft[i], r = inRight[i];
        for (auto& s : sections)
        {
            const double yl = s.b0 * l + s.z1[0];
            s.z1[0] = s.b1 * l - s.a1 * yl + s.z2[0];
            s.z2[0] = s.b2 * l - s.a2 * yl;
            const double yr = s.b0 * r + s.z1[1];
            s.z1[1] = s.b1 * r - s.a1 * yr + s.z2[1];
            s.z2[1] = s.b2 * r - s.a2 * yr;
            l = yl;
            r = yr;
        }
        outLeft[i] = static_cast<float> (l);
        outRight[i] = static_cast<float> (r);
    }
}

// The plain form of a glide: every coefficient of every section a share of the way to its target
// each frame, over 30 ms, then the cascade; a new glide (to the other frequencies) right after.
struct PlainGlide
{
    std::vector<PlainSection> sections, targets[2];
    int remaining = 0, toward = 0;

    void process (const float* inLeft, const float* inRight, float* outLeft, float* outRight, int frames)
    {
        constexpr int length = 1440;
        for (int i = 0; i < frames; ++i)
        {
            if (remaining == 0)
            {
                toward = 1 - toward;
                remaining = length;
            }
            const double share = 1.0 / remaining--;
            for (std::size_t k = 0; k < sections.size(); ++k)
            {
                auto& c = sections[k];
                const auto& t = targets[toward][k];
                c.b0 += (t.b0 - c.b0) * share;
                c.b1 += (t.b1 - c.b1) * share;
                c.b2 += (t.b2 - c.b2) * share;
                c.a1 += (t.a1 - c.a1) * share;
                c.a2 += (t.a2 - c.a2) * share;
            }
            plainCascade (sections, inLeft + i, inRight + i, outLeft + i, outRight + i, 1);
        }
    }
};

// The plain form of a crossfade: two cascades (one of them without the eighth band) on the same
// input, the newer weighed in linearly over 30 ms; then a fresh one of the other kind fades in.
struct PlainCrossfade
{
    std::vector<PlainSection> kinds[2], newer, older;
    int remaining = 0, kind = 0;

    void process (const float* inLeft, const float* inRight, float* outLeft, float* outRight, int frames)
    {
        constexpr int length = 1440;
        for (int i = 0; i < frames; ++i)
        {
            if (remaining == 0)
            {
                kind = 1 - kind;
                older = newer;
                newer = kinds[kind];
                remaining = length;
            }
            const double a = 1.0 - static_cast<double> (remaining--) / length;
            float l[2], r[2];
            plainCascade (newer, inLeft + i, inRight + i, &l[0], &r[0], 1);
            plainCascade (older, inLeft + i, inRight + i, &l[1], &r[1], 1);
            outLeft[i] = static_cast<float> (l[0] * a + l[1] * (1.0 - a));
            outRight[i] = static_cast<float> (r[0] * a + r[1] * (1.0 - a));
        }
    }
};

enum class Load
{
    steady,
    gliding,
    crossfading
};

struct Figures
{
    double cpuPercent = 1e9; // best run
    int started = 0;              // glides or crossfades begun
    std::size_t activeFrames = 0; // frames processed while one was under way
    std::size_t frames = 0;
    double outputRms = 0;
};

double percentOf (double seconds)
{
    return 100.0 * seconds / g_seconds;
}

// One EQ device for ten seconds of audio, its input copied in block by block as a rack does.
void runEq (Figures& figures, const Setup& setup, Load load, int block, const std::vector<float>& input)
{
    auto eq = std::make_unique<tovel::EqEngine>();
    eq->tovel_eq_prepare (g_rate);
    eightBands (*eq, setup, 1.0);
    eq->commit (true);
    const std::size_t total = static_cast<std::size_t> (g_rate) * g_seconds;
    Figures run;
    double squares = 0;
    std::size_t position = 0;
    int blockIndex = 0;
    const double start = cpuSeconds();
    for (std::size_t done = 0; done < total; done += static_cast<std::size_t> (block), ++blockIndex)
    {
        if (load == Load::gliding && eq->glideFramesLeft() == 0)
        {
            eightBands (*eq, setup, blockIndex % 2 == 0 ? 1.1 : 1.0);
            eq->commit (false);
            ++run.started;
        }
        if (load == Load::crossfading && eq->crossfadeFramesLeft() == 0)
        {
            // A band switched on and off: structural, so a fresh bank fades in every 30 ms.
            eq->setBand (7, setup.types[7], 48, blockIndex % 2 == 0, setup.frequencies[7], bandGain (7), g_q);
            eq->commit (false);
            ++run.started;
        }
        const std::uint32_t left = load == Load::gliding       ? eq->glideFramesLeft()
                                   : load == Load::crossfading ? eq->crossfadeFramesLeft()
                                                               : 0;
        run.activeFrames += std::min<std::size_t> (left, static_cast<std::size_t> (block));
        for (int i = 0; i < block; ++i, ++position)
        {
            const float v = input[position % input.size()];
            eq->input (0)[i] = v;
            eq->input (1)[i] = -v;
        }
        eq->tovel_eq_process (block);
        for (int i = 0; i < block; ++i)
            squares += static_cast<double> (eq->output (0)[i]) * eq->output (0)[i];
    }
    const double seconds = cpuSeconds() - start;
    run.frames = total;
    run.outputRms = std::sqrt (squares / static_cast<double> (total));
    run.cpuPercent = std::min (figures.cpuPercent, percentOf (seconds));
    figures = run;
}

// The plain cascade over the same input, its output written block by block.
// The plain form of the same work over the same input, its output written block by block.
void runPlain (Figures& figures, const Setup& setup, Load load, int block, const std::vector<float>& input)
{
    auto sections = plainSections (setup);
    PlainGlide glide { sections, { plainSections (setup, 1.0), plainSections (setup, 1.1) } };
    PlainCrossfade crossfade { { sections, plainSections (setup, 1.0, 7) }, sections, {} };
    const std::size_t total = static_cast<std::size_t> (g_rate) * g_seconds;
    std::vector<float> left (static_cast<std::size_t> (block)), right (left.size()), inLeft (left.size()), inRight (left.size());
    double squares = 0;
    std::size_t position = 0;
    const double start = cpuSeconds();
    for (std::size_t done = 0; done < total; done += static_cast<std::size_t> (block))
    {
        for (int i = 0; i < block; ++i, ++position)
        {
            const float v = input[position % input.size()];
            inLeft[static_cast<std::size_t> (i)] = v;
            inRight[static_cast<std::size_t> (i)] = -v;
        }
        if (load == Load::gliding)
            glide.process (inLeft.data(), inRight.data(), left.data(), right.data(), block);
        else if (load == Load::crossfading)
            crossfade.process (inLeft.data(), inRight.data(), left.data(), right.data(), block);
        else
            plainCascade (sections, inLeft.data(), inRight.data(), left.data(), right.data(), block);
        for (int i = 0; i < block; ++i)
            squares += static_cast<double> (left[static_cast<std::size_t> (i)]) * left[static_cast<std::size_t> (i)];
    }
    const double seconds = cpuSeconds() - start;
    figures.frames = total;
    figures.outputRms = std::sqrt (squares / static_cast<double> (total));
    figures.cpuPercent = std::min (figures.cpuPercent, percentOf (seconds));
}

// Largest difference between the steady EQ and the plain cascade over the first second.
double plainAgainstEq (const Setup& setup, const std::vector<float>& input)
{
    auto eq = std::make_unique<tovel::EqEngine>();
    eq->tovel_eq_prepare (g_rate);
    eightBands (*eq, setup, 1.0);
    eq->commit (true);
    auto sections = plainSections (setup);
    constexpr int block = 256;
    std::vector<float> left (block), right (block), inRight (block);
    double worst = 0;
    for (std::size_t at = 0; at + block <= input.size(); at += block)
    {
        for (int i = 0; i < block; ++i)
        {
            eq->input (0)[i] = input[at + static_cast<std::size_t> (i)];
            eq->input (1)[i] = inRight[static_cast<std::size_t> (i)] = -input[at + static_cast<std::size_t> (i)];
        }
        eq->tovel_eq_process (block);
        plainCascade (sections, input.data() + at, inRight.data(), left.data(), right.data(), block);
        for (int i = 0; i < block; ++i)
            worst = std::max ({ worst, (double) std::abs (left[static_cast<std::size_t> (i)] - eq->output (0)[i]),
                                (double) std::abs (right[static_cast<std::size_t> (i)] - eq->output (1)[i]) });
    }
    return worst;
}

const char* frameLoopName()
{
    switch (tovel::EqEngine::widestFrameLoop())
    {
        case tovel::EqEngine::FrameLoop::fused8: return "fused multiply-add, 8 lanes";
        case tovel::EqEngine::FrameLoop::fused4: return "fused multiply-add, 4 lanes";
        case tovel::EqEngine::FrameLoop::plain: break;
    }
    return "plain, 2 lanes";
}

bool eqFigures()
{
    constexpr double target = 0.5;
    bool ok = true;
    const auto input = programme (static_cast<std::size_t> (g_rate));
    for (const Setup* setup : { &g_mixed, &g_allPass })
    {
        const double agreement = plainAgainstEq (*setup, input);
        std::printf ("EQ engine, %s: %d of 32 sections, double, stereo, 48 kHz\n", setup->name, setup->sections);
        std::printf ("  reference: a plain double cascade of the same %d sections, frame by frame, unguarded;\n"
                     "  it gives the steady EQ's output within %.2g\n",
                     setup->sections, agreement);
        if (! (agreement < 1e-4))
        {
            std::printf ("  FAIL: the plain cascade does not filter like the EQ\n");
            ok = false;
        }
        for (int block : { 256, 2048 })
        {
            const Load loads[3] { Load::steady, Load::gliding, Load::crossfading };
            Figures plain[3], eq[3];
            for (int run = 0; run < g_runs; ++run)
                for (int l = 0; l < 3; ++l)
                {
                    runPlain (plain[l], *setup, loads[l], block, input);
                    runEq (eq[l], *setup, loads[l], block, input);
                }
            std::printf ("  block %4d: plain cascade %.3f %% of one core (output RMS %.4f)\n", block, plain[0].cpuPercent,
                         plain[0].outputRms);
            const char* names[3] { "steady", "gliding", "crossfading" };
            for (int l = 0; l < 3; ++l)
            {
                const auto& f = eq[l];
                const double ratio = f.cpuPercent / plain[0].cpuPercent, same = f.cpuPercent / plain[l].cpuPercent;
                std::printf ("    %-11s ours %.3f %%  ours / plain %s %.3f %% = %.2f  (target <= %.1f: %s)", names[l],
                             f.cpuPercent, loads[l] == Load::steady ? "cascade" : names[l], plain[l].cpuPercent, same,
                             target, same <= target ? "ok" : "MISS");
                if (loads[l] != Load::steady)
                    std::printf ("  ours / plain cascade %.2f", ratio);
                std::printf ("\n      output RMS %.4f", f.outputRms);
                if (loads[l] != Load::steady)
                    std::printf (", %d begun, under way for %.1f %% of frames", f.started,
                                 100.0 * static_cast<double> (f.activeFrames) / static_cast<double> (f.frames));
                std::printf ("\n");
                if (! (f.outputRms > 1e-4) || (loads[l] != Load::steady && (f.started == 0 || f.activeFrames == 0)))
                {
                    std::printf ("    FAIL: %s output silent or the state never ran\n", names[l]);
                    ok = false;
                }
                if (! (plain[l].outputRms > 1e-4))
                {
                    std::printf ("    FAIL: the plain %s output is silent\n", names[l]);
                    ok = false;
                }
            }
        }
    }
    return ok;
}

// One Studio lane's devices as the Studio benchmark sets them (an EQ with one peaking band at 1 kHz,
// +6 dB; a compressor at -24 dB), each fed the same noise in 256-frame blocks the way the rack
// feeds it.
bool laneFigures()
{
    constexpr int block = 256;
    constexpr double target = 2.0;
    const std::size_t total = static_cast<std::size_t> (g_rate) * g_seconds;
    std::vector<float> left (total), right (total);
    std::uint32_t seed = 99;
    for (std::size_t i = 0; i < total; ++i)
    {
        seed = seed * 1664525u + 1013904223u;
        left[i] = static_cast<float> (static_cast<double> (seed >> 8) / 16777216.0 - 0.5);
        seed = seed * 1664525u + 1013904223u;
        right[i] = static_cast<float> (static_cast<double> (seed >> 8) / 16777216.0 - 0.5);
    }
    double eqBest = 1e9, compressorBest = 1e9, eqRms = 0, compressorRms = 0, reduction = 0;
    for (int run = 0; run < g_runs; ++run)
    {
        auto eq = std::make_unique<NativeMonitorEq>();
        eq->prepare (g_rate);
        eq->applyAudioSettings (rack_fixtures::eqDevice (1, 6.0).eq, true);
        double squares = 0;
        double start = cpuSeconds();
        for (std::size_t at = 0; at + block <= total; at += block)
        {
            std::copy (left.begin() + (long) at, left.begin() + (long) at + block, eq->engine().input (0));
            std::copy (right.begin() + (long) at, right.begin() + (long) at + block, eq->engine().input (1));
            eq->engine().tovel_eq_process (block);
            squares += static_cast<double> (eq->engine().output (0)[block - 1]) * eq->engine().output (0)[block - 1];
        }
        eqBest = std::min (eqBest, percentOf (cpuSeconds() - start));
        eqRms = std::sqrt (squares / static_cast<double> (total / block));

        auto compressor = std::make_unique<NativeCompressor>();
        compressor->prepare (g_rate, {}, true);
        auto settings = rack_fixtures::compressorDevice (2).compressor;
        settings.thresholdDb = -24;
        compressor->restart (settings);
        squares = 0;
        std::uint64_t clock = 0;
        NativeCompressorMeterFrame frame;
        start = cpuSeconds();
        for (std::size_t at = 0; at + block <= total; at += block)
        {
            clock += block;
            compressor->process (left.data() + at, right.data() + at, block, nullptr, nullptr, true, 2, 1, clock);
            squares += static_cast<double> (compressor->outputLeft()[block - 1]) * compressor->outputLeft()[block - 1];
            while (compressor->popMeterFrame (frame))
                reduction = std::max (reduction, frame.gainReductionLeft);
        }
        compressorBest = std::min (compressorBest, percentOf (cpuSeconds() - start));
        compressorRms = std::sqrt (squares / static_cast<double> (total / block));
    }
    const double ratio = compressorBest / eqBest;
    std::printf ("One Studio lane's rack devices, 48 kHz stereo noise, 256-frame blocks\n");
    std::printf ("  EQ (one peaking band) %.3f %%  compressor (-24 dB) %.3f %% of one core\n", eqBest, compressorBest);
    std::printf ("  compressor / EQ %.2f  (target <= %.1f: %s)  EQ output RMS %.3f, compressor output RMS %.3f, "
                 "gain reduction up to %.1f dB\n",
                 ratio, target, ratio <= target ? "ok" : "MISS", eqRms, compressorRms, reduction);
    if (! (eqRms > 1e-3) || ! (compressorRms > 1e-3) || ! (reduction > 1))
    {
        std::printf ("  FAIL: a device's output is silent or the compressor never reduced\n");
        return false;
    }
    return true;
}

struct RackFigures
{
    double meanShare = 0;  // mean block time / block duration
    double worstShare = 0; // slowest block after the first second
};

RackFigures rackShare (bool analysis)
{
    constexpr int block = 256;
    auto chain = std::make_unique<NativeDeviceChain>();
    chain->prepare (g_rate);
    chain->setAnalysisEnabled (analysis);
    NativeChainSettings rack;
    rack.revision = 1;
    rack.count = 8;
    const std::uint32_t kinds[] { 0, 1, 0, 2, 1, 0, 2, 1 }; // three EQs, three compressors, two tunes
    for (std::uint32_t d = 0; d < 8; ++d)
    {
        auto& device = rack.devices[d];
        device.id = d + 1;
        device.kind = kinds[d];
        device.eq.bypass = false;
        for (std::size_t b = 0; b < 8; ++b)
            device.eq.bands[b] = { static_cast<std::int32_t> (b % 6), 50.0 * std::pow (2.0, static_cast<double> (b)), 3, 1, 24, true };
        device.compressor.lookaheadMs = 3;
        device.compressor.thresholdDb = -24;
    }
    chain->publish (rack);
    const auto input = programme (static_cast<std::size_t> (g_rate));
    const std::size_t total = static_cast<std::size_t> (g_rate) * g_seconds;
    double seconds = 0, worst = 0;
    std::size_t position = 0;
    std::vector<float> left (block), right (block);
    const double budget = block / g_rate;
    std::uint64_t clock = 0;
    for (std::size_t done = 0; done < total; done += block)
    {
        for (int i = 0; i < block; ++i, ++position)
        {
            left[static_cast<std::size_t> (i)] = input[position % input.size()];
            right[static_cast<std::size_t> (i)] = 0.5f * input[(position + 100) % input.size()];
        }
        clock += block;
        const double start = cpuSeconds();
        chain->process (left.data(), right.data(), block, 1, clock, nullptr);
        const double elapsed = cpuSeconds() - start;
        seconds += elapsed;
        if (done > static_cast<std::size_t> (g_rate))
            worst = std::max (worst, elapsed);
        if (analysis && done % 4800 == 0)
        {
            std::ostringstream out;
            writeNativeChainTelemetry (out, *chain, 1, clock, 48000); // the status thread's share, not timed
        }
    }
    return { seconds / (static_cast<double> (total) / g_rate), worst / budget };
}
} // namespace

int main()
{
    std::printf ("%s; EQ frame loop: %s\n", tovel_test::cpu_model().c_str(), frameLoopName());
    std::printf ("Best of %d runs of %d s of audio each, ours and the reference in turns\n\n", g_runs, g_seconds);
    bool ok = eqFigures();
    std::printf ("\n");
    ok = laneFigures() && ok;
    std::printf ("\nRack of 8 devices (3 EQ, 3 compressors, 2 tunes), 48 kHz, 256-frame blocks\n");
    std::printf ("  share of the real-time budget per block (1.0 = the whole 5.33 ms)\n");
    for (bool analysis : { false, true })
    {
        const auto figures = rackShare (analysis);
        std::printf ("  analysis %-3s mean %.4f  worst block %.4f\n", analysis ? "on" : "off", figures.meanShare,
                     figures.worstShare);
    }
    return ok ? 0 : 1;
}
