// The track command protocol and its control words: field rules, defaults and clamps, the
// position and sprint arithmetic, the reply lines and the statistics objects, on a real
// ServeState with a fake instrument (or a test plug-in where a word loads one).
#include "FakePlugin.h"
#include "HostTestSupport.h"
#include "StdoutCapture.h"

#include "rackmond/host/core/CommandFields.h"
#include "rackmond/host/protocol/TrackCommands.h"
#include "rackmond/host/track/ServeState.h"
#include "rackmond/host/track/TrackControl.h"
#include "rackmond/host/track/TrackStatistics.h"

#include <algorithm>
#include <fcntl.h>
#include <thread>
#include <regex>
#include <unistd.h>

using host_test::FakePlugin;

namespace
{
// At 48 kHz a millisecond is 48 frames, and the expected frame counts below rest on that: a lead
// of 250 ms is 12,000 frames, 0.15 s is 7,200 and 30 ms is 1,440. Changing the rate means
// recomputing them.
constexpr double rate = 48000.0;
constexpr int block = 256;

/** A track with a fake instrument, prepared at 48 kHz / 256, prepare's note-offs consumed. */
struct Track : host_test::JuceTest
{
    Track()
    {
        track.renderer.instrument.store (&instrument);
        track.renderer.prepare (rate, block);
        // The note-offs from prepare reach the instrument with the next rendered block. Without
        // this render and the clearLog after it, they would stand at the front of the first event
        // list a test compares.
        renderBlock();
        instrument.clearLog();
    }
    // The renderer holds the address of a member of this fixture, so the pointer is cleared before
    // the members are destroyed.
    ~Track() override { track.renderer.instrument.store (nullptr); }
    void renderBlock()
    {
        // The last argument lets JUCE keep the existing allocation when it is large enough. Old
        // contents are not cleared, so a block starts with whatever the previous one left.
        buffer.setSize (2, block, false, false, true);
        track.renderer.renderInto (buffer, -1);
    }
    void run (std::initializer_list<const char*> lines)
    {
        // Words are handled in order on the calling thread, but those that post a task take effect
        // later, when the message loop is pumped. The return value is dropped, so a test of quit
        // has to call handleCommand itself.
        for (const char* line : lines)
            handleCommand (track, line);
    }
    FakePlugin instrument;
    ServeState track;
    juce::AudioBuffer<float> buffer { 2, block };
};

// CommandFields reads a line from left to right with one lasting failure state. A missing or
// unreadable field sets it, and later reads return the default passed to them, or an empty string
// for word and rest. The unreadable number itself gives 0 and not its default, which is why "5 x
// 1" reads as 5, 0, 9.
TEST (CommandFields, NumbersWordsAndRestOfLine)
{
    struct Case
    {
        const char* what;
        const char* line;
        std::function<std::string (CommandFields&)> read;
        std::string expected;
    };
    // The three reads are separate statements because the evaluation order inside one + expression
    // is not fixed, and each read consumes the line from where the last one stopped.
    const auto numbers = [] (CommandFields& f) {
        const auto a = f.int32 (7);
        const auto b = f.float64 (2.5);
        const auto c = f.int64 (9);
        return std::to_string (a) + " " + juce::String (b).toStdString() + " " + std::to_string (c)
             + (f.failed() ? " failed" : "");
    };
    // "5x" gives 5 and leaves the x, which the float read then turns into 0 and a failure. The
    // integer that is too large becomes 2,147,483,647 and also counts as a failure, so the 4 after
    // it is not read and the default 1 comes back. In an unsigned field -1 wraps to 2^32 - 1 =
    // 4,294,967,295.
    const std::vector<Case> cases = {
        { "every field read", "5 0.25 -3", numbers, "5 0.25 -3" },
        { "missing fields keep their defaults", "5", numbers, "5 2.5 9 failed" },
        { "an unreadable field is 0 and later fields keep defaults", "5 x 1", numbers, "5 0 9 failed" },
        { "a leading plus is read", "+5 +0.5 +2", numbers, "5 0.5 2" },
        { "a numeric prefix is taken, the rest goes to the next field", "5x", numbers, "5 0 9 failed" },
        { "nan is read as NaN, not as a failure", "1 NaN 2", numbers, "1 nan 2" },
        { "inf and -Infinity are read", "1 -Infinity 2",
          [] (CommandFields& f) {
              const auto a = f.float64 (0), b = f.float64 (0);
              return juce::String (a).toStdString() + " " + juce::String (b).toStdString();
          },
          "1 -inf" },
        { "an integer too large saturates and fails", "99999999999 4",
          [] (CommandFields& f) {
              const auto a = f.int32 (0);
              const auto b = f.int32 (1);
              return std::to_string (a) + " " + std::to_string (b);
          },
          "2147483647 1" },
        { "an unsigned field wraps a negative number", "-1",
          [] (CommandFields& f) { return std::to_string (f.uint32 (0)); }, "4294967295" },
        { "a float too large saturates to infinity", "1e999",
          [] (CommandFields& f) { return juce::String (f.float32 (0)).toStdString(); }, "inf" },
        { "rest of line drops leading blanks and tabs only", "set_state \t  a b\t ",
          [] (CommandFields& f) {
              f.word();
              return "[" + f.rest() + "]";
          },
          "[a b\t ]" },
        { "rest of line after a failed field is empty", "x /tmp/a.wav",
          [] (CommandFields& f) {
              f.int64 (0);
              return "[" + f.rest() + "]";
          },
          "[]" },
        { "a missing word is empty", "broadcast 5",
          [] (CommandFields& f) {
              f.word();
              f.int32 (0);
              return "[" + f.word() + "]";
          },
          "[]" },
    };
    for (const auto& c : cases)
    {
        CommandFields fields (c.line);
        EXPECT_EQ (c.read (fields), c.expected) << c.what;
    }
    // Empty items are kept, so one separator gives two items and two give three, but an empty text
    // gives no items instead of one empty one. Code that uses the list has to deal with empty
    // items itself, as set_effects does by skipping them.
    EXPECT_EQ (CommandFields::splitList ("a||b"), (std::vector<std::string> { "a", "", "b" }));
    EXPECT_EQ (CommandFields::splitList (""), (std::vector<std::string> {}));
    EXPECT_EQ (CommandFields::splitList ("|"), (std::vector<std::string> { "", "" }));
}

// Sends the lines of a case to a new state and reads one stored value back as text. Many cases set
// a valid value first and then send the odd line: getting the first value back shows that the line
// was ignored, while a default or a bound shows that it was applied.
TEST_F (Track, WordsStoreTheirFieldsWithDefaultsAndClamps)
{
    struct Case
    {
        const char* what;
        std::vector<const char*> lines;
        std::function<std::string (ServeState&)> value;
        std::string expected;
    };
    const auto gain = [] (ServeState& t) { return juce::String (t.renderer.gain.load()).toStdString(); };
    const auto pan = [] (ServeState& t) { return juce::String (t.renderer.pan.load()).toStdString(); };
    const auto sendA = [] (ServeState& t) { return juce::String (t.renderer.sendA.load()).toStdString(); };
    const auto sendB = [] (ServeState& t) { return juce::String (t.renderer.sendB.load()).toStdString(); };
    // The expected numbers fit three stages of two bits each, the first stage lowest: 1 2 0 is 1 +
    // 2 × 4 + 0 × 16 = 9, and the default 36 is 0 + 1 × 4 + 2 × 16, the order 0 1 2. A 5 keeps its
    // low two bits and counts as 1, so 5 5 5 is 1 + 4 + 16 = 21.
    const auto order = [] (ServeState& t) { return std::to_string (t.renderer.stageOrder.load()); };
    const auto comp = [] (ServeState& t) {
        // Printed in the order in which comp_set takes its fields, so an expected string can be
        // compared with the command field by field.
        const auto& c = t.renderer.hostComp;
        return juce::String (c.threshold()).toStdString() + " " + juce::String (c.ratio()).toStdString() + " "
             + juce::String (c.attack()).toStdString() + " " + juce::String (c.release()).toStdString() + " "
             + juce::String (c.makeup()).toStdString();
    };
    const auto band0 = [] (ServeState& t) {
        return juce::String (t.renderer.hostEq.bandFrequency (0)).toStdString() + " "
             + juce::String (t.renderer.hostEq.bandGain (0)).toStdString();
    };
    // setpos takes seconds and stores frames: 0.5000104 × 48,000 = 24,000.4992, which rounds to
    // 24,000. A huge finite time is held at 4 × 10^18, below the int64 limit of about 9.2 × 10^18,
    // while NaN, infinite and negative times leave the position as it was.
    const auto position = [] (ServeState& t) { return std::to_string (t.renderer.head.position.load()); };
    // NaN and infinity do not follow one rule for all words. gain inf is clamped like any large
    // number and gain NaN keeps the old value, but in comp_set a NaN ratio, attack or release
    // becomes the lower bound, and bpm ignores both.
    const std::vector<Case> cases = {
        { "gain 2 stores 1.5", { "gain 2" }, gain, "1.5" },
        { "gain -1 stores 0", { "gain -1" }, gain, "0" },
        { "gain alone stores 1", { "gain 0.3", "gain" }, gain, "1" },
        { "gain inf is the top of the range, not a mute", { "gain inf" }, gain, "1.5" },
        { "gain NaN changes nothing", { "gain 0.4", "gain NaN" }, gain, "0.4" },
        { "pan 3 stores 1", { "pan 3" }, pan, "1" },
        { "pan -inf stores -1", { "pan -inf" }, pan, "-1" },
        { "send_a 1.5 stores 1", { "send_a 1.5" }, sendA, "1" },
        { "send_a -1 stores 0", { "send_a 0.5", "send_a -1" }, sendA, "0" },
        { "send_b alone stores 0", { "send_b 0.5", "send_b" }, sendB, "0" },
        { "nfx_order 1 2 0 stores 9", { "nfx_order 1 2 0" }, order, "9" },
        { "nfx_order 5 5 5 stores 21", { "nfx_order 5 5 5" }, order, "21" },
        { "nfx_order alone stores 36", { "nfx_order 3 3 3", "nfx_order" }, order, "36" },
        { "comp_set clamps ratio, attack and release", { "comp_set -30 0.5 0 0 6" }, comp, "-30 1 0.1 1 6" },
        { "comp_set alone stores the defaults", { "comp_set" }, comp, "-18 4 10 100 2" },
        { "comp_set NaN takes the lower bounds", { "comp_set -10 nan nan nan 1" }, comp, "-10 1 0.1 1 1" },
        { "eq_band alone sets band 0 to 1000 Hz and 0 dB", { "eq_band 0 200 6", "eq_band" }, band0, "1000 0" },
        { "eq_band for band 4 is ignored", { "eq_band 0 300 3", "eq_band 4 1000 9" }, band0, "300 3" },
        { "setpos NaN does not jump to 0", { "setpos 1", "setpos NaN" }, position, "48000" },
        { "setpos while stopped jumps, rounding to the nearest frame", { "setpos 0.5000104" }, position, "24000" },
        { "setpos beyond the int64 range is clamped, not wrapped", { "setpos 1e300" }, position, "4000000000000000000" },
        { "setpos negative is ignored", { "setpos 1", "setpos -2" }, position, "48000" },
        { "setpos inf is ignored, not a jump to the end of time", { "setpos 1", "setpos inf" }, position, "48000" },
        { "transport without a word stops", { "transport play", "transport" },
          [] (ServeState& t) { return std::to_string (t.renderer.head.playing.load()); }, "0" },
        { "bpm 0, NaN and infinities leave the tempo", { "bpm 90", "bpm 0", "bpm nan", "bpm inf", "bpm -inf" },
          [] (ServeState& t) { return juce::String (t.renderer.head.bpm.load()).toStdString(); }, "90" },
        { "gen 7 sets the generation", { "gen 7" },
          [] (ServeState& t) { return std::to_string (t.renderer.generation.load()) + " " + std::to_string (t.armedGeneration); },
          "7 7" },
        { "gen x changes nothing", { "gen 7", "gen x" },
          [] (ServeState& t) { return std::to_string (t.renderer.generation.load()); }, "7" },
        { "gen with a lead requests it in frames", { "gen 2 250" },
          [] (ServeState& t) { return std::to_string (t.leadRequested); }, "12000" },
        { "eq_on, eq_bypass and comp_on set their flags", { "eq_on", "eq_bypass 1", "comp_on", "verb_on 0" },
          [] (ServeState& t) {
              // The four digits are EQ enabled, EQ bypassed, compressor enabled and verb enabled.
              // Bypass is a flag of its own, so the EQ can be enabled and bypassed at once, as
              // 1110 shows.
              const auto& r = t.renderer;
              return std::to_string (r.hostEq.isEnabled()) + std::to_string (r.hostEq.isBypassed())
                   + std::to_string (r.hostComp.isEnabled()) + std::to_string (r.hostVerb.isEnabled());
          },
          "1110" },
        { "monitor alone turns monitoring on", { "monitor 0", "monitor" },
          [] (ServeState& t) { return std::to_string (t.renderer.monitor.load()); }, "1" },
        { "broadcast 0 clears the framed flag", { "broadcast 0 framed", "broadcast 0" },
          [] (ServeState& t) { return std::to_string (t.broadcastThread.isFramed()); }, "0" },
        { "a line that is not UTF-8 is ignored, a path in it never converted",
          { "gain 0.4", "set_effects /tmp/\xff\xfe\xfd.vst3|/tmp/\xc3", "gain 0.9 \xc3" }, gain, "0.4" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A new state for each case keeps one case's values from reaching the next; the fixture's
        // own track is not used. prepare supplies the rate with which setpos and gen turn time
        // into frames. The check on each line also shows that an ignored line does not end the
        // reader.
        ServeState fresh;
        fresh.renderer.prepare (rate, block);
        for (const char* line : c.lines)
            EXPECT_TRUE (handleCommand (fresh, line));
        EXPECT_EQ (c.value (fresh), c.expected);
    }
}

// The request comes from the change from on to off, so the first one also shows that a new track
// starts with monitoring on. takeFlushRequest clears what it returns; the second call is therefore
// false unless the repeated word made a new request.
TEST_F (Track, TurningMonitoringOffRequestsOneFlush)
{
    handleCommand (track, "monitor 0");
    EXPECT_TRUE (track.renderer.broadcast.takeFlushRequest());
    handleCommand (track, "monitor 0");
    EXPECT_FALSE (track.renderer.broadcast.takeFlushRequest()) << "already off";
    handleCommand (track, "monitor 1");
    EXPECT_FALSE (track.renderer.broadcast.takeFlushRequest());
}

// handleCommand returns false to tell its caller to stop reading. Empty lines and unknown words
// return true, so a line the engine does not know cannot end the session. Matching is
// case-sensitive, and fields after quit make no difference.
TEST_F (Track, QuitIsTheOnlyWordThatEndsTheReader)
{
    EXPECT_FALSE (handleCommand (track, "quit"));
    EXPECT_FALSE (handleCommand (track, "quit now"));
    EXPECT_TRUE (handleCommand (track, "Quit"));
    EXPECT_TRUE (handleCommand (track, ""));
    EXPECT_TRUE (handleCommand (track, "set_bounds 10 10 300 200"));
    EXPECT_TRUE (handleCommand (track, "no_such_word 1 2 3"));
}

// A live note waits in a ring until the next block is rendered, so each case sends its line and
// then renders once. Events read as kind, sample offset in the block and note: on@0:60 is note 60
// starting at the block's first sample.
TEST_F (Track, LiveNotesReachTheInstrument)
{
    struct Case
    {
        const char* what;
        const char* line;
        std::vector<std::string> events;
        int velocity;
    };
    // A missing velocity takes the default 100, while an unreadable one is read as 0 and then
    // raised to 1. The lower limit of 1 matters because MIDI treats a note-on with velocity 0 as a
    // note-off.
    const std::vector<Case> cases = {
        { "on 60 sounds at velocity 100", "on 60", { "on@0:60" }, 100 },
        { "velocity 0 is sent as 1", "on 60 0", { "on@0:60" }, 1 },
        { "velocity 200 is sent as 127", "on 61 200", { "on@0:61" }, 127 },
        { "an unreadable velocity is 0, clamped up to 1", "on 60 x", { "on@0:60" }, 1 },
        { "on alone sounds note 0", "on", { "on@0:0" }, 100 },
        { "note 128 is ignored", "on 128 90", {}, 0 },
        { "note -1 is ignored", "off -1", {}, 0 },
        { "off sends velocity 0", "off 60", { "off@0:60" }, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        instrument.clearLog();
        handleCommand (track, c.line);
        renderBlock();
        EXPECT_EQ (instrument.events(), c.events);
        // Ignored lines leave the log empty, so its first entry may be read only in the cases that
        // expect events.
        if (! c.events.empty())
        {
            EXPECT_EQ (instrument.log[0].velocity, c.velocity);
        }
    }
    instrument.clearLog();
    handleCommand (track, "panic");
    renderBlock();
    EXPECT_EQ (instrument.events().size(), 128u);
    EXPECT_NE (track.renderer.lead.lastLiveNoteMs.load(), 0u);
}

TEST_F (Track, AFullLiveRingCountsWhatPanicCouldNotQueue)
{
    // No block is rendered in this test, so nothing leaves the ring. The 1000 notes and the 128
    // events of panic compete for liveRingSize places, and each event that finds none adds one to
    // midiDropped.
    for (int i = 0; i < 1000; ++i)
        handleCommand (track, "on 60 90");
    handleCommand (track, "panic");
    EXPECT_EQ (track.renderer.midiDropped.load(), 1000u + 128u - PluginAudioCallback::liveRingSize);
}

// The fields are generation, start frame, end frame, note and velocity. In the last case the end
// 400 lies before the start 500 and becomes 501. The second block covers frames 256 to 511, so the
// note starts at 500 - 256 = 244 and ends at 245.
TEST_F (Track, SchedLinesNeedAllFiveFields)
{
    struct Case
    {
        const char* what;
        const char* line;
        uint64_t queued;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        { "a negative start is ignored", "sched 0 -1 100 60 90", 0, {} },
        { "note 128 is ignored", "sched 0 0 100 128 90", 0, {} },
        { "four fields are ignored", "sched 0 0 100 60", 0, {} },
        { "an end before the start lasts one frame", "sched 0 500 400 60 0", 1, { "on@244:60", "off@245:60" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ServeState fresh;
        // synth is declared after fresh and therefore destroyed before it. The pointer has to be
        // cleared at the end of the loop body, or fresh would outlive the instrument it points to.
        FakePlugin synth;
        fresh.renderer.instrument.store (&synth);
        fresh.renderer.prepare (rate, block);
        handleCommand (fresh, "transport play");
        handleCommand (fresh, c.line);
        juce::AudioBuffer<float> b (2, block);
        // This block takes the note-offs left by prepare and moves the position to 256. Clearing
        // the log after it leaves the events of the second block, in which the scheduled note
        // falls.
        fresh.renderer.renderInto (b, -1);
        synth.clearLog();
        fresh.renderer.renderInto (b, -1);
        EXPECT_EQ (fresh.renderer.queued.load(), c.queued);
        EXPECT_EQ (synth.events(), c.events);
        if (! c.events.empty())
        {
            EXPECT_EQ (synth.log[0].velocity, 1) << "velocity 0 is clamped to 1";
        }
        fresh.renderer.instrument.store (nullptr);
    }
}

// sprintPending is the number of frames still to be rendered ahead, and leadArmed is the lead that
// a sched line has put into force. The cases check how stop, gen, sched and setpos change the two
// together with the position. Nothing is rendered, so each change comes from a command word or
// from a store in the steps.
TEST_F (Track, SprintArmingTakeBackAndPositionResync)
{
    struct Case
    {
        const char* what;
        std::function<void (ServeState&)> steps;
        int64_t position, pending, leadArmed;
        uint64_t snaps, topups;
    };
    const auto armed = [] (ServeState& t, int64_t sprintLeft) {
        // A 10,000-frame sprint armed at position 0, of which `sprintLeft` frames are still to render.
        handleCommand (t, "transport play");
        // gen takes its lead in milliseconds, and 10,000 frames would be 208.33 ms, so the request
        // is stored directly. The sched line then arms it, because the transport is playing and 0
        // is the generation of a new state.
        t.leadRequested = 10000;
        handleCommand (t, "sched 0 0 100 60 90");
        // Sets the figures as rendering would leave them: with 4,000 of the 10,000 frames still to
        // come, the position is 6,000. Taking the sprint back subtracts those 6,000 frames, which
        // gives the 0 that the first two cases expect.
        t.renderer.head.position.store (10000 - sprintLeft);
        t.renderer.sprintPending.store (sprintLeft);
    };
    // 7,000 frames ahead of the setpos target is within the 7,200 allowed and stays, while 7,201
    // snaps. For the top-up the wanted position is 48,000 + 10,000 = 58,000: from 56,000 the
    // shortfall of 2,000 exceeds the 1,440 limit and becomes pending, from 57,000 it is 1,000 and
    // nothing changes.
    const std::vector<Case> cases = {
        { "stopping moves the position back by the frames rendered ahead",
          [&] (ServeState& t) {
              armed (t, 4000);
              handleCommand (t, "transport stop");
          },
          0, 0, 0, 0, 0 },
        { "gen without a lead takes the sprint back too",
          [&] (ServeState& t) {
              armed (t, 4000);
              handleCommand (t, "gen 0");
          },
          0, 0, 0, 0, 0 },
        { "a sched of the armed generation arms the requested lead",
          [] (ServeState& t) {
              handleCommand (t, "transport play");
              handleCommand (t, "gen 3 250");
              handleCommand (t, "sched 3 0 100 60 90");
          },
          0, 12000, 12000, 0, 0 },
        { "a sched while stopped queues but arms nothing",
          [] (ServeState& t) {
              handleCommand (t, "gen 3 250");
              handleCommand (t, "sched 3 0 100 60 90");
          },
          0, 0, 0, 0, 0 },
        { "a sched of another generation arms nothing",
          [] (ServeState& t) {
              handleCommand (t, "transport play");
              handleCommand (t, "gen 3 250");
              handleCommand (t, "sched 2 0 100 60 90");
          },
          0, 0, 0, 0, 0 },
        { "playing, within 0.15 s plus the pending sprint: no snap",
          [] (ServeState& t) {
              handleCommand (t, "transport play");
              t.renderer.head.position.store (48000 + 7000);
              handleCommand (t, "setpos 1");
          },
          55000, 0, 0, 0, 0 },
        { "playing, beyond 0.15 s: snap to the target",
          [] (ServeState& t) {
              handleCommand (t, "transport play");
              t.renderer.head.position.store (48000 + 7201);
              handleCommand (t, "setpos 1");
          },
          48000, 0, 0, 1, 0 },
        { "an armed lead that fell short more than 30 ms is topped up",
          [&] (ServeState& t) {
              armed (t, 0);
              // The listener is at 1 s, the lead should reach 10,000 frames beyond it.
              t.renderer.head.position.store (48000 + 8000);
              handleCommand (t, "setpos 1");
          },
          56000, 2000, 10000, 0, 1 },
        { "a shortfall within 30 ms is left alone",
          [&] (ServeState& t) {
              armed (t, 0);
              t.renderer.head.position.store (48000 + 9000);
              handleCommand (t, "setpos 1");
          },
          57000, 0, 10000, 0, 0 },
        { "a changed master anchor always snaps (the first setpos snapped from 0)",
          [] (ServeState& t) {
              handleCommand (t, "transport play");
              handleCommand (t, "setpos 1");
              // With an offset of 100 the target becomes 48,000 - 100 = 47,900. That is well
              // within 0.15 s of the current 48,000, so the second snap comes from the changed
              // anchor and not from the distance.
              g_masterAnchorOffset.store (100);
              handleCommand (t, "setpos 1");
              // The offset is global, so it goes back to 0 here; otherwise the targets of later
              // tests in the same process would be off by 100 frames.
              g_masterAnchorOffset.store (0);
          },
          47900, 0, 0, 2, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ServeState fresh;
        fresh.renderer.prepare (rate, block);
        c.steps (fresh);
        EXPECT_EQ (fresh.renderer.head.position.load(), c.position);
        EXPECT_EQ (fresh.renderer.sprintPending.load(), c.pending);
        EXPECT_EQ (fresh.leadArmed, c.leadArmed);
        EXPECT_EQ (fresh.snaps, c.snaps);
        EXPECT_EQ (fresh.topups, c.topups);
    }
}

// Calls the device callback directly, so no audio device is needed. One callback renders its own
// block and then up to two sprint blocks, and while broadcasting each rendered block also enters
// the queue, which is why the queued blocks count the renders.
TEST_F (Track, DeviceCallbackSprintsOnlyWhenUnheardAndBroadcasting)
{
    struct Case
    {
        const char* what;
        bool monitor, broadcasting;
        int64_t pending;
        int64_t positionAfter, pendingAfter;
        int broadcastBlocks;
    };
    // With 1000 frames pending, two extra blocks take 512 and leave 488, and the position moves by
    // 768. With 100 pending, one extra block covers them: the count ends at 0 and not at 100 - 256
    // = -156, although the position still moves by the whole block.
    const std::vector<Case> cases = {
        { "two extra blocks per device block", false, true, 1000, 3 * block, 1000 - 2 * block, 3 },
        { "stops once the pending frames are rendered", false, true, 100, 2 * block, 0, 2 },
        { "a monitored track does not sprint", true, true, 1000, block, 1000, 1 },
        { "a track that does not broadcast does not sprint", false, false, 1000, block, 1000, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ServeState fresh;
        FakePlugin synth;
        // One non-zero sample is enough for getMagnitude to tell whether the rendered block
        // reached the device output.
        synth.process = [] (juce::AudioBuffer<float>& b) { b.clear(); b.setSample (0, 0, 0.5f); };
        fresh.renderer.instrument.store (&synth);
        fresh.renderer.prepare (rate, block);
        fresh.renderer.head.playing.store (true);
        fresh.renderer.monitor.store (c.monitor);
        // The ring has to exist first, because broadcasting stays off without it and the sprint
        // depends on broadcasting.
        fresh.renderer.broadcast.allocate();
        fresh.renderer.broadcast.setBroadcasting (c.broadcasting);
        fresh.renderer.sprintPending.store (c.pending);
        juce::AudioBuffer<float> out (2, block);
        fresh.renderer.audioDeviceIOCallbackWithContext (nullptr, 0, out.getArrayOfWritePointers(), 2, block, {});
        EXPECT_EQ (fresh.renderer.head.position.load(), c.positionAfter);
        EXPECT_EQ (fresh.renderer.sprintPending.load(), c.pendingAfter);
        EXPECT_EQ (fresh.renderer.broadcast.queuedBlocks(), c.broadcastBlocks);
        EXPECT_EQ (out.getMagnitude (0, block) > 0.0f, c.monitor) << "an unheard track plays silence";
        fresh.renderer.instrument.store (nullptr);
    }
}

TEST_F (Track, StatisticsAndMetersJson)
{
    // A constant 0.5 makes peak and RMS equal, so the figures can be predicted. The pk and rms
    // values are 0.5 × 0.7071 = 0.3536, which matches a centred equal-power pan, while the in and
    // out values stay at 0.5.
    instrument.process = [] (juce::AudioBuffer<float>& b) {
        for (int ch = 0; ch < b.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (b.getWritePointer (ch), 0.5f, b.getNumSamples());
    };
    // The lead-loop figures are the process's; a lead test run before this one in the same
    // process leaves them set.
    for (auto* figure : { &g_leadLoopLastUs, &g_leadLoopMaxUs, &g_leadLoopSumUs, &g_leadLoopCount })
        figure->store (0);
    g_leadLoopTracks.store (0);
    track.renderer.meters.pkL = 0.0f; // prepare's block counted nothing audible, but start clean
    // Reading the meters resets them, so this discarded call clears what earlier blocks left. The
    // read after renderBlock then covers exactly one block.
    track.renderer.metersJson();
    renderBlock();
    const auto meters = track.renderer.metersJson();
    // The sixteen spectrum values are checked for their form alone: fifteen followed by a comma
    // and one without, each with four decimals.
    const std::regex metersShape (R"(\{"pkL":0\.3536,"pkR":0\.3536,"rmsL":0\.3536,"rmsR":0\.3536,"inPk":0\.5000,)"
                                  R"("inRms":0\.5000,"outPk":0\.5000,"outRms":0\.5000,"gr":0\.00,"spec":\[(\d+\.\d{4},){15}\d+\.\d{4}\]\})");
    EXPECT_TRUE (std::regex_match (meters, metersShape)) << meters;
    EXPECT_EQ (track.renderer.metersJson(),
               "{\"pkL\":0.0000,\"pkR\":0.0000,\"rmsL\":0.0000,\"rmsR\":0.0000,\"inPk\":0.0000,\"inRms\":0.0000,"
               "\"outPk\":0.0000,\"outRms\":0.0000,\"gr\":0.00,\"spec\":[0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,"
               "0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000]}")
        << "a second read gives zeros";

    // The order counts: a sched line sent while stopped queues its event but arms no lead, so
    // queued is 1 and leadArmed stays 0. No block is rendered afterwards, which keeps dispatched
    // and pos at 0.
    run ({ "gen 4", "sched 4 0 10 60 90", "transport play" });
    // The longest render time and the overruns depend on the speed of the machine, so their digits
    // are replaced before the exact comparison.
    auto stats = std::regex_replace (trackSchedStats (track), std::regex (R"("renderMaxUs":\d+)"), "\"renderMaxUs\":T");
    stats = std::regex_replace (stats, std::regex (R"("renderOverruns":\d+)"), "\"renderOverruns\":T");
    EXPECT_EQ (stats, "{\"queued\":1,\"dispatched\":0,\"late\":0,\"dropped\":0,\"flushed\":0,\"gen\":4,\"midiDropped\":0,"
                      "\"pos\":0,\"leadOn\":0,\"leadBuilt\":0,\"leadMiss\":0,\"leadMissFrames\":0,"
                      "\"leadMissEngage\":0,\"leadMissSteady\":0,\"leadMissMaxFrames\":0,\"leadMissMaxSeam\":0.0000,"
                      "\"lastMissMsAgo\":-1,\"lastMissPos\":0,\"lastMissBuilt\":0,\"lastMissFrames\":0,"
                      "\"lastMissEngage\":0,\"lastMissCause\":0,\"lastMissSeam\":0.0000,\"leadResetGen\":2,"
                      "\"leadReadyGen\":0,\"resetByCause\":[0,1,1,0,0,0],\"leadMissCause\":[0,0,0,0,0,0],"
                      "\"leadMissCauseFrames\":[0,0,0,0,0,0],\"missTrace\":[],\"leadLoopLastUs\":0,"
                      "\"leadLoopMaxUs\":0,\"leadLoopAvgUs\":0,\"leadLoopCount\":0,\"leadLoopSumUs\":0,"
                      "\"leadLoopTracks\":0,\"bcast\":0,\"bcastDropFull\":0,\"bcastDropNeg\":0,\"renderMaxUs\":T,"
                      "\"renderOverruns\":T,\"playing\":1,\"leadArmed\":0,\"leadReal\":0,\"pend\":0,\"topups\":0,"
                      "\"snaps\":0}");
}

TEST_F (Track, SchedStatsListsTheLastTracedMissesOldestFirst)
{
    struct Case
    {
        const char* what;
        uint32_t count;
        std::vector<int> shownSlots; // trace slots in the order the reply lists them
    };
    // The count covers all traced misses, not the entries still held. After 18 misses in 16 slots
    // the two latest are in slots 0 and 1, so the oldest one left is in slot 18 mod 16 = 2, and
    // the list runs from 2 to 15 and then 0 and 1.
    const std::vector<Case> cases = {
        { "two misses", 2, { 0, 1 } },
        { "the ring has wrapped: the sixteen latest, oldest first", TrackLead::missTraceSize + 2,
          { 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1 } },
    };
    auto& misses = track.renderer.misses;
    for (int slot = 0; slot < TrackLead::missTraceSize; ++slot)
    {
        // All sixteen slots are filled in advance with values that tell them apart. With a count
        // of 2 the other fourteen must still be left out of the reply.
        auto& entry = misses.missTrace[(size_t) slot];
        // The reply gives the age of a miss, so the ticks are set to the present. The pattern that
        // masks msAgo accepts digits alone and would not match a negative age.
        entry.ticks.store (juce::Time::getHighResolutionTicks());
        entry.pos.store (1000 + slot);
        entry.built.store (2000 + slot);
        entry.frames.store (slot);
        entry.cause.store (slot % 6);
        entry.seam.store (0.25f);
    }
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        misses.missTraceCount.store (c.count);
        std::string expected = "\"missTrace\":[";
        for (size_t i = 0; i < c.shownSlots.size(); ++i)
        {
            const int slot = c.shownSlots[i];
            expected += (i == 0 ? "" : ",") + std::string ("{\"msAgo\":T,\"pos\":") + std::to_string (1000 + slot)
                        + ",\"built\":" + std::to_string (2000 + slot) + ",\"frames\":" + std::to_string (slot)
                        + ",\"cause\":" + std::to_string (slot % 6) + ",\"seam\":0.2500}";
        }
        // The expected text runs on into the key after the list, so a match also proves that the
        // list ends there and has no further entries.
        expected += "],\"leadLoopLastUs\":";
        const auto stats = std::regex_replace (trackSchedStats (track), std::regex (R"("msAgo":\d+)"), "\"msAgo\":T");
        EXPECT_NE (stats.find (expected), std::string::npos) << stats;
        EXPECT_TRUE (stats.ends_with (",\"snaps\":0}")) << stats;
    }
}

TEST_F (Track, ReplyLinesTaggedAndUntagged)
{
    ServeState bare; // no instrument: an empty state
    bare.tag = "abc";
    host_test::StdoutCapture out;
    // sched_stats and track_meters are answered on the calling thread, while the words between
    // them and the untagged sched_stats post tasks. The last line sent is therefore third in the
    // output, and the posted replies follow in the order of their words.
    handleCommand (bare, "sched_stats");
    handleCommand (bare, "track_meters");
    handleCommand (bare, "get_state");
    handleCommand (bare, "get_effect_states");
    handleCommand (bare, "buffer_size 256");
    handleCommand (bare, "editor_snapshot");
    handleCommand (bare, "clear_effects");
    handleCommand (track, "sched_stats");
    // Posted tasks run in order: once this marker has run, every word's task has.
    bool marker = false;
    juce::MessageManager::callAsync ([&marker] { marker = true; });
    const bool drained = host_test::pumpUntil ([&] { return marker; }, std::chrono::seconds (5));
    // Anything that those tasks post in turn lands behind the marker, so the loop runs for another
    // 300 ms before the output is taken.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
    const auto text = out.finish();
    ASSERT_TRUE (drained);
    juce::StringArray lines;
    lines.addLines (juce::String (text));
    // With false, JUCE removes the lines without any character and keeps those made of blanks.
    lines.removeEmptyStrings (false);
    ASSERT_EQ (lines.size(), 8) << text;
    EXPECT_TRUE (lines[0].startsWith ("sched_stats abc {\"queued\":0,"));
    EXPECT_TRUE (lines[1].startsWith ("track_meters abc {\"pkL\":"));
    EXPECT_TRUE (lines[2].startsWith ("sched_stats {\"queued\":0,"))
        << "untagged in the per-track engine, and answered before the posted words";
    // An empty state still gets a reply. The space after the tag stays, so this line and the next
    // one end in a blank.
    EXPECT_EQ (lines[3], "state abc ");
    EXPECT_EQ (lines[4], "effect_states abc ");
    EXPECT_EQ (lines[5], "buffer_size 0") << "untagged; a track's own manager without a device";
    EXPECT_EQ (lines[6], "editor_shot abc {\"error\":\"no editor open\"}");
    EXPECT_EQ (lines[7], "latency abc 0");
}

TEST_F (Track, AReaderWordOvertakesAMessageWordPostedBeforeIt)
{
    ServeState fx;
    fx.formatManager.addDefaultFormats();
    host_test::StdoutCapture out;
    handleCommand (fx, "set_effects " + host_test::bundle ("TovelTestFx") + "||" + host_test::bundle ("TovelTestFx"));
    handleCommand (fx, "gain 0.5");
    // Both values are taken before the message loop is pumped. The gain is already stored because
    // the calling thread does that, while set_effects still waits as a task. A word that depends
    // on a finished effect change can therefore not rely on the order of the lines alone.
    const float gainBeforeTasks = fx.renderer.gain.load();
    const bool hadNoEffects = fx.effects.empty();
    // Loading plug-ins takes time, so up to 20 s are allowed. The 50 ms after it leave room for
    // the latency line, which appears once for the whole list and not once per effect.
    host_test::pumpUntil ([&] { return fx.effects.size() == 2; }, std::chrono::seconds (20));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    const auto text = out.finish();
    EXPECT_EQ (gainBeforeTasks, 0.5f);
    EXPECT_TRUE (hadNoEffects) << "the posted change has not run yet";
    EXPECT_EQ (fx.effects.size(), 2u) << "the empty middle item is skipped";
    EXPECT_EQ (text, "latency 0\n");
    teardownTrack (fx);
}
} // namespace

namespace
{
// The reader's words while the device thread renders and sprints: every hand-over is an atomic
// or a ring, so this runs clean under ThreadSanitizer and the sprint never goes negative.
TEST_F (Track, ReaderWordsWhileTheDeviceRendersAndSprints)
{
    // A sprint needs a track that broadcasts and is not monitored. Both are set up before the
    // device thread starts, since otherwise the callback would leave the pending frames alone and
    // the test would not exercise the countdown.
    track.renderer.broadcast.allocate();
    track.renderer.broadcast.setBroadcasting (true);
    handleCommand (track, "monitor 0");
    handleCommand (track, "transport play");
    std::atomic<bool> run { true };
    // Starts at 0, so it changes only if a pending count below 0 is seen. The device thread alone
    // writes it, which is why a separate load and store cannot lose an update.
    std::atomic<int64_t> lowestPending { 0 };
    std::thread device ([&] {
        juce::AudioBuffer<float> out (2, block);
        while (run.load())
        {
            track.renderer.audioDeviceIOCallbackWithContext (nullptr, 0, out.getArrayOfWritePointers(), 2, block, {});
            lowestPending.store (juce::jmin (lowestPending.load(), (int64_t) track.renderer.sprintPending.load()));
            // No broadcast thread empties this queue, and 32,767 frames is room for 127 blocks of
            // 256. Draining after each callback keeps later pushes from being refused.
            track.renderer.broadcast.drain();
        }
    });
    host_test::StdoutCapture out;
    for (int i = 0; i < 400; ++i)
    {
        const auto g = std::to_string (i);
        // Each round sets a new generation with a lead of 100 ms, or 4,800 frames, and moves the
        // target by 480 frames. Every seventh round stops the transport and takes the sprint back
        // while the device thread may be counting it down, the moment when the count could fall
        // below 0. The items are all std::string because the list needs a single type.
        for (const auto& line : { "gen " + g + " 100", "sched " + g + " 0 100 60 90", "setpos " + std::to_string (i * 0.01),
                                  std::string (i % 7 == 0 ? "transport stop" : "transport play"), std::string ("sched_stats"),
                                  std::string ("track_meters"), "eq_band 1 " + std::to_string (100 + i) + " 3",
                                  std::string (i % 2 ? "verb_on 0" : "verb_on 1"), std::string ("comp_set -20 3 5 50 1"),
                                  std::string ("on 60 90"), std::string ("off 60") })
            handleCommand (track, line);
    }
    run.store (false);
    device.join();
    const auto text = out.finish();
    // Of the eleven words in a round, sched_stats and track_meters print one line each, so 400
    // rounds give 800 lines.
    EXPECT_EQ (std::count (text.begin(), text.end(), '\n'), 800) << "every statistics reply, each line whole";
    EXPECT_GE (lowestPending.load(), 0);
    EXPECT_GE (track.renderer.sprintPending.load(), 0);
}
} // namespace
