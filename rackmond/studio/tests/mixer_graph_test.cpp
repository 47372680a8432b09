// The mixer graph: what each strip does to a lane on its way to the master, every path aligned to
// the sample whatever the racks add, sidechain keys from other lanes, the latency word, and fader
// ramps shorter than a chunk.
#include "rackmond/studio/NativeMixerGraph.h"
#include "test_support/NativeRackFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

namespace
{
using namespace rack_fixtures;
using Mix = NativeMixerGraph::Mix;
using Source = NativeMixerGraph::Source;
using Strip = NativeMixerGraph::Strip;

/** A prepared graph and the device frame it has reached. */
struct Graph
{
    explicit Graph (const std::vector<uint64_t>& lanes, double rate = 48000.0,
                    std::unique_ptr<NativeSendEffects> (*factory)() = createNativeSendProcessors)
    {
        EXPECT_TRUE (graph->prepare (rate, lanes, factory));
    }

    /** One chunk with a constant value on each lane's two channels (lanes in order). */
    bool run (const std::vector<std::pair<float, float>>& values, int frames, std::vector<bool> active = {})
    {
        std::vector<Source> sources;
        inputs.resize (values.size() * 2);
        for (size_t l = 0; l < values.size(); ++l)
        {
            inputs[2 * l].assign ((size_t) frames, values[l].first);
            inputs[2 * l + 1].assign ((size_t) frames, values[l].second);
            sources.push_back ({ graph->track (l).laneId, inputs[2 * l].data(), inputs[2 * l + 1].data(),
                                 active.empty() || active[l] });
        }
        return runSources (sources, frames);
    }

    bool runSources (const std::vector<Source>& sources, int frames)
    {
        frame += (uint64_t) frames;
        return graph->process (sources.data(), (uint32_t) sources.size(), frames, 1, frame);
    }

