// Figures for the EQ engine and the insert rack at 48 kHz stereo: one EQ device's CPU share of one
// core (steady, gliding, crossfading), and a rack of eight devices per 256-frame block as a share
// of the real-time budget. Times are this thread's CPU time, so that other programs on a busy
// machine do not count. Targets are printed beside each figure. Exits non-zero when the EQ's
// output is silent or a glide or crossfade it claims to time never ran.
#include "rackmond/dsp/EqEngine.h"
#include "rackmond/dsp/NativeChainTelemetry.h"
#include "rackmond/dsp/NativeDeviceChain.h"
#include "test_support/CpuTime.h"

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>

namespace
{
constexpr double g_rate = 48000;
constexpr int g_seconds = 10;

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
        x[i] = static_cast<float> (0.4 * std::sin (2 * 3.14159265358979 * 220 * static_cast<double> (i) / g_rate) + noise);
    }
    return x;
}

// The EQ's band settings: every band on, slope 48 for the pass filters (4 sections, the others 1).
struct Setup
{
    const char* name;
    unsigned types[8];
    double frequencies[8];
};

const Setup g_mixed { "8 bands of every type, two 48 dB pass filters: 14 of 32 sections",
                      { 3, 1, 0, 0, 0, 5, 2, 4 },
                      { 40, 120, 300, 800, 1600, 3500, 8000, 14000 } };
const Setup g_allPass { "8 pass filters at 48 dB: all 32 sections",
                        { 3, 3, 3, 3, 4, 4, 4, 4 },
                        { 20, 24, 28, 32, 14000, 15000, 16000, 17000 } };

void eightBands (tovel::EqEngine& eq, const Setup& setup, double shift)
{
    for (unsigned b = 0; b < 8; ++b)
        eq.setBand (b, setup.types[b], 48, true, setup.frequencies[b] * shift, b % 2 == 0 ? 4 : -3, 1.2);
}

enum class Load
{
    steady,
    gliding,
    crossfading
};

struct EqFigures
{
    double cpuPercent = 0;
    int started = 0;             // glides or crossfades begun
    std::size_t activeFrames = 0; // frames processed while one was under way
    std::size_t frames = 0;
    double outputRms = 0;
};

// Share of one core for one EQ device, in percent.
EqFigures eqCpuPercent (const Setup& setup, Load load, int block)
{
    EqFigures figures;
    double squares = 0;
    auto eq = std::make_unique<tovel::EqEngine>();
    eq->tovel_eq_prepare (g_rate);
    eightBands (*eq, setup, 1.0);
    eq->commit (true);
    const auto input = programme (static_cast<std::size_t> (g_rate));
    const std::size_t total = static_cast<std::size_t> (g_rate) * g_seconds;
    double seconds = 0;
    std::size_t position = 0;
    int blockIndex = 0;
    for (std::size_t done = 0; done < total; done += static_cast<std::size_t> (block), ++blockIndex)
    {
        if (load == Load::gliding && eq->glideFramesLeft() == 0)
        {
            eightBands (*eq, setup, blockIndex % 2 == 0 ? 1.1 : 1.0);
            eq->commit (false);
            ++figures.started;
        }
        if (load == Load::crossfading && eq->crossfadeFramesLeft() == 0)
        {
            // A band switched on and off: structural, so a fresh bank fades in every 30 ms.
            eq->setBand (7, 4, 48, blockIndex % 2 == 0, setup.frequencies[7], 0, 1.2);
            eq->commit (false);
            ++figures.started;
        }
        const std::uint32_t left = load == Load::gliding       ? eq->glideFramesLeft()
                                   : load == Load::crossfading ? eq->crossfadeFramesLeft()
                                                               : 0;
        figures.activeFrames += std::min<std::size_t> (left, static_cast<std::size_t> (block));
        for (int i = 0; i < block; ++i, ++position)
        {
            const float v = input[position % input.size()];
            eq->input (0)[i] = v;
            eq->input (1)[i] = -v;
        }
        const double start = cpuSeconds();
        eq->tovel_eq_process (block);
        seconds += cpuSeconds() - start;
        for (int i = 0; i < block; ++i)
            squares += static_cast<double> (eq->output (0)[i]) * eq->output (0)[i];
    }
    figures.cpuPercent = 100.0 * seconds / g_seconds;
    figures.frames = total;
    figures.outputRms = std::sqrt (squares / static_cast<double> (total));
    return figures;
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
    constexpr double targetPercent = 0.5;
    bool evidenceMissing = false;
    for (const Setup* setup : { &g_mixed, &g_allPass })
    {
        std::printf ("EQ engine, %s, double, stereo, 48 kHz\n", setup->name);
        std::printf ("  share of one core, target <= %.1f %% in every state\n", targetPercent);
        for (int block : { 256, 2048 })
        {
            for (const auto& [load, name] : { std::pair { Load::steady, "steady" }, std::pair { Load::gliding, "gliding" },
                                              std::pair { Load::crossfading, "crossfading" } })
            {
                const auto f = eqCpuPercent (*setup, load, block);
                const double activeShare = 100.0 * static_cast<double> (f.activeFrames) / static_cast<double> (f.frames);
                std::printf ("  block %4d  %-11s %.3f %%  (target <= %.1f %%: %s)  output RMS %.4f", block, name, f.cpuPercent,
                             targetPercent, f.cpuPercent <= targetPercent ? "ok" : "MISS", f.outputRms);
                if (load != Load::steady)
                    std::printf ("  %d begun, under way for %.1f %% of frames", f.started, activeShare);
                std::printf ("\n");
                if (! (f.outputRms > 1e-4) || (load != Load::steady && (f.started == 0 || f.activeFrames == 0)))
                {
                    std::printf ("  FAIL: %s output silent or the state never ran\n", name);
                    evidenceMissing = true;
                }
            }
        }
    }
    std::printf ("Rack of 8 devices (3 EQ, 3 compressors, 2 tunes), 48 kHz, 256-frame blocks\n");
    std::printf ("  share of the real-time budget per block (1.0 = the whole 5.33 ms)\n");
    for (bool analysis : { false, true })
    {
        const auto figures = rackShare (analysis);
        std::printf ("  analysis %-3s mean %.4f  worst block %.4f\n", analysis ? "on" : "off", figures.meanShare,
                     figures.worstShare);
    }
    return evidenceMissing ? 1 : 0;
}
