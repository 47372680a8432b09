// The track renderer: scheduled-note timing, live MIDI, gain and pan, channel widening, device
// blocks longer than the render limit, the play head, and a block without allocation.
#include "FakePlugin.h"
#include "HostTestSupport.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/host/track/PluginAudioCallback.h"
#include "rackmond/host/track/ServeState.h"
#include "test_support/JackServer.h"
#include "test_support/TempHome.h"

#include <atomic>
#include <cstdlib>
#include <new>

using host_test::FakePlugin;

// The replaced operator new uses malloc, so free is the matching release.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts allocations made on a thread while it asks for it, to prove a render allocates nothing.
namespace
{
// Per thread, so allocations by other threads during the measured render don't count. The total is
// atomic because operator new below serves every thread of the test program.
thread_local bool t_countAllocations = false;
std::atomic<int> g_allocations { 0 };
} // namespace

// Replaces the global operator new for the whole test program. The default array and nothrow forms
// call this one, so they are counted too; direct malloc calls and the aligned forms are not.
void* operator new (std::size_t size)
{
    if (t_countAllocations)
        ++g_allocations;
    // malloc (0) may return null, which would be taken for a failure here, while operator new must
    // give a valid pointer for size 0. One byte is asked for instead.
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 512;

/** A renderer prepared at 48 kHz / 512 with a fake instrument, the note-offs of prepare consumed. */
struct Rig
{
    // The instrument is in its slot before prepare and the first block, so it is the one that
    // receives the note-offs. That block runs with the transport stopped: tests start at position
    // 0, but meterFrames already stands at one block.
    explicit Rig (int outputs = 2) : instrument (outputs)
    {
        renderer.instrument.store (&instrument);
        renderer.prepare (rate, block);
        renderBlock(); // carries prepare's note-offs
        instrument.clearLog();
        // Restarts the block numbering, so that events (0) means the first block a test renders
        // and not the rig's own.
        instrument.blocks = 0;
    }
    void renderBlock()
    {
        // The last argument keeps the existing storage when it is large enough, so this call
        // doesn't allocate inside the measured render.
        buffer.setSize (2, block, false, false, true);
        // -1 renders at the live play head and, while playing, moves it on; a position of 0 or
        // more renders there and leaves the head alone.
        renderer.renderInto (buffer, -1);
    }
    PluginAudioCallback renderer;
    FakePlugin instrument;
    juce::AudioBuffer<float> buffer { 2, block };
};

using Events = std::vector<std::string>;

TEST (TrackRenderer, ScheduledNotesLandAtTheirSampleOffsets)
{
    // Events are written as kind@offset:note, with the offset counted from the start of the block.
    // The three counters cover the whole case, including blocks that arrange renders itself.
    struct Case
    {
        const char* what;
        std::function<void (Rig&)> arrange; // before the blocks
        int blocks;
        std::vector<Events> expected; // per block
        uint64_t late, dropped, flushed;
    };
    // Offsets are the note's time less the start of the block's window. In the case across blocks,
    // 600 falls in the second block, 512 to 1023, at 600 - 512 = 88, and the end at 1100 in the
    // third, at 1100 - 1024 = 76.
    const std::vector<Case> cases = {
        { "on time, with on and off in one block",
          [] (Rig& r) { r.renderer.scheduleNote (0, 100, 300, 60, 90); }, 1, { { "on@100:60", "off@300:60" } }, 0, 0, 0 },
        { "a note across blocks starts and ends in later blocks",
          [] (Rig& r) { r.renderer.scheduleNote (0, 600, 1100, 61, 90); }, 3, { {}, { "on@88:61" }, { "off@76:61" } }, 0, 0,
          0 },
        { "exactly at the window start is on time",
          [] (Rig& r) {
              r.renderer.head.position = 4800;
              r.renderer.scheduleNote (0, 4800, 5000, 62, 90);
          },
          1, { { "on@0:62", "off@200:62" } }, 0, 0, 0 },
        { "late within a quarter second plays at offset 0",
          [] (Rig& r) {
              // 12000 samples at 48 kHz are exactly a quarter second, and the limit itself still
              // plays. The note-off at 30000 lies past this block's window, 20000 to 20511, so
              // just the note-on is expected.
              r.renderer.head.position = 20000;
              r.renderer.scheduleNote (0, 20000 - 12000, 30000, 63, 90);
          },
          1, { { "on@0:63" } }, 1, 0, 0 },
        { "later than a quarter second is dropped",
          [] (Rig& r) {
              // One sample beyond the limit: the note counts as dropped and not as late, and
              // neither its note-on nor its note-off is sent.
              r.renderer.head.position = 20000;
              r.renderer.scheduleNote (0, 20000 - 12001, 30000, 64, 90);
          },
          1, { {} }, 0, 1, 0 },
        { "the chain latency shifts the window",
          [] (Rig& r) {
              // With 100 samples of latency the windows start at 100 and 612 instead of 0 and 512.
              // The first note thus lands at 100 - 100 = 0, the second at 700 - 612 = 88 and its
              // end at 800 - 612 = 188.
              r.instrument.setLatencySamples (100);
              r.renderer.scheduleNote (0, 100, 200, 65, 90);
              r.renderer.scheduleNote (0, 700, 800, 66, 90);
          },
          2, { { "on@0:65", "off@100:65" }, { "on@88:66", "off@188:66" } }, 0, 0, 0 },
        { "a new generation silences the old one's sounding notes",
          [] (Rig& r) {
              r.renderer.scheduleNote (0, 0, 100000, 67, 90);
              // Note 67 must be sounding before the generation changes. Its own end at 100000 is
              // far off, so the off@0 in the next block can come only from the flush. Note 68
              // starts with the block after that, at 1024.
              r.renderBlock();
              r.renderer.generation = 5;
              r.renderer.scheduleNote (5, 1024, 1100, 68, 90);
          },
          2, { { "off@0:67" }, { "on@0:68", "off@76:68" } }, 0, 0, 1 },
        { "notes of a generation not yet set wait for it",
          [] (Rig& r) {
              // The block rendered under generation 0 leaves this note queued and moves the head
              // to 512. Once generation 3 applies, start 0 and end 10 both lie in the past: the
              // note counts as late, and on and off both go out at offset 0.
              r.renderer.scheduleNote (3, 0, 10, 69, 90);
              r.renderBlock();
              r.renderer.generation = 3;
          },
          1, { { "on@0:69", "off@0:69" } }, 1, 0, 0 },
        { "an older generation than the applied one is flushed",
          [] (Rig& r) {
              r.renderer.generation = 4;
              // The render thread applies a generation at a block, so this one is needed before 2
              // counts as older. The note at 600 lies inside the next window, 512 to 1023, and
              // would play at 88 if it weren't flushed.
              r.renderBlock();
              r.renderer.scheduleNote (2, 600, 700, 70, 90);
          },
          1, { {} }, 0, 0, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Rig rig;
        rig.renderer.head.playing = true;
        c.arrange (rig);
        // arrange may have rendered blocks already, so the expected lists are matched from this
        // index on.
        const int before = rig.instrument.blocks.load();
        for (int b = 0; b < c.blocks; ++b)
            rig.renderBlock();
        for (int b = 0; b < c.blocks; ++b)
            EXPECT_EQ (rig.instrument.events (before + b), c.expected[(size_t) b]) << "block " << b;
        EXPECT_EQ (rig.renderer.late.load(), c.late);
        EXPECT_EQ (rig.renderer.dropped.load(), c.dropped);
        EXPECT_EQ (rig.renderer.flushed.load(), c.flushed);
    }
}

TEST (TrackRenderer, StoppedTransportHoldsNotesAndThePosition)
{
    Rig rig;
    rig.renderer.scheduleNote (0, 0, 100, 60, 90);
    // The note's time is inside this block, yet it stays queued while stopped. As the position
    // doesn't move either, the note is still on time when playing starts.
    rig.renderBlock();
    EXPECT_TRUE (rig.instrument.events().empty());
    EXPECT_EQ (rig.renderer.head.position.load(), 0);
    rig.renderer.head.playing = true;
    rig.renderBlock();
    EXPECT_EQ (rig.instrument.events(), (Events { "on@0:60", "off@100:60" }));
    EXPECT_EQ (rig.renderer.head.position.load(), block);
    // Rendering at an explicit position leaves the live position alone.
    rig.renderer.renderInto (rig.buffer, 96000);
    EXPECT_EQ (rig.renderer.head.position.load(), block);
}

TEST (TrackRenderer, PrepareSilencesThroughTheRenderThread)
{
    Rig rig;
    // Messages unread when prepare runs are dropped; those pushed after it still play.
    rig.renderer.pushLiveMessage (0x90, 50, 100);
    rig.renderer.prepare (rate, block);
    rig.renderer.pushLiveMessage (0x90, 51, 100);
    rig.renderBlock();
    const auto events = rig.instrument.events (0);
    // 128 note-offs, one per note number, then the one live message pushed after prepare. This has
    // to be fatal, since the lines below index into the list.
    ASSERT_EQ (events.size(), 129u);
    EXPECT_EQ (events.front(), "off@0:0");
    EXPECT_EQ (events[127], "off@0:127");
    EXPECT_EQ (events.back(), "on@0:51");
    // Messages that prepare discards don't count as drops; that counter is for pushes refused by a
    // full ring.
    EXPECT_EQ (rig.renderer.midiDropped.load(), 0u);
}

TEST (TrackRenderer, AFullLiveRingCountsDrops)
{
    Rig rig;
    // All liveRingSize places are usable: the push that fails is the one after them.
    for (int i = 0; i < PluginAudioCallback::liveRingSize; ++i)
        EXPECT_TRUE (rig.renderer.pushLiveMessage (0x90, 60, 100));
    EXPECT_FALSE (rig.renderer.pushLiveMessage (0x90, 61, 100));
    EXPECT_EQ (rig.renderer.midiDropped.load(), 1u);
    rig.renderBlock();
    EXPECT_EQ (rig.instrument.events().size(), (size_t) PluginAudioCallback::liveRingSize);
    EXPECT_TRUE (rig.renderer.pushLiveMessage (0x90, 62, 100)) << "the render emptied the ring";
}

TEST (TrackRenderer, TheWorstBlockAllocatesNothing)
{
    Rig rig;
    rig.renderer.head.playing = true;
    // Comes before the pushes, because prepare discards live messages that are still unread.
    rig.renderer.prepare (rate, block); // its 128 note-offs come in this block too
    for (int i = 0; i < PluginAudioCallback::liveRingSize; ++i)
        rig.renderer.pushLiveMessage (0x90, i % 128, 100);
    // With a block of 512, starts run from 0 to 510 and ends from 1 to 511. Every note thus both
    // starts and ends in this one block and adds two events.
    for (int i = 0; i < PluginAudioCallback::scheduleCapacity - 1; ++i)
        rig.renderer.scheduleNote (0, i % (block - 1), i % (block - 1) + 1, i % 128, 100);
    g_allocations = 0;
    t_countAllocations = true;
    rig.renderBlock();
    // Counting ends before events () is read, as that builds strings.
    t_countAllocations = false;
    EXPECT_EQ (g_allocations.load(), 0);
    // prepare's note-offs, the full live ring, and an on and an off for each scheduled note: 128 +
    // 1024 + 2046 = 3198.
    EXPECT_EQ (rig.instrument.events (0).size(), (size_t) (128 + 1024 + 2 * 1023));
}

TEST (TrackRenderer, GainAndConstantPowerPan)
{
    struct Case
    {
        const char* what;
        float gain, pan, left, right;
    };
    // Constant power gives each side cos 45° = 0.7071 at the centre, so a gain of 1.5 gives 1.5 *
    // 0.7071 = 1.0607. At either end one side gets the full gain and the other nothing.
    const std::vector<Case> cases = {
        { "centre gives 0.7071 on both", 1.0f, 0.0f, 0.70710677f, 0.70710677f },
        { "hard left silences the right", 1.0f, -1.0f, 1.0f, 0.0f },
        { "hard right silences the left", 0.5f, 1.0f, 0.0f, 0.5f },
        { "gain scales both", 1.5f, 0.0f, 1.0606601f, 1.0606601f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Rig rig;
        rig.instrument.process = host_test::fillWith (1.0f, 2);
        rig.renderer.gain = c.gain;
        rig.renderer.pan = c.pan;
        // Cleared so that the peaks read below come from this block alone. They are measured after
        // gain and pan, and may exceed 1.
        rig.renderer.meters.pkL = 0.0f;
        rig.renderer.meters.pkR = 0.0f;
        rig.renderBlock();
        EXPECT_NEAR (rig.buffer.getSample (0, 10), c.left, 1.0e-5f);
        EXPECT_NEAR (rig.buffer.getSample (1, 10), c.right, 1.0e-5f);
        EXPECT_NEAR (rig.renderer.meters.pkL.load(), c.left, 1.0e-5f);
        EXPECT_NEAR (rig.renderer.meters.pkR.load(), c.right, 1.0e-5f);
        EXPECT_EQ (rig.renderer.meters.meterFrames.load(), 2 * block) << "the rig renders one block first";
    }
}

TEST (TrackRenderer, AMonoPluginIsWidenedBeforeTheNextStage)
{
    struct Case
    {
        const char* what;
        int instrumentOutputs;
        int effectOutputs; // 0: no effect
        float left, right;  // before the centre pan
    };
    // In the second case the mono 0.5 must reach the right channel before the effect doubles it to
    // 1.0. In the third the effect halves the left to 0.25, which must then replace the 0.5 the
    // stereo instrument left on the right.
    const std::vector<Case> cases = {
        { "a mono instrument is heard on both channels", 1, 0, 0.5f, 0.5f },
        { "a stereo effect after a mono instrument keeps its right channel", 1, 2, 0.5f, 1.0f },
        { "a mono effect is heard on both channels", 2, 1, 0.25f, 0.25f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Rig rig (c.instrumentOutputs);
        rig.instrument.process = host_test::fillWith (0.5f, c.instrumentOutputs);
        // With effectOutputs 0 a stereo effect is still built, but it never enters the slot.
        FakePlugin effect (c.effectOutputs > 0 ? c.effectOutputs : 2, c.effectOutputs > 0 ? c.effectOutputs : 2);
        if (c.effectOutputs == 2)
            effect.process = [] (juce::AudioBuffer<float>& b) { b.applyGain (1, 0, b.getNumSamples(), 2.0f); };
        else if (c.effectOutputs == 1)
            effect.process = [] (juce::AudioBuffer<float>& b) { b.applyGain (0, 0, b.getNumSamples(), 0.5f); };
        if (c.effectOutputs > 0)
            rig.renderer.effects[0].store (&effect);
        rig.renderBlock();
        EXPECT_NEAR (rig.buffer.getSample (0, 5), c.left * 0.70710677f, 1.0e-5f);
        EXPECT_NEAR (rig.buffer.getSample (1, 5), c.right * 0.70710677f, 1.0e-5f);
        // The effect is destroyed before the rig, so the slot gives up its pointer first.
        rig.renderer.effects[0].store (nullptr);
    }
}

TEST (TrackRenderer, LongDeviceBlocksAreRenderedInPieces)
{
    Rig rig;
    rig.instrument.process = host_test::fillWith (1.0f, 2);
    rig.renderer.head.playing = true;
    // Hard left keeps the left channel at exactly 1.0, which allows the exact comparison below.
    rig.renderer.pan = -1.0f;
    rig.renderer.prepare (rate, 8192);
    juce::AudioBuffer<float> device (2, 8192);
    // A frame the renderer skipped would stay 0 and widen the range found below.
    device.clear();
    rig.renderer.audioDeviceIOCallbackWithContext (nullptr, 0, device.getArrayOfWritePointers(), 2, 8192, {});
    EXPECT_EQ (rig.instrument.largestBlock.load(), PluginAudioCallback::maxRenderFrames);
    EXPECT_EQ (rig.renderer.head.position.load(), 8192);
    EXPECT_EQ (device.findMinMax (0, 0, 8192), juce::Range<float> (1.0f, 1.0f)) << "every frame rendered";

    // With monitoring off the device plays silence while the track still renders.
    rig.renderer.monitor = false;
    rig.renderer.audioDeviceIOCallbackWithContext (nullptr, 0, device.getArrayOfWritePointers(), 2, 8192, {});
    EXPECT_EQ (device.getMagnitude (0, 8192), 0.0f);
    EXPECT_EQ (rig.renderer.head.position.load(), 16384);
}

TEST (TrackRenderer, NoInstrumentOrAnOpeningEditorRendersSilence)
{
    Rig rig;
    rig.instrument.process = host_test::fillWith (1.0f, 2);
    rig.renderer.editorOpening = true;
    const auto framesBefore = rig.renderer.meters.meterFrames.load();
    rig.renderBlock();
    EXPECT_EQ (rig.buffer.getMagnitude (0, block), 0.0f);
    // A silent block of this kind isn't metered, unlike a normal block with the transport stopped.
    EXPECT_EQ (rig.renderer.meters.meterFrames.load(), framesBefore) << "no counter moves";
    rig.renderer.editorOpening = false;
    rig.renderer.instrument.store (nullptr);
    rig.renderBlock();
    EXPECT_EQ (rig.buffer.getMagnitude (0, block), 0.0f);
    // Both early ways out must balance the entry count. Code that swaps a plugin waits on it and
    // would otherwise wait for a block that had long ended.
    EXPECT_EQ (rig.renderer.inRender.load(), 0);
}

TEST (TrackRenderer, PlayHeadReportsTheLivePosition)
{
    HostPlayHead head;
    head.sampleRate = 48000.0;
    head.bpm = 90.0;
    head.position = 96000;
    head.playing = true;
    auto info = head.getPosition();
    ASSERT_TRUE (info.hasValue());
    // 96000 samples at 48 kHz are 2 s, and 2 s at 90 beats per minute are 2 * 90 / 60 = 3 quarter
    // notes.
    EXPECT_EQ (*info->getTimeInSamples(), 96000);
    EXPECT_DOUBLE_EQ (*info->getTimeInSeconds(), 2.0);
    EXPECT_DOUBLE_EQ (*info->getPpqPosition(), 3.0);
    EXPECT_DOUBLE_EQ (*info->getBpm(), 90.0);
    EXPECT_EQ (info->getTimeSignature()->numerator, 4);
    EXPECT_TRUE (info->getIsPlaying());
    EXPECT_FALSE (info->getLoopPoints().hasValue());

    // Without a tempo the musical position is left out, and without a sample rate the time in
    // seconds, rather than being reported as wrong numbers.
    head.bpm = 0.0;
    EXPECT_FALSE (head.getPosition()->getPpqPosition().hasValue());
    head.sampleRate = 0.0;
    EXPECT_FALSE (head.getPosition()->getTimeInSeconds().hasValue());
}

TEST (TrackRenderer, ReaderAndRenderThreadsHandOverWithoutLocks)
{
    // Run under ThreadSanitizer: the reader feeds the rings and parameters while a render thread
    // consumes them, and the effect slot is swapped behind the render counters.
    Rig rig;
    rig.renderer.head.playing = true;
    FakePlugin effect (2, 2);
    std::atomic<bool> run { true };
    std::atomic<int> rendered { 0 };
    std::thread renderThread ([&] {
        const NativeAudioThreadScope audioThread;
        juce::AudioBuffer<float> buffer (2, 64);
        while (run)
        {
            rig.renderer.renderInto (buffer, -1);
            ++rendered;
        }
    });
    std::thread reader ([&] {
        for (int i = 0; i < 4000; ++i)
        {
            rig.renderer.pushLiveMessage (0x90, (juce::uint8) (i % 128), 100);
            rig.renderer.pushLiveMessage (0x80, (juce::uint8) (i % 128), 0);
            // Half a 64-frame block ahead of the head as read here. The render thread moves on
            // meanwhile, so notes can arrive on time or late.
            const long long at = rig.renderer.head.position.load() + 32;
            rig.renderer.scheduleNote (rig.renderer.generation.load(), at, at + 16, i % 128, 90);
            rig.renderer.gain = (float) (i % 3) * 0.5f;
            rig.renderer.pan = (float) (i % 5) * 0.5f - 1.0f;
            // Happens at 0, 500 and so on, 8 times in all, so flushing runs alongside scheduling.
            // This thread alone writes the generation, so the separate load and store lose no
            // update.
            if (i % 500 == 0)
                rig.renderer.generation = rig.renderer.generation.load() + 1;
        }
    });
    for (int i = 0; i < 200; ++i)
    {
        rig.renderer.effects[0].store (i % 2 == 0 ? &effect : nullptr);
        // Read after the slot is written. A block that began before the write may still use the
        // old effect, but it has ended once no render is in progress or the exit count has grown.
        // Waiting for inRender to be 0 alone could take long, since blocks follow one another
        // closely. Read before the write, the count could grow through an earlier block while a
        // later one still held the old effect.
        const auto exits = rig.renderer.renderExits.load();
        while (rig.renderer.inRender.load() != 0 && rig.renderer.renderExits.load() <= exits)
            std::this_thread::yield();
    }
    reader.join();
    rig.renderer.effects[0].store (nullptr);
    // The render thread may start late; this makes sure it has done real work before it is
    // stopped.
    while (rendered.load() < 100)
        std::this_thread::yield();
    run = false;
    renderThread.join();
    EXPECT_EQ (rig.renderer.inRender.load(), 0);
    // Each scheduled note ends up in one of these counters, so a zero sum would mean that the
    // renderer took none from the queue.
    EXPECT_GT (rig.renderer.dispatched.load() + rig.renderer.dropped.load() + rig.renderer.flushed.load(), 0u);
}

using RendererOnJack = host_test::JuceTest;

TEST_F (RendererOnJack, ALiveNoteIsHeardOnTheDevice)
{
    tovel_test::JackServer jack (48000, 256);
    ASSERT_TRUE (jack.running());
    tovel_test::ScopedEnv env;
    // Must be set before the device manager opens JACK, since the client looks up the server's
    // name when it connects.
    env.set ("JACK_DEFAULT_SERVER", jack.name());

    ServeState track;
    track.formatManager.addDefaultFormats();
    // No inputs and two outputs, with no saved setup. The call returns an error text, which is
    // empty on success.
    ASSERT_TRUE (track.deviceManager.initialise (0, 2, nullptr, true).isEmpty());
    ASSERT_NE (track.deviceManager.getCurrentAudioDevice(), nullptr);
    LoadedInfo info;
    juce::String error;
    error = loadInstrumentInto (track, host_test::bundle ("TovelTestSynth"), 48000.0, 256, info);
    ASSERT_TRUE (error.isEmpty()) << error;
    // Done before the callback is added, because the device thread may render as soon as it is.
    track.instrument->prepareToPlay (48000.0, 256);
    track.deviceManager.addAudioCallback (&track.renderer);

    tovel_test::JackCapture capture (jack.name());
    ASSERT_TRUE (capture.ok());
    ASSERT_TRUE (capture.connectSources());
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    EXPECT_LT (capture.peak(), 0.001f) << "silent before the note";

    track.renderer.pushLiveMessage (0x90, 69, 127);
    // A loaded machine can hold the dummy server's cycles back for seconds, and the device plays
    // only once it shows the outputs it connected, which JACK may show it only on a later pass of
    // the message loop.
    host_test::pumpUntil ([&] { return capture.peak() >= 0.1f; }, std::chrono::seconds (10));
    EXPECT_GT (capture.peak(), 0.1f);

    track.renderer.pushLiveMessage (0x80, 69, 0);
    // The first wait lets the note die away. Clearing the capture then forgets the loud part, so
    // the second wait measures only what follows.
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    capture.clear();
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    EXPECT_LT (capture.peak(), 0.001f) << "silent after the note-off";

    // The device must stop calling the renderer before the track and its plugin are torn down.
    track.deviceManager.removeAudioCallback (&track.renderer);
    teardownTrack (track);
}
} // namespace
