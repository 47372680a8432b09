// Figures for the Studio engine's parts at 48 kHz in 256-frame blocks: time per block as a share of
// the block's real-time budget (one core), the target beside it, and evidence that the work was
// done (segments cut, frames placed and metered, output level). Each figure is the best of three
// runs over 20 s of audio, so that other programs on the machine weigh on it less. Nothing is
// asserted. Sections are functions returning rows; add a section for each new part.
#include "rackmond/studio/NativeRecordingTimeline.h"
#include "rackmond/studio/NativeSendEffects.h"
#include "rackmond/studio/NativeStereoMeter.h"
#include "rackmond/studio/NativeTransport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr double g_rate = 48000.0;
constexpr uint32_t g_block = 256;
constexpr int g_blocks = (int) (20 * g_rate / g_block);
constexpr int g_lanes = 64;
using Clock = std::chrono::steady_clock;

struct Row
{
    std::string name;
    double secondsPerBlock = 0;
    std::string evidence;
    std::string target;
};

double budgetShare (double secondsPerBlock)
{
    return secondsPerBlock / (g_block / g_rate);
}

/** Runs `body` for every block three times (after `setUp` each time); the best run's mean time
    per block. `body` times its own work and returns the seconds spent. */
double bestOfThree (const std::function<void()>& setUp, const std::function<double (int)>& body)
{
    double best = 1e30;
    for (int run = 0; run < 3; ++run)
    {
        setUp();
        double seconds = 0;
        for (int b = 0; b < g_blocks; ++b)
            seconds += body (b);
        best = std::min (best, seconds / g_blocks);
    }
    return best;
}

template <typename Work>
double timed (Work&& work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double> (Clock::now() - start).count();
}

std::string format (const char* pattern, double a, double b = 0)
{
    char text[160];
    std::snprintf (text, sizeof text, pattern, a, b);
    return text;
}

/** Noise at about -12 dBFS, different on each channel. */
std::vector<float> noise (size_t frames, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> uniform (-0.43f, 0.43f);
    std::vector<float> x (frames);
    for (auto& v : x)
        v = uniform (random);
    return x;
}

std::vector<Row> transportAndMeters()
{
    std::vector<Row> rows;

    // The engine renders the transport, appends the chunk to the recording timeline and looks up
    // every frame's placement one block of delay ago; here a one-second loop wraps every 187 blocks.
    NativeTransport transport;
    NativeRecordingTimeline timeline;
    auto block = std::make_unique<NativeTransport::Block>();
    uint64_t segments = 0, placed = 0, frame = 0;
    double timelineSeconds = 0;
    const auto setUp = [&] {
        transport.prepare (g_rate);
        timeline.prepare (g_rate, 0);
        timeline.setDelay (g_block);
        NativeTransport::Command loop { .revision = 1, .playing = true, .locate = true, .loop = true,
                                        .position = 0, .loopStart = 0, .loopEnd = (int64_t) g_rate };
        transport.publish (loop);
        segments = placed = frame = 0;
        timelineSeconds = 0;
    };
    double bestTimeline = 1e30;
    const double transportTime = bestOfThree (
        [&] {
            if (frame > 0)
                bestTimeline = std::min (bestTimeline, timelineSeconds / g_blocks);
            setUp();
        },
        [&] (int) {
            const double seconds = timed ([&] { transport.render (g_block, *block); });
            timelineSeconds += timed ([&] {
                timeline.append (*block, 0);
                for (uint32_t i = 0; i < g_block; ++i)
                    placed += timeline.lookup (frame + i) != nullptr;
            });
            segments += block->segmentCount;
            frame += g_block;
            return seconds;
        });
    bestTimeline = std::min (bestTimeline, timelineSeconds / g_blocks);
    rows.push_back ({ "transport (per engine)", transportTime, format ("%.0f segments cut", (double) segments),
                      "<= 0.02 %" });
    rows.push_back ({ "recording timeline, every frame placed", bestTimeline,
                      format ("%.0f frames placed", (double) placed), "" });

    // One meter per lane, read as a status reply would read it, every 50 blocks (not timed).
    const auto left = noise (g_block, 1), right = noise (g_block, 2);
    std::vector<std::unique_ptr<NativeStereoMeter>> meters;
    for (int l = 0; l < g_lanes; ++l)
        meters.push_back (std::make_unique<NativeStereoMeter>());
    uint64_t metered = 0;
    float peak = 0;
    const double meterTime = bestOfThree (
        [&] {
            for (auto& m : meters)
                m->reset();
            metered = 0;
        },
        [&] (int b) {
            const uint64_t end = (uint64_t) (b + 1) * g_block;
            const double seconds = timed ([&] {
                for (auto& m : meters)
                    m->publish (left.data(), right.data(), (int) g_block, 1, end);
            });
            if (b % 50 == 49)
                for (auto& m : meters)
                {
                    const auto f = m->read (1, end, (uint64_t) g_rate);
                    metered += f.frames;
                    peak = std::max (peak, f.pkL);
                }
            return seconds;
        });
    rows.push_back ({ "meter (per lane)", meterTime / g_lanes,
                      format ("%.0f frames metered over 64 lanes, peak %.3f", (double) metered, peak), "<= 0.02 %" });
    return rows;
}

