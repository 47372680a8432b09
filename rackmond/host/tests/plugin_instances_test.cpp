// Plug-in instances of a track: loading the instrument, replacing the effect chain behind the
// render quiesce, plug-in state as base64, latency reports and the teardown.
#include "HostTestSupport.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/host/track/ServeState.h"
#include "test_support/TempHome.h"

#include <nlohmann/json.hpp>

using host_test::bundle;

namespace
{
// Exercises a track record in-process: the record owns the instrument and effects, while the
// renderer holds atomic raw pointers to the same objects. Tests build a track, change its chain or
// states, then compare owner and renderer slots, rendered sound and captured output lines.
// Environment variables steer the test plug-ins and must be set before the plug-in concerned is
// loaded. Some changes arrive through the message loop, so tests pump it before looking. A track
// has to be torn down before its record is destroyed.
struct TrackTest : host_test::JuceTest
{
    // Does not assert that loading worked: the outcome goes into loaded, loadError and loadedInfo,
    // so a test can also examine a failure. It replaces the current track without tearing it down,
    // so a test that calls it twice must call TearDown in between.
    void makeTrack (const std::string& instrumentBundle = "TovelTestSynth")
    {
        track = std::make_unique<ServeState>();
        track->formatManager.addDefaultFormats();
        track->sampleRate = 48000.0;
        track->blockSize = 512;
        track->renderer.prepare (48000.0, 512);
        LoadedInfo info;
        juce::String error;
        error = loadInstrumentInto (*track, bundle (instrumentBundle), 48000.0, 512, info);
        loaded = error.isEmpty();
        loadError = error;
        loadedInfo = info;
    }
    void TearDown() override
    {
        // The null check lets a test call this by hand, since the framework calls it again at the
        // end. Teardown comes before the reset because it needs the record intact.
        if (track != nullptr)
            teardownTrack (*track);
        track.reset();
    }
    /** One block through the chain, as the device would render it. */
    juce::AudioBuffer<float> renderBlock()
    {
        // JUCE leaves the samples of a new buffer undefined, so what a test measures has to have
        // been written by the renderer.
        juce::AudioBuffer<float> buffer (2, 512);
        track->renderer.renderInto (buffer, -1);
        return buffer;
    }
    static juce::StringArray paths (std::initializer_list<std::string> names)
    {
        juce::StringArray out;
        // An empty name stays an empty path instead of becoming a bundle path, so tests can put a
        // blank entry in the list.
        for (const auto& n : names)
            out.add (n.empty() ? juce::String() : juce::String (bundle (n)));
        return out;
    }
    std::unique_ptr<ServeState> track;
    bool loaded = false;
    juce::String loadError;
    LoadedInfo loadedInfo;
};

using InstrumentLoad = TrackTest;
using EffectSlots = TrackTest;
using PluginState = TrackTest;

TEST_F (InstrumentLoad, TheFirstClassBecomesTheRenderersInstrument)
{
    makeTrack();
    ASSERT_TRUE (loaded) << loadError;
    EXPECT_EQ (loadedInfo.name, "TovelTestSynth");
    EXPECT_EQ (loadedInfo.editorWidth, 320);
    EXPECT_EQ (loadedInfo.editorHeight, 240);
    // The renderer must point at the very object the track owns, not at a second instance.
    EXPECT_EQ (track->renderer.instrument.load(), track->instrument.get());
    EXPECT_EQ (track->instrument->getPlayHead(), &track->renderer.head);
}

TEST_F (InstrumentLoad, FailuresNameTheirCause)
{
    makeTrack ("TovelEmpty");
    EXPECT_FALSE (loaded);
    EXPECT_EQ (loadError, "no VST3 sub-plugins found");
    EXPECT_EQ (track->renderer.instrument.load(), nullptr);
    // A failed track still answers: empty state, latency of its effects alone.
    EXPECT_EQ (instrumentStateBase64 (*track), "");
    tovel_test::ScopedEnv env;
    // Set after the failed load, so it reaches only the effect loaded next; the 7 frames reported
    // are that effect's alone.
    env.set ("TOVEL_TEST_LATENCY", "7");
    setEffectsOnMessageThread (*track, paths ({ "TovelTestFx" }));
    testing::internal::CaptureStdout();
    reportLatencyFor (track.get());
    EXPECT_EQ (testing::internal::GetCapturedStdout(), "latency 7\n");
}

TEST_F (EffectSlots, NinePathsGiveEightEffectsAndTheLatenciesSum)
{
    tovel_test::ScopedEnv env;
    // Set before the instrument is loaded, so the instrument reports 10 frames as well. With eight
    // effects the chain comes to 10 + 8 x 10 = 90; the ninth path adds nothing.
    env.set ("TOVEL_TEST_LATENCY", "10");
    makeTrack();
    ASSERT_TRUE (loaded);
    setEffectsOnMessageThread (*track, paths ({ "TovelTestFx", "TovelTestFx", "TovelTestFx", "TovelTestFx", "TovelTestFx",
                                        "TovelTestFx", "TovelTestFx", "TovelTestFx", "TovelTestFx" }));
    ASSERT_EQ (track->effects.size(), 8u);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ (track->renderer.effects[i].load(), track->effects[i].get());
    EXPECT_EQ (track->renderer.chainLatency(), 90);
    testing::internal::CaptureStdout();
    reportLatencyFor (track.get());
    EXPECT_EQ (testing::internal::GetCapturedStdout(), "latency 90\n");

    setEffectsOnMessageThread (*track, {});
    EXPECT_TRUE (track->effects.empty());
    // Slots left pointing at removed effects would have the renderer call freed objects, so every
    // one must be null.
    for (auto& slot : track->renderer.effects)
        EXPECT_EQ (slot.load(), nullptr);
    EXPECT_EQ (track->renderer.chainLatency(), 10);
}

TEST_F (EffectSlots, AFailingPathLeavesOneErrorLineAndTheRestMoveUp)
{
    makeTrack();
    testing::internal::CaptureStderr();
    setEffectsOnMessageThread (*track, paths ({ "TovelTestFx", "TovelEmpty", "", "TovelTestMonoFx" }));
    const auto err = testing::internal::GetCapturedStderr();
    // The whole text is compared, so the blank third path must pass without a message of its own.
    EXPECT_EQ (err, nlohmann::json ({ { "error", "set_effects: no VST3 sub-plugins in " + bundle ("TovelEmpty") } }).dump()
                        + "\n");
    ASSERT_EQ (track->effects.size(), 2u);
    EXPECT_EQ (track->effects[0]->getName(), "TovelTestFx");
    EXPECT_EQ (track->effects[1]->getName(), "TovelTestMonoFx");
    // The fourth path lands in slot 1: slots follow the effects that loaded, not positions in the
    // list.
    EXPECT_EQ (track->renderer.effects[1].load(), track->effects[1].get());
    EXPECT_EQ (track->renderer.effects[2].load(), nullptr);
    // The mono effect keeps its mono layout; the stereo one is stereo.
    EXPECT_EQ (track->effects[0]->getTotalNumInputChannels(), 2);
    EXPECT_EQ (track->effects[1]->getTotalNumOutputChannels(), 1);
}

// The latency line that answers a change names each bundle it left out and why; the next line,
// of a change that left nothing out, is the bare line again.
TEST_F (EffectSlots, TheLineAnsweringAChangeNamesWhatItLeftOut)
{
    makeTrack();
    ASSERT_TRUE (loaded) << loadError;
    testing::internal::CaptureStderr();
    setEffectsOnMessageThread (*track, paths ({ "TovelEmpty", "TovelTestFx" }));
    (void) testing::internal::GetCapturedStderr();
    testing::internal::CaptureStdout();
    reportLatencyFor (track.get());
    setEffectsOnMessageThread (*track, paths ({ "TovelTestFx" }));
    reportLatencyFor (track.get());
    // The line is compared as text, so key order matters: ordered_json keeps "path" before
    // "error", where plain json would sort them the other way round.
    const nlohmann::ordered_json refused { { "notInserted", { { { "path", bundle ("TovelEmpty") }, { "error", "no VST3 sub-plugins found" } } } } };
    EXPECT_EQ (testing::internal::GetCapturedStdout(), "latency 0 " + refused.dump() + "\nlatency 0\n");
    EXPECT_EQ (track->effects.size(), 1u);
}

TEST_F (EffectSlots, APlugInWithoutAudioInputTakesNoSlot)
{
    // Without an input bus, or with one declared but off (which a host could switch on).
    for (const char* name : { "TovelTestNoInputFx", "TovelTestSynth", "TovelTestIdleInputSynth", "TovelTestMidiOnly" })
    {
        SCOPED_TRACE (name);
        makeTrack();
        ASSERT_TRUE (loaded) << loadError;
        testing::internal::CaptureStderr();
        // The refused plug-in comes first on purpose, so the effect behind it has to move into
        // slot 0.
        setEffectsOnMessageThread (*track, paths ({ name, "TovelTestFx" }));
        const auto err = testing::internal::GetCapturedStderr();
        EXPECT_EQ (err, nlohmann::json ({ { "error", std::string ("set_effects: ") + name
                                                         + " has no audio input: not inserted as an effect" } })
                                .dump()
                            + "\n");
        ASSERT_EQ (track->effects.size(), 1u) << "the effect after it moves up";
        EXPECT_EQ (track->effects[0]->getName(), "TovelTestFx");
        EXPECT_EQ (track->renderer.effects[1].load(), nullptr);

        // The track still sounds its instrument, through the effect that was inserted.
        track->renderer.pushLiveMessage (0x90, 69, 127);
        // The first block after the note is rendered and dropped; the level is judged on the
        // second.
        renderBlock();
        EXPECT_GT (renderBlock().getMagnitude (0, 512), 0.05f);
        // Each round builds a new track, and makeTrack would otherwise destroy this one without
        // teardown.
        TearDown();
    }
}

TEST_F (EffectSlots, AStuckRenderKeepsTheOldEffectsUntilItEnds)
{
    makeTrack();
    {
        tovel_test::ScopedEnv env;
        // Set only around this load, so that just this effect sleeps 700 ms in each block.
        env.set ("TOVEL_TEST_STALL_MS", "700");
        setEffectsOnMessageThread (*track, paths ({ "TovelTestFx" }));
    }
    ASSERT_EQ (track->effects.size(), 1u);
    // A plain pointer kept to look at the effect after the track has let go of it; it stays valid
    // only as long as the retired list holds the object.
    auto* stuck = track->effects[0].get();

    std::atomic<bool> run { true };
    std::thread renderThread ([this, &run] {
        const NativeAudioThreadScope audioThread;
        juce::AudioBuffer<float> buffer (2, 512);
        while (run)
            track->renderer.renderInto (buffer, -1);
    });
    ASSERT_TRUE (host_test::pumpUntil ([this] { return track->renderer.inRender.load() == 1; }));
    // inRender shows that a render has begun; the short wait lets it get into the effect's sleep,
    // which leaves roughly 650 ms in which the quiesce has to time out.
    std::this_thread::sleep_for (std::chrono::milliseconds (50));

    testing::internal::CaptureStderr();
    setEffectsOnMessageThread (*track, {});
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ (err, "[rackmond] renderQuiesce timed out - a plugin is stuck in processBlock\n");
    EXPECT_TRUE (track->effects.empty());
    // The slot is emptied even though the quiesce timed out, so the next render no longer enters
    // the effect.
    EXPECT_EQ (track->renderer.effects[0].load(), nullptr);
    EXPECT_EQ (track->retired.count(), 1u) << "kept while the render is inside it";
    EXPECT_NE (stuck->getName(), "") << "still alive";

    // The retired effect is released while the message loop runs and the render thread is still
    // working, so release needs one render to end, not rendering to stop.
    EXPECT_TRUE (host_test::pumpUntil ([this] { return track->retired.count() == 0; }, std::chrono::seconds (5)));
    run = false;
    // The thread uses the track and the local flag, so it must have ended before either goes away.
    renderThread.join();
}

TEST_F (PluginState, StatesRoundTripAsBase64ByPosition)
{
    makeTrack();
    setEffectsOnMessageThread (*track, paths ({ "TovelTestFx", "TovelTestFx" }));
    const auto plain = instrumentStateBase64 (*track);
    EXPECT_FALSE (plain.empty());
    juce::MemoryOutputStream decoded;
    EXPECT_TRUE (juce::Base64::convertFromBase64 (decoded, plain));

    // A state of an effect that reports 32 frames of latency, from a second track.
    std::string latent;
    {
        tovel_test::ScopedEnv env;
        env.set ("TOVEL_TEST_LATENCY", "32");
        // This track never gets an instrument; effects and their states work without one. It is
        // outside the fixture, so it is torn down by hand below.
        ServeState other;
        other.formatManager.addDefaultFormats();
        setEffectsOnMessageThread (other, paths ({ "TovelTestFx" }));
        latent = effectStatesText (other);
        teardownTrack (other);
    }
    const auto before = effectStatesText (*track);
    // Items are separated by a bar, so two effects give exactly one.
    EXPECT_EQ (std::count (before.begin(), before.end(), '|'), 1);

    setEffectStatesText (*track, juce::String (latent)); // one item: effect 1 unchanged
    // The plug-in reports a latency change to the host through the message loop.
    EXPECT_TRUE (host_test::pumpUntil ([this] { return track->effects[0]->getLatencySamples() == 32; }));
    EXPECT_EQ (track->effects[1]->getLatencySamples(), 0);
    // The empty item before the bar leaves effect 0 as it is, and the state goes to effect 1.
    setEffectStatesText (*track, "|" + juce::String (latent));
    EXPECT_TRUE (host_test::pumpUntil ([this] { return track->effects[1]->getLatencySamples() == 32; }));

    setEffectStatesText (*track, "@@not base64@@|");
    setInstrumentStateBase64 (*track, "");
    setInstrumentStateBase64 (*track, "@@");
    // The condition is never true, so this simply runs the message loop for 100 ms, giving any
    // wrongly caused latency change time to arrive before the checks.
    host_test::pumpUntil ([] { return false; }, std::chrono::milliseconds (100));
    EXPECT_EQ (track->effects[0]->getLatencySamples(), 32) << "undecodable text changes nothing";
    // Two effects at 32 frames each and an instrument at 0 make 64.
    EXPECT_EQ (track->renderer.chainLatency(), 64);
}

TEST_F (PluginState, ALatencyAnnouncedWithTheNextBlockPrintsAFreshLine)
{
    // Returns just what the given action printed. Where a line is expected through the message
    // loop, the action has to include settle, or the line would fall outside the capture.
    const auto captured = [] (const std::function<void()>& act) {
        testing::internal::CaptureStdout();
        act();
        return testing::internal::GetCapturedStdout();
    };
    const auto settle = [] { host_test::pumpUntil ([] { return false; }, std::chrono::milliseconds (200)); };
    tovel_test::ScopedEnv env;
    env.set ("TOVEL_TEST_LATENCY_ANNOUNCE", "block");
    makeTrack();
    // With a tag set, the tag stands between the word and the number in the latency line.
    track->tag = "a";
    setEffectsOnMessageThread (*track, paths ({ "TovelTestFx" }));
    EXPECT_EQ (captured ([this] { reportLatencyFor (track.get()); }), "latency a 0\n");

    // A state for 12,000 frames: the effect takes it now but announces it with its next block.
    const auto latent = host_test::hostedStateBase64 (bundle ("TovelTestFx"), { { "Latency", 0.125f } });
    setEffectStatesText (*track, juce::String (latent));
    EXPECT_EQ (captured ([this, &settle] { reportLatencyFor (track.get()); settle(); }), "latency a 0\n")
        << "nothing is announced before a block";
    EXPECT_EQ (captured ([this, &settle] { renderBlock(); settle(); }), "latency a 12000\n");
    EXPECT_EQ (captured ([this, &settle] { renderBlock(); settle(); }), "") << "no line without a change";

    // Once the track is being torn down, nothing more is said for it.
    setEffectStatesText (*track, juce::String (host_test::hostedStateBase64 (bundle ("TovelTestFx"), { { "Latency", 0.0f } })));
    // The state just set would take the latency from 12,000 back to 0, a change the next block
    // would normally announce; silencing the watch must suppress that line.
    track->latencyWatch.silence();
    EXPECT_EQ (captured ([this, &settle] { renderBlock(); settle(); }), "");
}

TEST_F (PluginState, TeardownLeavesAnEmptyRecord)
{
    makeTrack();
    setEffectsOnMessageThread (*track, paths ({ "TovelTestFx" }));
    // The fixture tears the same track down again afterwards, so teardown also has to work on a
    // record that is already empty.
    teardownTrack (*track);
    EXPECT_EQ (track->instrument, nullptr);
    EXPECT_TRUE (track->effects.empty());
    EXPECT_EQ (track->renderer.instrument.load(), nullptr);
    EXPECT_EQ (track->renderer.effects[0].load(), nullptr);
    EXPECT_FALSE (track->broadcastThread.isStarted());
}
} // namespace
