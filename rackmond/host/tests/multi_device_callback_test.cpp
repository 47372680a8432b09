// The shared engine's device callback and the lead renderer, driven by a device the test clocks
// itself, with plug-in instances made in the test.
#include "FakePlugin.h"
#include "FakeAudioDevice.h"
#include "HostTestSupport.h"
#include "LoadedTrackWords.h"

#include "rackmond/host/device/LeadRendering.h"
#include "rackmond/host/device/MultiDeviceCallback.h"
#include "rackmond/host/master/MasterLimiter.h"
#include "rackmond/host/protocol/TrackCommands.h"
#include "rackmond/host/track/ServeState.h"
#include "test_support/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using host_test::FakePlugin;

namespace
{
using host_test::FakeAudioDevice;

/** A device whose blocks run when the test calls runBlock. */
host_test::FakeDeviceOptions clocked (const juce::String& type, double rate, int block, int latency = 64)
{
    // One latency serves for input and output alike, so a test can check either side of the timing
    // against the same number.
    return host_test::fixedFormat (type, rate, block, latency, latency);
}

/** A track whose instrument writes a constant. */
struct Track
{
    // The plug-in and the renderer hold each other's address, so a Track must stay where it was
    // built and must be unpublished or outlive the device's last block.
    explicit Track (float value = 0.25f)
    {
        plugin.process = host_test::fillWith (value, 2);
        plugin.setPlayHead (&renderer.head);
        renderer.instrument.store (&plugin);
    }
    FakePlugin plugin;
    PluginAudioCallback renderer;
};

// An empty buffer gives 0. A NaN is passed over, because std::max keeps its first argument when
// the comparison is false, so a peak of 0 does not show that the samples are finite.
float peakOf (const std::vector<float>& v)
{
    float p = 0.0f;
    for (float s : v)
        p = std::max (p, std::abs (s));
    return p;
}
} // namespace

// A renderer goes into the first free slot. When the 64 are taken, publish() fails and leaves the
// others as they were, and emptying slot 3 makes room for exactly one more, which lands there.
// Taking out a renderer that was not published reports false.
TEST (MultiDeviceCallback, SixtyFourSlotsThenPublishFails)
{
    MultiDeviceCallback callback;
    std::vector<std::unique_ptr<PluginAudioCallback>> renderers;
    for (int i = 0; i < 65; ++i)
        renderers.push_back (std::make_unique<PluginAudioCallback>());
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE (callback.publish (renderers[(size_t) i].get()));
    EXPECT_FALSE (callback.publish (renderers[64].get()));
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ (callback.slot (i), renderers[(size_t) i].get());
    EXPECT_FALSE (callback.unpublish (renderers[64].get()));
    EXPECT_TRUE (callback.unpublish (renderers[3].get()));
    EXPECT_EQ (callback.slot (3), nullptr);
    EXPECT_TRUE (callback.publish (renderers[64].get()));
    EXPECT_EQ (callback.slot (3), renderers[64].get());
}