    std::unique_ptr<NativeMixerGraph> graph = std::make_unique<NativeMixerGraph>();
    std::vector<std::vector<float>> inputs;
    uint64_t frame = 0;
};

Mix mixOf (uint64_t revision, const std::vector<Strip>& tracks)
{
    Mix m;
    m.revision = revision;
    for (size_t i = 0; i < tracks.size(); ++i)
        m.strips[i] = tracks[i];
    return m;
}

TEST (MixerGraph, EachStripShapesItsLaneOnTheWayToTheMaster)
{
    const double w = std::numbers::pi / 4; // pan -0.5
    struct Case
    {
        const char* what;
        std::vector<Strip> strips;
        std::vector<std::pair<float, float>> inputs;
        float left, right;
    };
    const std::vector<Case> cases = {
        { "unity at the centre", { {} }, { { 0.5f, 0.25f } }, 0.5f, 0.25f },
        { "gain 0.5", { { .gain = 0.5f } }, { { 0.5f, 0.25f } }, 0.25f, 0.125f },
        { "the centre keeps a left-only input off the right", { {} }, { { 0.5f, 0.0f } }, 0.5f, 0.0f },
        { "full left sums both inputs to the left", { { .pan = -1.0f } }, { { 0.5f, 0.25f } }, 0.75f, 0.0f },
        { "full right keeps a left-only input off the left", { { .pan = 1.0f } }, { { 0.5f, 0.0f } }, 0.0f, 0.5f },
        { "half left moves part of the right input across", { { .pan = -0.5f } }, { { 0.5f, 0.25f } },
          (float) (0.5 + 0.25 * std::cos (w)), (float) (0.25 * std::sin (w)) },
        { "muted", { { .mute = true } }, { { 0.5f, 0.25f } }, 0.0f, 0.0f },
        // Before any send settings the buses pass their sums through unprocessed.
        { "send A at 1 adds its unprocessed return", { { .sendA = 1.0f } }, { { 0.5f, 0.25f } }, 1.0f, 0.5f },
        { "send B at 0.5, post-fader", { { .gain = 0.5f, .sendB = 0.5f } }, { { 0.5f, 0.25f } }, 0.375f, 0.1875f },
        { "a solo silences the other lane", { { .solo = true }, {} }, { { 0.5f, 0.0f }, { 0.25f, 0.0f } }, 0.5f, 0.0f },
        { "but not the soloed lane's send return", { { .sendA = 1.0f, .solo = true }, {} },
          { { 0.5f, 0.0f }, { 0.25f, 0.0f } }, 1.0f, 0.0f },
        { "a muted solo is silent too", { { .mute = true, .solo = true }, {} }, { { 0.5f, 0.0f }, { 0.25f, 0.0f } },
          0.0f, 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::vector<uint64_t> lanes;
        for (size_t i = 0; i < c.strips.size(); ++i)
            lanes.push_back (i + 1);
        Graph g (lanes);
        ASSERT_TRUE (g.graph->publishMix (mixOf (1, c.strips)));
        for (int i = 0; i < 4; ++i) // past the 30 ms fader glide
            ASSERT_TRUE (g.run (c.inputs, 512));
        EXPECT_EQ (g.graph->appliedMixRevision(), 1u);
        const float l = g.graph->outputLeft()[511], r = g.graph->outputRight()[511];
        // Silence must be exactly 0: a pan law that leaks 6e-17 is still a leak.
        if (c.left == 0.0f)
            EXPECT_EQ (l, 0.0f);
        else
            EXPECT_NEAR (l, c.left, 1e-6);
        if (c.right == 0.0f)
            EXPECT_EQ (r, 0.0f);
        else
            EXPECT_NEAR (r, c.right, 1e-6);
    }
}

TEST (MixerGraph, RefusedMixesChangeNothing)
{
    struct Case
    {
        const char* what;
        std::function<void (Mix&)> spoil;
    };
    const std::vector<Case> cases = {
        { "a track gain above 1.5", [] (Mix& m) { m.strips[0].gain = 1.6f; } },
        { "a pan that is no number", [] (Mix& m) { m.strips[1].pan = std::numeric_limits<float>::quiet_NaN(); } },
        { "a track send above 1", [] (Mix& m) { m.strips[0].sendB = 1.01f; } },
        { "a master strip with a send", [] (Mix& m) { m.strips[NativeMixerGraph::masterStrip].sendA = 0.1f; } },
        { "a soloed master", [] (Mix& m) { m.strips[NativeMixerGraph::masterStrip].solo = true; } },
        { "a soloed send bus", [] (Mix& m) { m.strips[NativeMixerGraph::sendBStrip].solo = true; } },
        { "a revision that is not new", [] (Mix& m) { m.revision = 3; } },
    };
    Graph g ({ 1, 2 });
    ASSERT_TRUE (g.graph->publishMix (mixOf (3, {})));
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto m = mixOf (4, {});
        c.spoil (m);
        EXPECT_FALSE (g.graph->publishMix (m));
    }
    auto muted = mixOf (4, {});
    muted.strips[NativeMixerGraph::masterStrip].mute = true;
    EXPECT_TRUE (g.graph->publishMix (muted)) << "the refusals left the revision at 3; a muted master is allowed";
    for (uint64_t r = 5; r < 10; ++r)
        EXPECT_TRUE (g.graph->publishMix (mixOf (r, {})));
    EXPECT_FALSE (g.graph->publishMix (mixOf (10, {}))) << "seven waiting fill the ring";
}

TEST (MixerGraph, EveryPathArrivesAtTheMasterOnTheSameFrame)
{
    // Lane 1 has no rack and sends to B, lane 2 a compressor looking 10 ms ahead, lane 3 the tune
    // device; send B's rack looks 5 ms ahead and the master's 2 ms. One impulse on every lane at
    // the same frame must leave the master as one impulse carrying all of them.
    Graph g ({ 1, 2, 3 });
    auto& graph = *g.graph;
    ASSERT_TRUE (graph.setTrackChain (2, rack (1, { compressorDevice (20, 10.0) })));
    ASSERT_TRUE (graph.setTrackChain (3, rack (1, { tuneDevice (30) })));
    ASSERT_TRUE (graph.sendB().rack.publish (rack (1, { compressorDevice (40, 5.0) })));
    ASSERT_TRUE (graph.master().rack.publish (rack (1, { compressorDevice (50, 2.0) })));
    ASSERT_TRUE (graph.publishMix (mixOf (1, { { .sendB = 1.0f }, {}, {} })));
    // The racks install behind their fade; then the latency holds still until it has settled.
    for (int i = 0; i < 4 || (i < 400 && (graph.recordingTimingWord() & NativeMixerGraph::timingSettledBit) == 0); ++i)
        ASSERT_TRUE (g.run ({ { 0, 0 }, { 0, 0 }, { 0, 0 } }, 256));
    ASSERT_NE (graph.recordingTimingWord() & NativeMixerGraph::timingSettledBit, 0u);

    const uint32_t tune = graph.track (2).rack.latencyFrames();
    ASSERT_EQ (graph.track (1).rack.latencyFrames(), 480u);
    ASSERT_GT (tune, 480u);
    const uint32_t latency = graph.processingLatency();
    EXPECT_EQ (latency, tune + 240 + 96);
    EXPECT_EQ (graph.recordingTimingWord() & 0xffffffffu, latency);

    const int frames = 256;
    std::vector<std::vector<float>> in (3, std::vector<float> (frames, 0.0f));
    in[0][0] = 0.1f;
    in[1][0] = 0.2f;
    in[2][0] = 0.3f;
    std::vector<float> out;
    for (int b = 0; b * frames < (int) latency + 2 * frames; ++b)
    {
        ASSERT_TRUE (g.runSources ({ { 1, in[0].data(), nullptr, true }, { 2, in[1].data(), nullptr, true },
                                     { 3, in[2].data(), nullptr, true } },
                                   frames));
        out.insert (out.end(), graph.outputLeft(), graph.outputLeft() + frames);
        for (auto& lane : in)
            lane[0] = 0.0f;
    }
    // Lane 1 arrives twice over: dry and through send B.
    EXPECT_NEAR (out[latency], 0.1f + 0.1f + 0.2f + 0.3f, 1e-6);
    for (size_t i = 0; i < out.size(); ++i)
    {
        if (i == latency)
            continue;
        ASSERT_NEAR (out[i], 0.0f, 1e-6) << "frame " << i;
    }
}

TEST (MixerGraph, CompressorsKeyFromOtherLanesInputs)
{
    struct Case
    {
        const char* what;
        uint64_t keyLane;
        bool keyActive;
        bool reduced;
    };
    const std::vector<Case> cases = {
        { "keyed from a loud lane", 2, true, true },
        { "keyed from its own lane: no key", 1, true, false },
        { "keyed from a lane whose input is inactive", 2, false, false },
        { "keyed from a lane that does not exist", 9, true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Graph g ({ 1, 2 });
        auto keyed = compressorDevice (10);
        keyed.compressor.thresholdDb = -40;
        keyed.compressor.ratio = 20;
        keyed.compressor.attackMs = 1;
        keyed.compressor.externalSidechain = true;
        keyed.sidechainSource = c.keyLane;
        ASSERT_TRUE (g.graph->setTrackChain (1, rack (1, { keyed })));
        // Lane 2 is heard nowhere: only its input keys lane 1.
        ASSERT_TRUE (g.graph->publishMix (mixOf (1, { {}, { .mute = true } })));
        for (int i = 0; i < 40; ++i)
            ASSERT_TRUE (g.run ({ { 0.1f, 0.1f }, { 0.5f, 0.5f } }, 256, { true, c.keyActive }));
        const float level = std::abs (g.graph->outputLeft()[255]);
        if (c.reduced)
            EXPECT_LT (level, 0.02f);
        else
            EXPECT_NEAR (level, 0.1f, 1e-4);
    }
}

TEST (MixerGraph, LatencyWordSettlesAfterEachRackChange)
{
    // Chunks of 2048 frames, longer than what is left of the countdown when it ends.
    Graph g ({ 1, 2 });
    auto& graph = *g.graph;
    const auto word = [&] { return graph.recordingTimingWord(); };
    const auto valid = [&] { return (word() & NativeMixerGraph::timingValidBit) != 0; };
    const auto settled = [&] { return (word() & NativeMixerGraph::timingSettledBit) != 0; };
    const auto key = [&] { return word() & ~NativeMixerGraph::timingSettledBit; };
    const auto chunk = [&] { ASSERT_TRUE (g.run ({ { 0, 0 }, { 0, 0 } }, 2048)); };

    EXPECT_EQ (word(), 0u) << "nothing measured before the first chunk";
    chunk();
    EXPECT_TRUE (valid());
    EXPECT_TRUE (settled());
    EXPECT_EQ (word() & 0xffffffffu, 0u);
    const auto firstKey = key();

    // The first rack of a lane: 480 frames of look-ahead, held for 2 × 480 + 2400 frames.
    ASSERT_TRUE (graph.setTrackChain (1, rack (1, { compressorDevice (7, 10.0) })));
    chunk(); // fades the empty rack out
    chunk(); // installs it
    EXPECT_EQ (word() & 0xffffffffu, 480u);
    EXPECT_TRUE (valid()) << "a lane's first rack only fills it";
    EXPECT_FALSE (settled());
    const auto secondKey = key();
    EXPECT_NE (secondKey, firstKey) << "the latency moved, so the counter did";
    chunk(); // 3360 - 2048 frames were left
    EXPECT_FALSE (settled());
    chunk(); // the last 1312: the countdown ends at 0 rather than wrapping
    EXPECT_TRUE (settled());
    EXPECT_EQ (key(), secondKey);

    // A second install of the same lane may change what a take was aligned for.
    ASSERT_TRUE (graph.setTrackChain (1, rack (2, { compressorDevice (7, 10.0), eqDevice (8) })));
    chunk();
    chunk();
    EXPECT_FALSE (valid());
    EXPECT_FALSE (settled());
    for (int i = 0; i < 3; ++i)
        chunk();
    EXPECT_TRUE (valid());
    EXPECT_TRUE (settled());
    EXPECT_NE (key(), secondKey);
    EXPECT_EQ (word() & 0xffffffffu, 480u);
}

TEST (MixerGraph, FaderRampsShorterThanAChunkLandOnTheirTarget)
{
    // At 8 kHz a fader glides over 240 frames, far less than the chunk.
    Graph g ({ 1 }, 8000.0);
    auto& graph = *g.graph;
    ASSERT_TRUE (g.run ({ { 1.0f, 1.0f } }, 2048));
    uint64_t revision = 0;
    for (const float gain : { 0.5f, 1.5f, 0.0f })
    {
        SCOPED_TRACE (gain);
        ASSERT_TRUE (graph.publishMix (mixOf (++revision, { { .gain = gain } })));
        ASSERT_TRUE (g.run ({ { 1.0f, 1.0f } }, 2048));
        const float* out = graph.outputLeft();
        const float from = out[0] > gain ? 1.0f : -1.0f;
        for (int i = 1; i < 240; ++i)
            ASSERT_LE (from * (out[i] - out[i - 1]), 0.0f) << "frame " << i << " moves one way";
        for (int i = 239; i < 2048; ++i)
            ASSERT_EQ (out[i], gain) << "frame " << i;
    }
}
} // namespace
