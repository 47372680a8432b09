// Render cost of a per-track engine: the test instrument with built-in EQ, compressor and reverb
// on, at 48 kHz / 256 frames, as a fraction of the real-time budget per block; then the rate at
// which a sprint (an unheard, broadcasting track rendering ahead) builds its lead.
#include "rackmond/host/protocol/TrackCommands.h"
#include "rackmond/host/track/ServeState.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 256;

double secondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}
} // namespace

int main()
{
    const juce::ScopedJuceInitialiser_GUI gui;
    ServeState track;
    track.formatManager.addDefaultFormats();
    LoadedInfo info;
    const juce::String bundle = juce::String (TOVEL_TEST_PLUGIN_DIR) + "/TovelTestSynth.vst3";
    // An empty error string means the load succeeded.
    if (const auto error = loadInstrumentInto (track, bundle, rate, block, info); error.isNotEmpty())
    {
        std::fprintf (stderr, "cannot load the test instrument: %s\n", error.toRawUTF8());
        return 1;
    }
    track.renderer.prepare (rate, block);
    // No command here releases the four `on` lines, so they stay in force through the warm-up and
    // the measured blocks.
    for (const char* line : { "eq_on", "eq_band 0 120 4", "eq_band 1 800 -3", "eq_band 2 3000 2", "eq_band 3 9000 5",
                              "comp_on 1", "comp_set -24 4 5 80 3", "verb_on 1", "transport play", "on 48 100",
                              "on 60 100", "on 64 100", "on 67 100" })
        handleCommand (track, line);

    juce::AudioBuffer<float> buffer (2, block);
    // In seconds, like secondsSince: 256 / 48000 is about 0.00533, or 5.333 ms.
    const double budget = block / rate;
    // Untimed warm-up of 200 blocks, about 1.07 s of audio, to keep first-call costs out of the
    // figures.
    for (int i = 0; i < 200; ++i)
        track.renderer.renderInto (buffer, -1);
    std::vector<double> ratios;
    constexpr int blocks = 8000;
    // Reserved up front so that no reallocation disturbs the caches between timed blocks.
    ratios.reserve (blocks);
    for (int i = 0; i < blocks; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        track.renderer.renderInto (buffer, -1);
        // 1.0 would use up the whole block period; 0.05 is about 0.27 ms of it.
        ratios.push_back (secondsSince (start) / budget);
    }
    std::vector<double> sorted = ratios;
    std::sort (sorted.begin(), sorted.end());
    double sum = 0.0;
    for (double r : ratios)
        sum += r;
    std::printf ("render per block, fraction of the %.3f ms budget at 48 kHz / 256 (EQ, compressor, reverb on):\n",
                 budget * 1000.0);
    // The p99 index is 8000 * 0.99 = 7920, which leaves 79 slower blocks above it.
    std::printf ("  mean %.4f  p99 %.4f  max %.4f  (%d blocks)\n", sum / blocks, sorted[(size_t) (blocks * 0.99)],
                 sorted.back(), blocks);

    // Sprint: what one device block renders, and how fast back-to-back device blocks build a lead.
    handleCommand (track, "monitor 0");
    track.renderer.broadcast.allocate();
    track.renderer.broadcast.setBroadcasting (true);
    // Counted in samples: 10 s at 48 kHz is 480000, or 1875 blocks.
    const int64_t lead = (int64_t) (rate * 10.0);
    track.renderer.sprintPending.store (lead);
    juce::AudioBuffer<float> device (2, block);
    // Only the advance from here counts as sprint output, whatever position the earlier blocks
    // left behind.
    const auto startPosition = track.renderer.head.position.load();
    int deviceBlocks = 0;
    const auto start = std::chrono::steady_clock::now();
    // The loop never lowers sprintPending itself, so it ends only once the calls below have
    // brought the count to zero.
    while (track.renderer.sprintPending.load() > 0)
    {
        // The device callback is called directly, with no inputs and two outputs, so the sprint
        // runs as fast as the processor allows instead of waiting for a device clock.
        track.renderer.audioDeviceIOCallbackWithContext (nullptr, 0, device.getArrayOfWritePointers(), 2, block, {});
        // Drained once per device block inside the timed span, so its cost is part of the compute
        // figure.
        track.renderer.broadcast.drain();
        ++deviceBlocks;
    }
    const double wall = secondsSince (start);
    const auto rendered = track.renderer.head.position.load() - startPosition;
    // For example, 1875 blocks rendered over 375 device blocks give 5.00 for both ratios, since a
    // device block lasts one block of real time. The compute figure divides by measured wall time
    // instead.
    std::printf ("sprint: %.2f s of lead built in %d device blocks: %.2f blocks rendered per device block "
                 "(%.2f x real time against the device clock), %.1f x real time in compute\n",
                 (double) lead / rate, deviceBlocks, (double) rendered / block / deviceBlocks,
                 (double) rendered / (deviceBlocks * (double) block), (double) rendered / rate / wall);

    track.renderer.broadcast.setBroadcasting (false);
    teardownTrack (track);
    return 0;
}