TEST (MultiDeviceCallback, AnUnpublishedTrackIsLeftOnlyOnTheirConditions)
{
    struct Case
    {
        const char* name;
        bool start;
        std::function<void (FakeAudioDevice&, MultiDeviceCallback&)> release;
    };
    const std::vector<Case> cases {
        { "no device has run: nothing to wait for", false, nullptr },
        { "two further blocks", true, [] (FakeAudioDevice& d, MultiDeviceCallback&) { d.runBlock(); d.runBlock(); } },
        { "the device stopped", true, [] (FakeAudioDevice& d, MultiDeviceCallback&) { d.stop(); } },
        { "the device failed", true, [] (FakeAudioDevice&, MultiDeviceCallback& c) { c.audioDeviceError ("gone"); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        MultiDeviceCallback callback;
        FakeAudioDevice device (clocked ("JACK", 48000.0, 256));
        if (c.start)
        {
            device.start (&callback);
            device.runBlock();
        }
        // The mark fixes the point from which device blocks are counted. In a real unload it has
        // to be taken after the slot is emptied, or a block that still saw the track could be
        // counted as a later one.
        const auto mark = callback.markUnpublished();
        if (c.release)
        {
            EXPECT_FALSE (callback.deviceHasLeft (mark)) << "no block, stop or error yet";
            EXPECT_FALSE (callback.waitForDeviceToLeave (mark, 50)) << "the wait gives up";
            // One block after the mark proves too little, as a block already running at the mark
            // could have picked up the track. A stop or an error needs no further block, because
            // the device then no longer calls in.
            device.runBlock();
            EXPECT_FALSE (callback.deviceHasLeft (mark)) << "one block is not enough";
            c.release (device, callback);
        }
        EXPECT_TRUE (callback.deviceHasLeft (mark));
        EXPECT_TRUE (callback.waitForDeviceToLeave (mark, 50));
        device.stop();
    }

    // The lead thread: out once the pass that may have seen the track has ended and the track
    // is not being produced.
    MultiDeviceCallback callback;
    PluginAudioCallback renderer;
    // No lead thread runs here; the flags are set by hand to stand for a pass that is under way
    // and is producing this track.
    callback.leadHandOver.leadInPass.store (true);
    renderer.lead.leadProducing.store (true);
    const auto mark = callback.markUnpublished();
    EXPECT_FALSE (callback.leadHasLeft (mark, renderer));
    EXPECT_FALSE (callback.waitForLeadToLeave (mark, renderer, 50)) << "the wait gives up";
    // The pass ends, the pass count rises and the next pass begins. leadInPass is true again, so
    // only the changed count tells that the pass seen by the mark is over.
    callback.leadHandOver.leadInPass.store (false);
    callback.leadHandOver.leadPasses.fetch_add (1);
    callback.leadHandOver.leadInPass.store (true);
    EXPECT_FALSE (callback.leadHasLeft (mark, renderer)) << "still producing the track";
    renderer.lead.leadProducing.store (false);
    EXPECT_TRUE (callback.leadHasLeft (mark, renderer)) << "a later pass cannot see the emptied slot";
    EXPECT_TRUE (callback.waitForLeadToLeave (mark, renderer, 50));
}

TEST (MultiDeviceCallback, OnlyMonitoredTracksReachOutputAndBuses)
{
    struct Case
    {
        const char* name;
        bool monitor;
        bool audible;
    };
    for (const Case c : { Case { "monitored track is heard", true, true },
                          Case { "unmonitored track feeds neither output nor buses", false, false } })
    {
        SCOPED_TRACE (c.name);
        MultiDeviceCallback callback;
        callback.busVerb.storeBusDefaults();
        callback.busVerb.setEnabled (true);
        Track track;
        track.renderer.monitor.store (c.monitor);
        // Both sends are fully open, so an unmonitored track that leaked into the buses would be
        // heard through the delay or the reverb even with its direct path closed.
        track.renderer.sendA.store (1.0f);
        track.renderer.sendB.store (1.0f);
        ASSERT_TRUE (callback.publish (&track.renderer));
        FakeAudioDevice device (clocked ("JACK", 48000.0, 256));
        device.start (&callback);
        float peak = 0.0f;
        // Long enough for the 0.28 s delay and the reverb to answer.
        for (int i = 0; i < 80; ++i)
        {
            device.runBlock();
            peak = std::max ({ peak, peakOf (device.out[0]), peakOf (device.out[1]) });
        }
        EXPECT_EQ (peak > 0.01f, c.audible) << peak;
        EXPECT_EQ (callback.callbackCount.load(), 80u);
        // The count is in frames, not in samples per channel: 80 blocks of 256 are 20480, about
        // 0.43 s at 48 kHz.
        EXPECT_EQ (callback.outputSamples.load(), 80u * 256u);
        device.stop();
    }
}

TEST (MultiDeviceCallback, TracksRenderedOnWorkersSumToExactlyTheSerialOutput)
{
    // Two engines of 64 loaded synth tracks fed the same words: one renders every track on the
    // device thread, one on render workers beside it. Every block must match to the bit.
    const juce::ScopedJuceInitialiser_GUI juce;
    constexpr int tracks = 64, blocks = 300;
    struct Engine
    {
        MultiDeviceCallback callback;
        MasterLimiter limiter;
        std::vector<std::unique_ptr<ServeState>> tracks;
        FakeAudioDevice device { clocked ("JACK", 48000.0, 256) };
        // The device has to stop before the tracks are torn down, since its callback reads their
        // renderers. The members alone would not do this: the tracks need teardownTrack() while
        // they are still whole.
        ~Engine()
        {
            device.stop();
            for (auto& t : tracks)
                teardownTrack (*t);
        }
    };
    const auto makeEngine = [] (int workers) {
        auto e = std::make_unique<Engine>();
        // Set before the device starts. The worker count is checked after makeEngine() has
        // returned, when the start has happened.
        e->callback.renderWorkers.store (workers);
        e->limiter.prepare (48000.0);
        e->limiter.setSettings (-0.3, 0.05, 2);
        e->callback.masterLimiter = &e->limiter;
        e->callback.busVerb.storeBusDefaults();
        for (int i = 0; i < tracks; ++i)
        {
            auto state = std::make_unique<ServeState>();
            state->formatManager.addDefaultFormats();
            LoadedInfo info;
            juce::String error;
            // Failures are reported with EXPECT because an ASSERT returns without a value, which
            // is not possible in a lambda that returns the engine.
            error = loadInstrumentInto (*state, host_test::bundle ("TovelTestSynth"), 48000.0, 256, info);
            EXPECT_TRUE (error.isEmpty()) << error;
            EXPECT_TRUE (e->callback.publish (&state->renderer));
            e->tracks.push_back (std::move (state));
        }
        e->device.start (&e->callback);
        // No block runs until the test asks for one, so the words reach both engines before their
        // first block although the devices have already started.
        for (int i = 0; i < tracks; ++i)
            for (const auto& word : host_test::trackWords (i))
                handleCommand (*e->tracks[(size_t) i], word);
        // Tracks that differ: one unmonitored, one without sends, one heard only through them.
        handleCommand (*e->tracks[5], "monitor 0");
        handleCommand (*e->tracks[6], "send_a 0");
        handleCommand (*e->tracks[6], "send_b 0");
        handleCommand (*e->tracks[7], "gain 0");
        return e;
    };
    const auto serial = makeEngine (0);
    const auto parallel = makeEngine (3);
    ASSERT_EQ (serial->callback.renderWorkerCount(), 0);
    ASSERT_EQ (parallel->callback.renderWorkerCount(), 3);

    int differing = 0;
    float peak = 0.0f;
    for (int b = 0; b < blocks; ++b)
    {
        // New notes, note-offs and settings mid-run reach both engines at the same block.
        if (b == 100)
            for (auto* e : { serial.get(), parallel.get() })
                for (int i = 0; i + 1 < tracks; i += 3)
                {
                    // The loop handles pairs of tracks, i and i + 1, for i = 0, 3, ... 60. For i =
                    // 3 the note is 40 + 21 = 61. The loop bound keeps i + 1 inside the 64 tracks.
                    handleCommand (*e->tracks[(size_t) i], "off " + std::to_string (40 + (i * 7) % 40));
                    handleCommand (*e->tracks[(size_t) i + 1], "on 72 90");
                    handleCommand (*e->tracks[(size_t) i + 1], "verb_set 0.9 0.8 0.5 5 0.2 1");
                }
        serial->device.runBlock();
        parallel->device.runBlock();
        // Comparing bytes is stricter than comparing values: it also tells -0 from +0. Summing the
        // tracks in a different order could change the last bits of a float sum, so the workers'
        // results have to be added in the serial order.
        for (int ch = 0; ch < 2; ++ch)
            if (std::memcmp (serial->device.out[(size_t) ch].data(), parallel->device.out[(size_t) ch].data(),
                             256 * sizeof (float))
                != 0)
                ++differing;
        peak = std::max (peak, peakOf (serial->device.out[0]));
    }
    EXPECT_EQ (differing, 0);
    EXPECT_GT (peak, 0.05f) << "the engines must have played something to compare";
    // Without this check the test would pass even if the device thread had rendered everything
    // itself. More than 300 means over one track per block on average.
    EXPECT_GT (parallel->callback.tracksRenderedOnWorkers(), (uint64_t) blocks) << "the workers rendered tracks";
}

TEST (MultiDeviceCallback, MasterGainRampsAndAStartResetsIt)
{
    MultiDeviceCallback callback;
    FakeAudioDevice device (clocked ("JACK", 48000.0, 1440));
    device.start (&callback);
    // The step is that of a full change from 1 to 0 in the given time: 120 ms at 48 kHz is 5760
    // frames. A move of 0.5 therefore takes half of it, 2880 frames, or two blocks of 1440. After
    // the first block the gain is 1 - 1440 / 5760 = 0.75.
    callback.setMasterGain (0.5, 120.0);
    EXPECT_FLOAT_EQ (callback.gainStep.load(), 1.0f / 5760.0f);
    device.runBlock();
    EXPECT_NEAR (callback.gainNow.load(), 0.75f, 1e-4f);
    device.runBlock();
    EXPECT_NEAR (callback.gainNow.load(), 0.5f, 1e-6f);
    // A third block checks that the ramp stops at its target and does not run past it.
    device.runBlock();
    EXPECT_FLOAT_EQ (callback.gainNow.load(), 0.5f);

    device.stop();
    device.start (&callback);
    EXPECT_FLOAT_EQ (callback.gainNow.load(), 1.0f);
    EXPECT_FLOAT_EQ (callback.gainTarget.load(), 1.0f);

    // A gain above 1 is limited to 1, and a ramp time of 0 gives a step of 1, which covers the
    // full range in one frame.
    callback.setMasterGain (2.0, 0.0);
    EXPECT_FLOAT_EQ (callback.gainTarget.load(), 1.0f);
    EXPECT_FLOAT_EQ (callback.gainStep.load(), 1.0f);
    device.stop();
}

TEST (MultiDeviceCallback, MasterGainActsOnTheDeviceOutput)
{
    MultiDeviceCallback callback;
    Track track (0.5f);
    ASSERT_TRUE (callback.publish (&track.renderer));
    FakeAudioDevice device (clocked ("JACK", 48000.0, 256));
    device.start (&callback);
    device.runBlock();
    const float full = device.out[0][100];
    ASSERT_GT (full, 0.1f);
    // With a step of 1 the gain is down before the first frame goes out, so the whole next block
    // has to be exactly zero, not merely its end.
    callback.setMasterGain (0.0, 0.0);
    device.runBlock();
    EXPECT_EQ (peakOf (device.out[0]), 0.0f);
    device.stop();
}

TEST (MultiDeviceCallback, StopAndErrorReportTheDevice)
{
    MultiDeviceCallback callback;
    FakeAudioDevice device (clocked ("JACK", 48000.0, 256));
    device.start (&callback);
    EXPECT_EQ (callback.deviceRate.load(), 48000);
    EXPECT_EQ (callback.deviceBlock.load(), 256u);
    auto timing = callback.deviceTiming.read();
    EXPECT_TRUE (timing.valid);
    EXPECT_EQ (timing.sampleRate, 48000.0);
    EXPECT_EQ (timing.block, 256);
    EXPECT_EQ (timing.outputLatency, 64);
    EXPECT_EQ (timing.deviceGeneration, 1u);

    // An error keeps the rate and block size, unlike a stop, which clears both to 0. Either one
    // makes the timing invalid.
    callback.audioDeviceError ("lost");
    EXPECT_TRUE (callback.deviceError.load());
    EXPECT_FALSE (callback.deviceStopped.load());
    EXPECT_EQ (callback.deviceErrorGeneration.load(), 1);
    EXPECT_EQ (callback.deviceRate.load(), 48000);
    EXPECT_EQ (callback.deviceBlock.load(), 256u);
    EXPECT_FALSE (callback.deviceTiming.read().valid);

    device.start (&callback);
    EXPECT_FALSE (callback.deviceError.load());
    EXPECT_TRUE (callback.deviceTiming.read().valid);
    // The timing generation counts starts, so it is 2 now. The error generation below counts
    // errors and stops together: one of each gives 2.
    EXPECT_EQ (callback.deviceTiming.read().deviceGeneration, 2u);
    device.stop();
    EXPECT_TRUE (callback.deviceStopped.load());
    EXPECT_EQ (callback.deviceErrorGeneration.load(), 2);
    EXPECT_EQ (callback.deviceRate.load(), 0);
    EXPECT_EQ (callback.deviceBlock.load(), 0u);
    EXPECT_FALSE (callback.deviceTiming.read().valid);
}

TEST (MultiDeviceCallback, AccessModeAndTimingValidityFollowTheDevice)
{
    struct Case
    {
        const char* type;
        double rate;
        int latency;
        const char* mode;
        bool valid;
    };
    // A latency of 0 is valid, a negative one is not, and a rate of 4000 Hz is refused too. The
    // access mode comes from the type name, and a name that marks neither ASIO nor exclusive mode
    // reads as shared.
    for (const Case c : { Case { "JACK", 48000.0, 64, "shared", true }, Case { "ASIO", 44100.0, 0, "asio", true },
                          Case { "Windows Audio (exclusive Mode)", 96000.0, 32, "exclusive", true },
                          Case { "JACK", 4000.0, 64, "shared", false }, Case { "JACK", 48000.0, -1, "shared", false } })
    {
        SCOPED_TRACE (juce::String (c.type) + " " + juce::String (c.rate) + " " + juce::String (c.latency));
        MultiDeviceCallback callback;
        FakeAudioDevice device (clocked (c.type, c.rate, 128, c.latency));
        device.start (&callback);
        EXPECT_EQ (callback.accessModeText(), juce::String (c.mode));
        EXPECT_EQ (callback.deviceTypeText(), juce::String (c.type));
        EXPECT_EQ (callback.deviceTiming.read().valid, c.valid);
        device.stop();
    }
}

TEST (MultiDeviceCallback, TimingReadsAreConsistentWhileTheDeviceRestarts)
{
    MultiDeviceCallback callback;
    FakeAudioDevice fast (clocked ("JACK", 48000.0, 256, 64));
    FakeAudioDevice slow (clocked ("JACK", 44100.0, 512, 128));
    std::atomic<bool> done { false };
    std::atomic<int> torn { 0 }, valid { 0 };
    std::thread reader ([&] {
        while (! done.load())
        {
            const auto t = callback.deviceTiming.read();
            // Between a stop and the next start the timing is invalid, and its numbers are not
            // compared.
            if (! t.valid)
                continue;
            ++valid;
            // The three fields have to come from the same start. A rate of 48000 with a block of
            // 512 would mean that the read mixed the two devices.
            const bool a = t.sampleRate == 48000.0 && t.block == 256 && t.inputLatency == 64;
            const bool b = t.sampleRate == 44100.0 && t.block == 512 && t.inputLatency == 128;
            if (! a && ! b)
                ++torn;
        }
    });
    for (int i = 0; i < 2000; ++i)
    {
        auto& device = (i % 2 == 0) ? fast : slow;
        device.start (&callback);
        device.runBlock();
        device.stop();
    }
    done.store (true);
    reader.join();
    EXPECT_EQ (torn.load(), 0);
}

// ---- Lead rendering --------------------------------------------------------------------------------

namespace
{
/** A track whose instrument writes its play-head position (scaled) into every frame, and checks
    that no two threads are ever inside it and that no prepare happens during a block. */
struct PositionTrack
{
    // Keeps the samples small: position 40000 becomes 0.04, and the value stays below 1 for
    // positions under a million.
    static constexpr float scale = 1.0e-6f;

    PositionTrack()
    {
        plugin.setPlayHead (&renderer.head);
        plugin.process = [this] (juce::AudioBuffer<float>& b) {
            // The old value is 0 when nobody else is inside. Any other value means that a second
            // thread entered the same plug-in, and the matching decrement comes at the end of the
            // block.
            if (inside.fetch_add (1) != 0)
                ++overlaps;
            // A prepare() that runs while this block is in progress changes the counter, which the
            // comparison at the end of the block picks up.
            const int preparedBefore = plugin.prepared.load();
            const auto pos = plugin.getPlayHead()->getPosition();
            const auto start = pos.hasValue() ? (double) pos->getTimeInSamples().orFallback (0) : 0.0;
            for (int ch = 0; ch < b.getNumChannels(); ++ch)
                for (int i = 0; i < b.getNumSamples(); ++i)
                    b.setSample (ch, i, (float) ((start + i) * scale));
            // Making the block longer gives a restart on another thread a real chance to collide
            // with it.
            if (slowBlocks.load())
                std::this_thread::sleep_for (std::chrono::microseconds (200));
            if (plugin.prepared.load() != preparedBefore)
                ++preparedInside;
            inside.fetch_sub (1);
        };
        renderer.instrument.store (&plugin);
        // Panned hard left, because expectPositions() reads only the left channel.
        renderer.pan.store (-1.0f);
    }

    FakePlugin plugin;
    PluginAudioCallback renderer;
    std::atomic<int> inside { 0 }, overlaps { 0 }, preparedInside { 0 };
    std::atomic<bool> slowBlocks { false };
};

/** Left channel of frame i as a multiple of the first frame's position. */
void expectPositions (const juce::AudioBuffer<float>& b, long long position, int frames)
{
    const float first = b.getSample (0, 0);
    ASSERT_GT (first, 0.0f);
    // The renderer's gain and pan scale the samples by an unknown factor, so it is taken from the
    // first frame, and the later frames must then follow the position. The position must not be 0,
    // as the first sample would be 0 as well.
    const double factor = first / ((double) position * PositionTrack::scale);
    for (int i = 0; i < frames; i += 37)
        ASSERT_NEAR (b.getSample (0, i), factor * (double) (position + i) * PositionTrack::scale, 1e-6)
            << "frame " << i;
}
} // namespace

TEST (LeadRendering, TheRingHoldsRenderedFramesAcrossItsWrap)
{
    PositionTrack track;
    auto& r = track.renderer;
    r.prepare (48000.0, 256);
    r.head.playing.store (true);
    const long long start = 40000; // past one ring length
    r.head.position.store (start);
    r.lead.leadConsumed.store (start);
    r.requestLeadReset (LeadResetCause::leadEngaged, start);
    // Each call renders a limited number of blocks and returns false once the lead is long enough.
    // 14400 frames are 300 ms at 48 kHz, which takes 57 blocks of 256.
    while (r.leadProduce (256, 14400, 8))
    {
    }
    EXPECT_GE (r.lead.leadBuilt.load(), start + 14400);
    juce::AudioBuffer<float> out (2, 256);
    r.readLead (out, start + 512, 256);
    expectPositions (out, start + 512, 256);
    EXPECT_EQ (r.misses.leadMiss.load(), 0u);
    // Blocks were rendered at their own positions, not at the live one.
    EXPECT_EQ (r.head.position.load(), start);
    // Before the reset position nothing is available.
    r.readLead (out, start - 256, 256);
    EXPECT_EQ (out.getMagnitude (0, 0, 256), 0.0f);
    EXPECT_EQ (r.misses.leadMiss.load(), 1u);
}

TEST (LeadRendering, MissesCountUnderTheCauseOfTheLastReset)
{
    PositionTrack track;
    auto& r = track.renderer;
    r.prepare (48000.0, 64);
    r.head.playing.store (true);
    r.head.position.store (1000);
    juce::AudioBuffer<float> out (2, 64);

    r.requestLeadReset (LeadResetCause::leadEngaged, 1000);
    // The reset has been requested but nothing has been rendered yet, so the whole block is
    // missing and is counted under the cause of that reset, index 5 for leadEngaged.
    r.readLead (out, 1000, 64);
    EXPECT_EQ (r.misses.leadMissByCause[5].load(), 1u);
    EXPECT_EQ (r.misses.leadMissEngage.load(), 1u);
    EXPECT_EQ (r.misses.lastMissCause.load(), 5u);
    EXPECT_EQ (r.misses.lastMissFrames.load(), 64);

    ASSERT_TRUE (r.leadProduce (64, 2000, 8));
    r.readLead (out, 1000, 64);
    EXPECT_EQ (r.misses.leadMiss.load(), 1u);
    expectPositions (out, 1000, 64);

    // A jump while playing makes the frames around 1000 useless. The next read misses under index
    // 3, and once the lead has rendered from 90000 on, reads succeed without a further miss.
    r.requestLeadReset (LeadResetCause::setposWhilePlaying, 90000);
    r.head.position.store (90000);
    r.readLead (out, 90000, 64);
    EXPECT_EQ (r.misses.leadMissByCause[3].load(), 1u);
    EXPECT_EQ (r.misses.leadMissFramesByCause[3].load(), 64u);
    ASSERT_TRUE (r.leadProduce (64, 2000, 8));
    r.readLead (out, 90000, 64);
    EXPECT_EQ (r.misses.leadMiss.load(), 2u);

    // Past what was built, after the lead was ready: a steady miss, half a block.
    const long long built = r.lead.leadBuilt.load();
    // The first 32 frames exist and the last 32 do not, so the miss is 32 frames long and begins
    // exactly at leadBuilt. It is the third miss in this test, after those at 1000 and 90000.
    r.readLead (out, built - 32, 64);
    EXPECT_EQ (r.misses.leadMissSteady.load(), 1u);
    EXPECT_EQ (r.misses.lastMissFrames.load(), 32);
    EXPECT_EQ (r.misses.lastMissPos.load(), built);
    EXPECT_GT (r.misses.lastMissSeam.load(), 0.0f);
    EXPECT_EQ (r.misses.missTraceCount.load(), 3u);
}

TEST (LeadRendering, TheLeadBlockNeverOverflowsWhenTheBlockGrows)
{
    PositionTrack track;
    auto& r = track.renderer;
    r.prepare (48000.0, 32);
    // The lead block has twice the prepared size: 32 gives 64. That is the room the lead may use
    // until the next prepare.
    EXPECT_EQ (r.lead.leadBlock.getNumSamples(), 64);
    r.head.playing.store (true);
    r.requestLeadReset (LeadResetCause::leadEngaged, 0);
    // The device now runs 1024-frame blocks but prepare has not run yet.
    ASSERT_TRUE (r.leadProduce (1024, 4096, 8));
    // Asked for 1024 frames, the lead must keep to the 64 it has room for, so the plug-in sees no
    // larger block than that.
    EXPECT_EQ (track.plugin.largestBlock.load(), 64);
}

TEST (LeadRendering, LeadThreadEngagesAndALiveNoteReturnsTheTrack)
{
    for (const int block : { 32, 256, 2048 })
    {
        SCOPED_TRACE (block);
        MultiDeviceCallback callback;
        PositionTrack track;
        // The broadcast storage is allocated and switched on, and the play head set running,
        // before the track is published, because from then on the device and the lead threads may
        // read it.
        track.renderer.broadcast.allocate();
        track.renderer.broadcast.setBroadcasting (true);
        track.renderer.head.playing.store (true);
        ASSERT_TRUE (callback.publish (&track.renderer));
        FakeAudioDevice device (clocked ("JACK", 48000.0, block));
        device.start (&callback);
        std::atomic<bool> run { true };
        std::atomic<bool> deviceRun { true };
        std::thread lead ([&] { runLeadThread (callback, run); });
        // The device clocks in real time on its own thread, as a device would.
        std::thread clock ([&] {
            while (deviceRun.load())
            {
                device.runBlock();
                // Waits about the length of a block: 256 frames give 5333 microseconds. The
                // product is computed in int; for 2048 frames it is 2048000000, just under the
                // limit of 2147483647, so a larger block size here would need a wider type.
                std::this_thread::sleep_for (std::chrono::microseconds (block * 1000000 / 48000));
            }
        });
        auto waitUntil = [] (auto done, int ms) {
            return tovel_test::eventually (done, std::chrono::milliseconds (ms), std::chrono::milliseconds (1));
        };
        ASSERT_TRUE (waitUntil ([&] { return track.renderer.lead.leadOn.load(); }, 2000));
        // 4800 frames are 100 ms ahead of the play head, which shows that the lead really outruns
        // the device and has not just been switched on.
        ASSERT_TRUE (waitUntil (
            [&] { return track.renderer.lead.leadBuilt.load() > track.renderer.head.position.load() + 4800; }, 2000));
        EXPECT_EQ (callback.leadFrames.load(), 14400);
        EXPECT_GE (track.renderer.misses.leadMissByCause[5].load() + track.renderer.misses.leadMissByCause[0].load(), 0u);

        // A device restart while the lead renders: prepare waits until the lead is out.
        track.slowBlocks.store (true);
        // The clock thread is joined first, so that runBlock() and the restarts below never run at
        // the same time. Only the lead thread is left to collide with prepare.
        deviceRun.store (false);
        clock.join();
        for (int i = 0; i < 5; ++i)
        {
            device.stop();
            device.start (&callback);
        }
        track.slowBlocks.store (false);
        deviceRun.store (true);
        clock = std::thread ([&] {
            while (deviceRun.load())
            {
                device.runBlock();
                std::this_thread::sleep_for (std::chrono::microseconds (block * 1000000 / 48000));
            }
        });

        // Stamping the current time acts as a note played live. The track has to leave the lead
        // within half a second, still be live a second later and return to the lead only after
        // that.
        track.renderer.lead.lastLiveNoteMs.store (juce::Time::getMillisecondCounter());
        EXPECT_TRUE (waitUntil ([&] { return ! track.renderer.lead.leadOn.load(); }, 500));
        std::this_thread::sleep_for (std::chrono::milliseconds (1000));
        EXPECT_FALSE (track.renderer.lead.leadOn.load());
        EXPECT_TRUE (waitUntil ([&] { return track.renderer.lead.leadOn.load(); }, 2500));

        // Unload: after unpublish, two callbacks and a clear leadProducing, nobody touches it.
        ASSERT_TRUE (callback.unpublish (&track.renderer));
        // The count is read after unpublish(), so the two callbacks that follow began with the
        // slot already empty or ended after it, and the device thread no longer holds the
        // renderer.
        const auto seen = callback.callbackCount.load();
        ASSERT_TRUE (waitUntil ([&] { return callback.callbackCount.load() >= seen + 2; }, 500));
        ASSERT_TRUE (waitUntil ([&] { return ! track.renderer.lead.leadProducing.load(); }, 500));
        // From here the block count must stand still. A rise within the 30 ms would mean that some
        // thread still reaches the plug-in after the point where an unload would delete it.
        const int blocks = track.plugin.blocks.load();
        std::this_thread::sleep_for (std::chrono::milliseconds (30));
        EXPECT_EQ (track.plugin.blocks.load(), blocks);

        // Both threads are joined before the device stops and the objects go out of scope, since
        // each of them uses the callback and the track by reference.
        run.store (false);
        lead.join();
        deviceRun.store (false);
        clock.join();
        device.stop();
        // The counters are read after the threads have ended, so they cover the engaging, the
        // restarts, the live note and the unload.
        EXPECT_EQ (track.overlaps.load(), 0);
        EXPECT_EQ (track.preparedInside.load(), 0);
    }
}

// A plug-in that takes long over each block while the lead is behind: once its track is
// unpublished (an unload, a quit) the lead ends the block in hand and renders no more of it,
// rather than the rest of a pass of up to eight such blocks.
TEST (LeadRendering, AnUnpublishedTrackIsLeftAfterTheBlockInHand)
{
    MultiDeviceCallback callback;
    Track track;
    std::atomic<int> stallMs { 0 };
    // The process function is replaced before the track is published, while no other thread can be
    // calling it. The stall is an atomic because the test changes it while the lead is rendering.
    track.plugin.process = [&] (juce::AudioBuffer<float>& b) {
        b.clear();
        if (const int ms = stallMs.load())
            std::this_thread::sleep_for (std::chrono::milliseconds (ms));
    };
    track.renderer.broadcast.allocate();
    track.renderer.broadcast.setBroadcasting (true);
    track.renderer.head.playing.store (true);
    ASSERT_TRUE (callback.publish (&track.renderer));
    FakeAudioDevice device (clocked ("JACK", 48000.0, 256));
    device.start (&callback);
    std::atomic<bool> run { true };
    std::thread lead ([&] { runLeadThread (callback, run); });
    const auto waitUntil = [] (auto done) {
        return tovel_test::eventually (done, std::chrono::seconds (10), std::chrono::milliseconds (1));
    };
    // The lead first fills up at full speed, so that the backlog made below is the only reason for
    // it to be behind.
    EXPECT_TRUE (waitUntil ([&] {
        return track.renderer.lead.leadOn.load()
            && track.renderer.lead.leadBuilt.load() >= track.renderer.head.position.load() + 14400;
    }));

    // A second of device blocks at once: the lead, now 50 ms a block, is 200 blocks behind.
    stallMs.store (50);
    for (int i = 0; i < 200; ++i)
        device.runBlock();
    const int ran = track.plugin.blocks.load();
    // Two blocks later the lead is inside a pass that began behind.
    EXPECT_TRUE (waitUntil ([&] { return track.plugin.blocks.load() >= ran + 2; }));
    ASSERT_TRUE (callback.unpublish (&track.renderer));
    // The count is read after unpublish() has returned. The lead may have passed its check just
    // before that and begin one more block, which is why the limit below is 1 and not 0.
    const int atUnpublish = track.plugin.blocks.load();
    EXPECT_TRUE (waitUntil ([&] { return callback.leadHasLeft (callback.markUnpublished(), track.renderer); }));
    EXPECT_LE (track.plugin.blocks.load() - atUnpublish, 1) << "blocks the lead began after the track was unpublished";

    // The lead thread refers to the callback, and through it to the track, so it is joined before
    // any of them is destroyed.
    run.store (false);
    lead.join();
    device.stop();
}

// ---- Input monitor --------------------------------------------------------------------------------

#include "rackmond/host/device/InputWatchdog.h"
#include "rackmond/host/device/NativeTakeMonitor.h"

namespace
{
/** A monitor prepared at 48 kHz listening to input 0, with hand-made blocks. */
struct MonitorRig
{
    MonitorRig()
    {
        monitor.deviceStarted (48000.0);
        monitor.inputIndex.store (0);
    }

    /** Runs one block of a constant input over outputs that already hold `under`. */
    void run (int frames, float in = 0.5f, float under = 0.0f)
    {
        // The buffers are filled afresh for each run, so nothing from an earlier block adds up.
        // The input has one channel and the outputs have two, as with a mono input on a stereo
        // device.
        input.assign ((size_t) frames, in);
        for (auto& o : out)
            o.assign ((size_t) frames, under);
        const float* inputs[1] = { input.data() };
        float* outputs[2] = { out[0].data(), out[1].data() };
        monitor.mix (inputs, 1, outputs, 2, frames);
        // The output is captured after the mix, so the master meter includes the monitor's own
        // signal.
        monitor.captureOutput (outputs, 2, frames);
    }

    NativeMonitor monitor;
    std::vector<float> input;
    std::array<std::vector<float>, 2> out;
};
} // namespace

TEST (InputMonitor, SilentWithoutALeaseAndFadesInWithOne)
{
    MonitorRig rig;
    rig.run (1024);
    EXPECT_EQ (peakOf (rig.out[0]), 0.0f);
    // The input is metered even without a lease; only the sound is held back.
    EXPECT_FLOAT_EQ (rig.monitor.inputPeak.load(), 0.5f);

    rig.monitor.grantLease();
    EXPECT_TRUE (rig.monitor.isActive());
    rig.run (1024);
    // The fade takes 480 frames, 10 ms at 48 kHz, up to a gain of 0.25 per side. Frame 0 already
    // has one step and frame 240 has 241. The settled level is 0.5 * 0.25 = 0.125.
    const float step = 0.25f / 480.0f;
    EXPECT_NEAR (rig.out[0][0], 0.5f * step, 1e-6f);
    EXPECT_NEAR (rig.out[0][240], 0.5f * 241 * step, 1e-5f);
    EXPECT_NEAR (rig.out[0][600], 0.125f, 1e-6f);
    EXPECT_NEAR (rig.out[1][600], 0.125f, 1e-6f);

    // The frame limit falls mid-block: the fade starts at that frame.
    rig.monitor.frameLimit.store (rig.monitor.framesProcessed.load() + 100);
    rig.run (1024);
    EXPECT_NEAR (rig.out[0][99], 0.125f, 1e-6f);
    EXPECT_LT (rig.out[0][100], 0.125f);
    EXPECT_EQ (rig.out[0][100 + 480], 0.0f);
    EXPECT_FALSE (rig.monitor.isActive());
}

TEST (InputMonitor, SetMixRefusesAndPans)
{
    struct Refusal
    {
        const char* name;
        double gain, pan, level;
    };
    for (const Refusal r : { Refusal { "gain above 1.5", 1.6, 0.0, 1.0 }, Refusal { "pan beyond 1", 0.5, 1.5, 1.0 },
                             Refusal { "negative level", 0.5, 0.0, -0.1 },
                             Refusal { "non-finite gain", std::nan (""), 0.0, 1.0 } })
    {
        SCOPED_TRACE (r.name);
        MonitorRig rig;
        EXPECT_FALSE (rig.monitor.setMix (r.gain, r.pan, r.level, false));
    }
    {
        MonitorRig rig;
        // No block runs in between, so nothing takes the settings out of the queue. Seven wait
        // there, and the eighth is refused rather than replacing an older one.
        for (int i = 0; i < 7; ++i)
            EXPECT_TRUE (rig.monitor.setMix (1.0, 0.0, 1.0, false)) << i;
        EXPECT_FALSE (rig.monitor.setMix (1.0, 0.0, 1.0, false));
    }

    struct PanCase
    {
        const char* name;
        double pan;
        bool mute;
        float left, right;
    };
    for (const PanCase c : { PanCase { "centre", 0.0, false, 0.125f, 0.125f }, PanCase { "hard left", -1.0, false, 0.25f, 0.0f },
                             PanCase { "hard right", 1.0, false, 0.0f, 0.25f }, PanCase { "muted", 0.0, true, 0.0f, 0.0f } })
    {
        SCOPED_TRACE (c.name);
        MonitorRig rig;
        // The mix is set before the lease, while the monitor is silent, so no glide is under way
        // when the levels are read. Frame 1000 also lies past the 480 frames of the fade-in.
        ASSERT_TRUE (rig.monitor.setMix (1.0, c.pan, 1.0, c.mute));
        rig.monitor.grantLease();
        rig.run (1024);
        // At a gain of 1 the centre gives each side 0.25 of the input, and a hard pan gives one
        // side 0.5 and the other nothing. An input of 0.5 thus becomes 0.125 twice, or 0.25 once.
        EXPECT_NEAR (rig.out[0][1000], c.left, 1e-5f);
        EXPECT_NEAR (rig.out[1][1000], c.right, 1e-5f);
    }
}

TEST (InputMonitor, SettingsGlideWhileSoundingAndApplyAtOnceWhileSilent)
{
    MonitorRig rig;
    rig.monitor.grantLease();
    rig.run (1024);
    ASSERT_NEAR (rig.out[0][1000], 0.125f, 1e-6f);
    // Halving the gain moves the output from 0.125 to 0.0625 over 1440 frames, 30 ms at 48 kHz.
    // Frame 719 is halfway, at 0.09375, and frame 1439 has arrived.
    ASSERT_TRUE (rig.monitor.setMix (0.5, 0.0, 1.0, false));
    rig.run (2048);
    EXPECT_NEAR (rig.out[0][0], 0.125f, 1e-3f);
    EXPECT_NEAR (rig.out[0][719], 0.09375f, 1e-3f);
    EXPECT_NEAR (rig.out[0][1439], 0.0625f, 1e-5f);

    // While silent a change lands at once when the monitor next sounds.
    MonitorRig quiet;
    ASSERT_TRUE (quiet.monitor.setMix (0.5, 0.0, 1.0, false));
    quiet.run (256);
    quiet.monitor.grantLease();
    quiet.run (1024);
    // Frame 600 lies after the fade-in but well inside the 1440 frames a glide would take, so a
    // setting that glided from the lease on would still read above 0.0625.
    EXPECT_NEAR (quiet.out[0][600], 0.0625f, 1e-6f);
}

TEST (InputMonitor, MetersLongBlocksInRunsOf2048)
{
    MonitorRig rig;
    rig.monitor.grantLease();
    rig.run (5000);
    for (auto* meter : { &rig.monitor.trackMeter, &rig.monitor.masterMeter })
    {
        std::vector<uint32_t> runs;
        NativeMeterFrame frame;
        // Popping until the meter is empty leaves the last frame in the variable, whose end is
        // then checked: 2048 + 2048 + 904 = 5000 frames from the start.
        while (meter->pop (frame))
            runs.push_back (frame.frames);
        EXPECT_EQ (runs, (std::vector<uint32_t> { 2048, 2048, 904 }));
        EXPECT_EQ (frame.endFrame, 5000u);
    }
}

TEST (InputMonitor, NonFiniteOutputUnderTheMonitorBecomesZero)
{
    MultiDeviceCallback callback;
    FakeAudioDevice device (clocked ("JACK", 48000.0, 1024));
    device.start (&callback);
    // The input is chosen after the device has started. Stopping the device sets the index back to
    // -1 and ends the lease, as checked at the end.
    callback.monitor.inputIndex.store (0);
    callback.monitor.grantLease();
    device.inputLevel = 0.5f;
    MonitorRig rig;
    rig.monitor.grantLease();
    // The NaN already in the output is replaced by 0 before it can swallow the monitor, leaving
    // just 0.125. In the next run 0.95 + 0.125 = 1.075 is limited to 1.
    rig.run (1024, 0.5f, std::numeric_limits<float>::quiet_NaN());
    EXPECT_NEAR (rig.out[0][1000], 0.125f, 1e-6f);
    rig.run (1024, 0.5f, 0.95f);
    EXPECT_EQ (rig.out[0][1000], 1.0f);
    // Through the device callback, the monitor is the last signal added.
    device.runBlock();
    EXPECT_NEAR (device.out[0][1000], 0.125f, 1e-6f);
    EXPECT_EQ (callback.accessModeText(), "shared");
    device.stop();
    EXPECT_EQ (callback.monitor.inputIndex.load(), -1);
    EXPECT_FALSE (callback.monitor.isActive());
}

TEST (InputMonitor, ARenewalNeverRevivesAnEndedLease)
{
    MonitorRig rig;
    NativeTakeCapture capture;
    EXPECT_FALSE (rig.monitor.renewLease());
    rig.monitor.grantLease();
    EXPECT_TRUE (rig.monitor.renewLease());
    // A deadline of 0 stands for no lease, so 1 is the earliest value that still means one, and it
    // is long expired. Renewal has to refuse it even before checkLease() has cleared it.
    rig.monitor.leaseDeadline.store (1); // long past
    EXPECT_FALSE (rig.monitor.renewLease());
    NativeTakeMonitor::checkLease (rig.monitor, capture);
    EXPECT_EQ (rig.monitor.leaseDeadline.load(), 0u);
    EXPECT_FALSE (rig.monitor.isActive());
    EXPECT_FALSE (rig.monitor.renewLease());

    // The watchdog ends a lease whose deadline passes while heartbeats race it.
    rig.monitor.grantLease();
    {
        InputWatchdog watchdog (rig.monitor, capture);
        std::atomic<int> revived { 0 };
        for (int i = 0; i < 200; ++i)
        {
            // Each round puts back an expired deadline, and the watchdog may or may not clear it
            // before the renewal. The renewal must fail in both cases: against an expired deadline
            // and against none.
            rig.monitor.leaseDeadline.store (1);
            if (rig.monitor.renewLease())
                ++revived;
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
        // The watchdog is still alive here and goes away at the end of this scope, before the
        // monitor and the capture it refers to.
        EXPECT_EQ (revived.load(), 0);
    }
    EXPECT_EQ (rig.monitor.frameLimit.load(), 0u);
}