std::vector<Row> sendEffects()
{
    std::vector<Row> rows;
    const auto sourceLeft = noise ((size_t) g_blocks * g_block, 3), sourceRight = noise ((size_t) g_blocks * g_block, 4);
    std::vector<float> left (g_block), right (g_block);
    std::unique_ptr<NativeSendEffects> fx;
    NativeSendSettings settings;
    settings.revision = 1;
    settings.delayFeedback = 0.6f;

    double sumSquares[2] = { 0, 0 };
    const auto runBuses = [&] (std::vector<uint32_t> buses) {
        return bestOfThree (
            [&] {
                fx = createNativeSendProcessors();
                fx->prepare (g_rate);
                fx->update (settings);
                sumSquares[0] = sumSquares[1] = 0;
            },
            [&] (int b) {
                double seconds = 0;
                for (uint32_t bus : buses)
                {
                    std::copy_n (sourceLeft.begin() + (ptrdiff_t) b * g_block, g_block, left.begin());
                    std::copy_n (sourceRight.begin() + (ptrdiff_t) b * g_block, g_block, right.begin());
                    seconds += timed ([&] { fx->process (bus, left.data(), right.data(), g_block); });
                    for (uint32_t i = 0; i < g_block; ++i)
                        sumSquares[bus == 0 ? 0 : 1] += 0.5 * ((double) left[i] * left[i] + (double) right[i] * right[i]);
                }
                return seconds;
            });
    };
    const auto rmsDb = [] (double sum) {
        return 20 * std::log10 (std::sqrt (sum / ((double) g_blocks * g_block)) + 1e-30);
    };
    const double reverb = runBuses ({ 0 });
    rows.push_back ({ "send A reverb", reverb, format ("output RMS %.1f dBFS", rmsDb (sumSquares[0])), "" });
    const double delay = runBuses ({ 1 });
    rows.push_back ({ "send B delay", delay, format ("output RMS %.1f dBFS", rmsDb (sumSquares[1])), "" });
    const double both = runBuses ({ 0, 1 });
    rows.push_back ({ "both send effects", both,
                      format ("output RMS A %.1f dBFS, B %.1f dBFS", rmsDb (sumSquares[0]), rmsDb (sumSquares[1])),
                      "<= 0.5 %" });
    return rows;
}

void printSection (const char* title, const std::vector<Row>& rows)
{
    std::printf ("\n%s\n", title);
    for (const auto& r : rows)
        std::printf ("  %-40s %8.3f us  %7.4f %%  %-10s %s\n", r.name.c_str(), r.secondsPerBlock * 1e6,
                     100 * budgetShare (r.secondsPerBlock), r.target.c_str(), r.evidence.c_str());
}
} // namespace

int main()
{
    std::printf ("Studio engine, 48 kHz, 256-frame blocks (budget %.3f ms): time per block, share of one core\n",
                 1000.0 * g_block / g_rate);
    printSection ("Transport and meters", transportAndMeters());
    printSection ("Send effects (input: stereo noise at -12 dBFS)", sendEffects());
    return 0;
}
