// The song clock: commands applied in order at the start of a chunk, chunks cut into segments at
// loop wraps and at the range's end, the status snapshot, and the recording timeline that files
// each device frame at the position that was heard.
#include "rackmond/studio/NativeRecordingTimeline.h"
#include "rackmond/studio/NativeTransport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using Command = NativeTransport::Command;
using Block = NativeTransport::Block;
// Positions run from -top to top. A loop end may equal top because ends are exclusive, so the last
// frame that can play is top - 1.
constexpr int64_t top = NativeTransport::maxPosition;

// A plain copy of one cut of a block. The defaulted equality lets whole vectors of it be compared
// with a single EXPECT_EQ.
struct Segment
{
    uint32_t offset, frames;
    int64_t position;
    bool operator== (const Segment&) const = default;
};

// Copies only the first segmentCount entries, so whatever the block's array holds beyond them
// plays no part in a comparison.
std::vector<Segment> segmentsOf (const Block& b)
{
    std::vector<Segment> out;
    for (uint32_t k = 0; k < b.segmentCount; ++k)
        out.push_back ({ b.segments[k].outputOffset, b.segments[k].frames, b.segments[k].position });
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Segment. Without it a failed comparison would print raw bytes.
std::ostream& operator<< (std::ostream& out, const Segment& s)
{
    return out << '{' << s.offset << ',' << s.frames << ',' << s.position << '}';
}

// The position counts only because locate is set. Tests that want the playhead left alone clear
// locate afterwards. Tempo, metre and recording fields keep the defaults of Command.
Command play (uint64_t revision, int64_t at)
{
    return { .revision = revision, .playing = true, .locate = true, .position = at };
}

// The end is exclusive: a loop from 1000 to 1100 lasts 100 frames, and its last frame is 1099.
Command loop (uint64_t revision, int64_t at, int64_t start, int64_t end)
{
    return { .revision = revision, .playing = true, .locate = true, .loop = true, .position = at, .loopStart = start,
             .loopEnd = end };
}

// Recording needs playing set as well, or publish refuses the command. The delay and key are taken
// up only when this command starts a new pass.
Command record (uint64_t revision, int64_t at, int32_t delay, uint64_t key)
{
    return { .revision = revision, .playing = true, .locate = true, .recording = true, .position = at,
             .recordingDelayFrames = delay, .recordingTimingKey = key };
}

/** A prepared transport and the block it renders into. */
struct Clock
{
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return from the function
    // and can't be used in a constructor.
    Clock() { EXPECT_TRUE (transport.prepare (48000.0)); }
    NativeTransport transport;
    // One block serves all chunks of a test, so render has to replace what the previous chunk left
    // in it. A stopped chunk after a playing one must show no segments.
    std::unique_ptr<Block> block = std::make_unique<Block>();
};

// The result expected of a one-frame loop: the output offset rises by one each time while the
// position stays put.
std::vector<Segment> oneFrameRuns (uint32_t count, int64_t position)
{
    std::vector<Segment> out;
    for (uint32_t i = 0; i < count; ++i)
        out.push_back ({ i, 1, position });
    return out;
}

// The chunks of a case run through one transport, so each starts at the playhead, flags and loop
// the previous one left. Segment positions are therefore checked against history, not only against
// the latest command.
TEST (Transport, ChunksAreCutIntoSegments)
{
    struct Chunk
    {
        std::vector<Command> commands; // published before the chunk
        uint32_t frames;
        std::vector<Segment> segments;
        bool playing;   // the block's flag
        // The flag holds for the whole block. When the range's end falls inside a chunk it is
        // already false for that chunk, although playing is still true and the frames before the
        // end are still cut into a segment.
        bool recording; // the block's flag
        // Read from the snapshot, so this is where the next chunk would start, with any wrap
        // already made. A chunk that ends exactly on the loop end gives the loop start.
        int64_t playheadAfter;
        // The revision of the last command applied, or 0 before any. It stays the same over chunks
        // that bring no new command.
        uint64_t revision;
    };
    struct Case
    {
        const char* name;
        std::vector<Chunk> chunks;
    };
    // Locate isn't set here, so stopping leaves the playhead at 1256 instead of moving it.
    Command stop { .revision = 2 };
    // Derived from a loop command, then stripped of loop and locate. Its position 0 is thus
    // ignored, and play goes from 1095 through the old end at 1100 to 1105.
    Command loopOff = loop (2, 0, 1000, 1100);
    loopOff.loop = false;
    loopOff.locate = false;
    // Queued behind a play at 500 with its own position 0 ignored. The playhead must end at 500 +
    // 256 = 756, which shows that the first command was applied and not just replaced by the newer
    // one.
    Command retempo = play (2, 0);
    retempo.locate = false;
    retempo.tempo = 90.0;
    // Two of the sums: from 1090 in the loop 1000 to 1100, 256 frames split into 10 up to the end,
    // two full turns of 100 and a rest of 46, leaving the playhead at 1046. A playhead at 1234 is
    // 234 past the loop start, and 234 modulo 100 is 34, so play begins at 1034.
    const std::vector<Case> cases = {
        { "a stopped transport cuts no segment", { { {}, 256, {}, false, false, 0, 0 } } },
        { "play runs on from the located position",
          { { { play (1, 1000) }, 256, { { 0, 256, 1000 } }, true, false, 1256, 1 },
            { {}, 100, { { 0, 100, 1256 } }, true, false, 1356, 1 } } },
        { "a zero-frame chunk cuts nothing and moves nothing",
          { { { play (1, 1000) }, 0, {}, true, false, 1000, 1 } } },
        { "stop keeps the playhead where it was",
          { { { play (1, 1000) }, 256, { { 0, 256, 1000 } }, true, false, 1256, 1 },
            { { stop }, 256, {}, false, false, 1256, 2 } } },
        { "a loop wraps inside a chunk",
          { { { loop (1, 1090, 1000, 1100) },
              256,
              { { 0, 10, 1090 }, { 10, 100, 1000 }, { 110, 100, 1000 }, { 210, 46, 1000 } },
              true,
              false,
              1046,
              1 } } },
        { "a one-frame loop wraps at every frame of a long chunk",
          { { { loop (1, 5, 5, 6) }, 2048, oneFrameRuns (2048, 5), true, false, 5, 1 } } },
        { "a chunk ending on the loop end leaves the playhead at the loop start",
          { { { loop (1, 1000, 1000, 1100) }, 100, { { 0, 100, 1000 } }, true, false, 1000, 1 } } },
        { "a playhead before the loop plays into it",
          { { { loop (1, 900, 1000, 1100) }, 256, { { 0, 200, 900 }, { 200, 56, 1000 } }, true, false, 1056, 1 } } },
        { "a playhead past the loop end wraps by the remainder",
          { { { loop (1, 1234, 1000, 1100) }, 10, { { 0, 10, 1034 } }, true, false, 1044, 1 } } },
        { "switching the loop off plays on past its end",
          { { { loop (1, 1090, 1000, 1100) }, 5, { { 0, 5, 1090 } }, true, false, 1095, 1 },
            { { loopOff }, 10, { { 0, 10, 1095 } }, true, false, 1105, 2 } } },
        { "negative positions play through zero", { { { play (1, -5) }, 10, { { 0, 10, -5 } }, true, false, 5, 1 } } },
        { "the lowest position plays", { { { play (1, -top) }, 4, { { 0, 4, -top } }, true, false, -top + 4, 1 } } },
        { "the range's end stops play and recording",
          { { { record (1, top - 1, 0, 0) }, 10, { { 0, 1, top - 1 } }, true, false, top, 1 },
            { {}, 10, {}, false, false, top, 1 } } },
        { "a loop ending at the range's end wraps",
          { { { loop (1, top - 3, top - 10, top) },
              20,
              { { 0, 3, top - 3 }, { 3, 10, top - 10 }, { 13, 7, top - 10 } },
              true,
              false,
              top - 3,
              1 } } },
        { "a loop over the whole range wraps from its last frame",
          { { { loop (1, top - 1, 0, top) }, 3, { { 0, 1, top - 1 }, { 1, 2, 0 } }, true, false, 2, 1 } } },
        { "queued commands apply in order: the first's locate, the second's fields",
          { { { play (1, 500), retempo }, 256, { { 0, 256, 500 } }, true, false, 756, 2 } } },
    };
    for (const auto& c : cases)
    {
        // A fresh clock for each case, since the cases number their revisions from 1 again and
        // publish refuses a revision lower than the last.
        Clock clock;
        for (size_t i = 0; i < c.chunks.size(); ++i)
        {
            const auto& chunk = c.chunks[i];
            // All commands of the chunk are published before it is rendered, so they wait together
            // and take effect at the same chunk start.
            for (const auto& command : chunk.commands)
                ASSERT_TRUE (clock.transport.publish (command)) << c.name;
            ASSERT_TRUE (clock.transport.render (chunk.frames, *clock.block)) << c.name;
            const auto& b = *clock.block;
            EXPECT_EQ (segmentsOf (b), chunk.segments) << c.name << ", chunk " << i;
            EXPECT_EQ (b.frames, chunk.frames) << c.name;
            EXPECT_EQ (b.playing, chunk.playing) << c.name << ", chunk " << i;
            EXPECT_EQ (b.recording, chunk.recording) << c.name << ", chunk " << i;
            EXPECT_EQ (b.revision, chunk.revision) << c.name;
            // Read after rendering. Even a chunk of zero frames or a stopped one must leave a
            // valid snapshot.
            const auto shown = clock.transport.readSnapshot();
            EXPECT_TRUE (shown.valid) << c.name;
            EXPECT_EQ (shown.playhead, chunk.playheadAfter) << c.name << ", chunk " << i;
        }
    }
}

// Checks that the fields of a command reach the block, and that device frames are counted on from
// chunk to chunk.
TEST (Transport, BlockCarriesTheCommandInEffect)
{
    Clock clock;
    Command c = play (3, 0);
    c.tempo = 90.5;
    c.beatsPerBar = 7;
    c.beatUnit = 8;
    ASSERT_TRUE (clock.transport.publish (c));
    // Numbers the first frame of the next chunk. The block reports the frame it starts on, the
    // snapshot the one after its end: 1000 and 1064 for the two blocks, then 1128 in the snapshot.
    clock.transport.setDeviceFrame (1000);
    ASSERT_TRUE (clock.transport.render (64, *clock.block));
    const auto& b = *clock.block;
    EXPECT_EQ (b.deviceFrame, 1000u);
    EXPECT_EQ (b.revision, 3u);
    EXPECT_EQ (b.sampleRate, 48000.0);
    EXPECT_EQ (b.tempo, 90.5);
    EXPECT_EQ (b.beatsPerBar, 7u);
    EXPECT_EQ (b.beatUnit, 8u);
    // No recording has begun, so there is no delay to report, and -1 stands for that. Publish
    // accepts -1 too but refuses -2.
    EXPECT_EQ (b.recordingDelayFrames, -1);
    ASSERT_TRUE (clock.transport.render (64, *clock.block));
    EXPECT_EQ (clock.block->deviceFrame, 1064u);
    EXPECT_EQ (clock.transport.readSnapshot().deviceFrame, 1128u);
}

// A pass begins when recording goes from off to on. At that moment the generation rises by one and
// the delay and key are fixed for the length of the pass.
TEST (Transport, RecordingPassesTakeTheirTimingWhenRecordingStarts)
{
    Clock clock;
    auto& t = clock.transport;
    auto& b = *clock.block;
    ASSERT_TRUE (t.render (16, b));
    EXPECT_EQ (b.recordPassGeneration, 0u) << "no pass before the first recording";

    ASSERT_TRUE (t.publish (record (1, 0, 300, 77)));
    ASSERT_TRUE (t.render (16, b));
    EXPECT_TRUE (b.recording);
    EXPECT_EQ (b.recordPassGeneration, 1u);
    EXPECT_EQ (b.recordingDelayFrames, 300);
    EXPECT_EQ (b.recordingTimingKey, 77u);

    // A command with a different delay and key while recording is on. It is accepted, yet the
    // running pass keeps 300 and 77, so frames of one pass can't end up with two timings.
    Command again = record (2, 0, 500, 99);
    again.locate = false;
    ASSERT_TRUE (t.publish (again));
    ASSERT_TRUE (t.render (16, b));
    EXPECT_EQ (b.recordPassGeneration, 1u) << "recording while recording is the same pass";
    EXPECT_EQ (b.recordingDelayFrames, 300);
    EXPECT_EQ (b.recordingTimingKey, 77u);

    // This play leaves recording off and so ends the pass. The next record command then counts as
    // a new start, with generation 2 and its own delay of 600.
    ASSERT_TRUE (t.publish (play (3, 0)));
    ASSERT_TRUE (t.render (16, b));
    EXPECT_FALSE (b.recording);
    ASSERT_TRUE (t.publish (record (4, 0, 600, 5)));
    ASSERT_TRUE (t.render (16, b));
    EXPECT_EQ (b.recordPassGeneration, 2u);
    EXPECT_EQ (b.recordingDelayFrames, 600);
    const auto shown = t.readSnapshot();
    EXPECT_TRUE (shown.recording);
    EXPECT_TRUE (shown.playing);
    EXPECT_EQ (shown.recordPassGeneration, 2u);
    EXPECT_EQ (shown.revision, 4u);
}

// Each refusal must come from the one field that was changed, so the cases start from a command
// that is otherwise valid.
TEST (Transport, PublishChecksEveryField)
{
    // Ordered comparisons with NaN are false, so a check that only asks whether the tempo is below
    // 30 or above 300 would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Starts from a valid play at revision 10, applies one change and returns the copy.
    const auto with = [] (auto change) {
        Command c = play (10, 0);
        change (c);
        return c;
    };
    struct Case
    {
        const char* name;
        Command command;
        bool accepted;
    };
    // The limits are tried from both sides where it matters: 300 passes and 300.01 doesn't, -top
    // passes and -top - 1 doesn't. The lowest int64 has a case of its own because its negation
    // overflows, which a range check by absolute value would trip over.
    const std::vector<Case> cases = {
        { "a plain play", play (10, 0), true },
        { "revision 0", with ([] (Command& c) { c.revision = 0; }), false },
        { "recording without playing", with ([] (Command& c) { c.playing = false, c.recording = true; }), false },
        { "NaN tempo", with ([&] (Command& c) { c.tempo = nan; }), false },
        { "infinite tempo", with ([&] (Command& c) { c.tempo = inf; }), false },
        { "tempo below 30", with ([] (Command& c) { c.tempo = 29.99; }), false },
        { "tempo above 300", with ([] (Command& c) { c.tempo = 300.01; }), false },
        { "tempo 300 is in range", with ([] (Command& c) { c.tempo = 300; }), true },
        { "position 2^61", with ([] (Command& c) { c.position = top + 1; }), false },
        { "position -2^61", with ([] (Command& c) { c.position = -top - 1; }), false },
        { "the lowest int64 position", with ([] (Command& c) { c.position = std::numeric_limits<int64_t>::min(); }), false },
        { "position -(2^61 - 1)", with ([] (Command& c) { c.position = -top; }), true },
        { "beats per bar 0", with ([] (Command& c) { c.beatsPerBar = 0; }), false },
        { "beats per bar 33", with ([] (Command& c) { c.beatsPerBar = 33; }), false },
        { "beat unit 3", with ([] (Command& c) { c.beatUnit = 3; }), false },
        { "beat unit 16", with ([] (Command& c) { c.beatUnit = 16; }), true },
        { "loop starting before 0", loop (10, 0, -1, 100), false },
        { "empty loop", loop (10, 0, 100, 100), false },
        { "loop end past the range", loop (10, 0, 0, top + 1), false },
        { "loop end at the range's end", loop (10, 0, 0, top), true },
        { "loop bounds are not checked with the loop off",
          with ([] (Command& c) { c.loopStart = -5, c.loopEnd = -10; }), true },
        { "recording delay -2", with ([] (Command& c) { c.recordingDelayFrames = -2; }), false },
        { "recording delay above 2^20", with ([] (Command& c) { c.recordingDelayFrames = 1048577; }), false },
        { "recording delay 2^20", with ([] (Command& c) { c.recordingDelayFrames = 1048576; }), true },
    };
    for (const auto& c : cases)
    {
        Clock clock;
        // Gives the transport a known last revision of 5, so that a refused command, which must
        // leave it at 5, can be told from an accepted one, which moves it to 10.
        ASSERT_TRUE (clock.transport.publish (play (5, 0)));
        EXPECT_EQ (clock.transport.publish (c.command), c.accepted) << c.name;
        EXPECT_EQ (clock.transport.lastPublishedRevision(), c.accepted ? 10u : 5u) << c.name;
    }
}

// A refused call must change nothing: the same transport goes on to accept the next valid command
// or chunk.
TEST (Transport, RefusalsLeaveTheRingAndRevisionAlone)
{
    NativeTransport unprepared;
    EXPECT_FALSE (unprepared.publish (play (1, 0)));
    auto block = std::make_unique<Block>();
    EXPECT_FALSE (unprepared.render (16, *block));
    // The two numbers lie just outside the accepted sample rates; 8000 is used successfully
    // further down.
    for (double rate : { std::numeric_limits<double>::quiet_NaN(), 7999.0, 192001.0 })
        EXPECT_FALSE (unprepared.prepare (rate)) << rate;

    Clock clock;
    auto& t = clock.transport;
    ASSERT_TRUE (t.publish (play (7, 0)));
    EXPECT_FALSE (t.publish (play (5, 0))) << "revision 5 after 7";
    // Together with revision 7 this makes seven waiting commands, 7 to 13. Revision 14 is then
    // refused for lack of room, not for its number.
    for (uint64_t r = 8; r < 14; ++r)
        ASSERT_TRUE (t.publish (play (r, (int64_t) r)));
    EXPECT_FALSE (t.publish (play (14, 0))) << "an eighth command while seven wait";
    EXPECT_EQ (t.lastPublishedRevision(), 13u);
    // One render takes all seven in order. The last one locates to 13, so the block starts there
    // under revision 13.
    ASSERT_TRUE (t.render (16, *clock.block));
    EXPECT_EQ (clock.block->revision, 13u);
    EXPECT_EQ (segmentsOf (*clock.block), (std::vector<Segment> { { 0, 16, 13 } }));
    EXPECT_TRUE (t.publish (play (14, 0))) << "the ring drained";

    // One frame more than the longest chunk, 2048.
    EXPECT_FALSE (t.render (2049, *clock.block));
    // Eleven frames from here would wrap the 64-bit counter to 0, while ten end exactly on its
    // maximum. The ten still fit afterwards only because the refused render didn't advance the
    // counter.
    t.setDeviceFrame (std::numeric_limits<uint64_t>::max() - 10);
    EXPECT_FALSE (t.render (11, *clock.block)) << "the device frame would overflow";
    EXPECT_TRUE (t.render (10, *clock.block));
}

// One thread renders while another reads snapshots, so the fields of a snapshot have to come from
// the same chunk.
TEST (Transport, SnapshotIsInvalidUntilTheFirstChunkAndNeverTorn)
{
    Clock clock;
    auto& t = clock.transport;
    EXPECT_FALSE (t.readSnapshot().valid) << "never rendered";
    // The loop length is 750 chunks of 64 frames. Starting at position 0 and device frame 0, the
    // playhead equals the device frame modulo 48000 after every chunk.
    ASSERT_TRUE (t.publish (loop (1, 0, 0, 48000)));

    std::atomic<bool> run { true };
    std::thread reader ([&] {
        while (run.load())
        {
            const auto s = t.readSnapshot();
            // Every chunk is 64 frames from 0 and the loop is a multiple of it.
            if (s.valid)
            {
                EXPECT_EQ (s.deviceFrame % 64, 0u);
                // A playhead from one chunk paired with a device frame from another would break
                // this equality, so it exposes a mixed read.
                EXPECT_EQ (s.playhead, (int64_t) (s.deviceFrame % 48000));
            }
        }
    });
    // 20000 chunks are 1,280,000 frames, enough for 26 wraps of the loop while the reader is
    // polling.
    for (int i = 0; i < 20000; ++i)
        ASSERT_TRUE (t.render (64, *clock.block));
    run = false;
    // The reader is joined before prepare is called again, so the reset doesn't run alongside a
    // read.
    reader.join();
    EXPECT_TRUE (t.hasRendered());
    ASSERT_TRUE (t.prepare (48000.0));
    EXPECT_FALSE (t.readSnapshot().valid) << "prepare forgets the last chunk";
    EXPECT_FALSE (t.hasRendered());
}

/** A prepared timeline fed by a transport chunk by chunk. */
struct Recording
{
    // Prepares the transport a second time, replacing the 48000 Hz that the Clock constructor set.
    // A history of 0 asks for the smallest ring the timeline allows.
    explicit Recording (double rate = 48000.0, uint32_t history = 0)
    {
        EXPECT_TRUE (clock.transport.prepare (rate));
        EXPECT_TRUE (timeline.prepare (rate, history));
    }
    bool chunk (uint32_t frames)
    {
        // The order matters: append reads the block that render has just filled. If render fails,
        // append is skipped and the old block isn't filed twice.
        return clock.transport.render (frames, *clock.block) && timeline.append (*clock.block, 0);
    }
    Clock clock;
    NativeRecordingTimeline timeline;
};

// A lookup subtracts the delay from the device frame it is given and returns the slot filed for
// the result. With a delay of 256, frame 612 leads to 356, the first frame of the playing chunk,
// at position 1000.
TEST (RecordingTimeline, LooksUpWhereTheTransportStoodADelayAgo)
{
    struct Case
    {
        const char* name;
        uint32_t delay;
        uint64_t frame;
        bool found;
        int64_t position;
        // Tells a stopped frame from one that played at position 0; the position alone reads 0 in
        // both.
        bool positioned;
    };
    // Device frames 100..611 in two chunks of 256: stopped for the first, playing from 1000 for
    // the second.
    const std::vector<Case> cases = {
        { "no delay, a stopped frame", 0, 200, true, 0, false },
        { "no delay, a playing frame", 0, 356, true, 1000, true },
        { "no delay, the last frame", 0, 611, true, 1255, true },
        { "no delay, a frame not rendered yet", 0, 612, false, 0, false },
        { "a frame before the first chunk", 0, 99, false, 0, false },
        { "one block", 256, 612, true, 1000, true },
        { "one block, into the stopped chunk", 256, 500, true, 0, false },
        { "a device frame below the delay", 256, 200, false, 0, false },
    };
    for (const auto& c : cases)
    {
        Recording r;
        // Starting at 100 leaves frames below the first chunk, so that a lookup of 99 has nothing
        // to find.
        r.clock.transport.setDeviceFrame (100);
        ASSERT_TRUE (r.chunk (256));
        ASSERT_TRUE (r.clock.transport.publish (play (1, 1000)));
        ASSERT_TRUE (r.chunk (256));
        // Set after both chunks were filed: the delay acts at lookup and needs no refiling.
        ASSERT_TRUE (r.timeline.setDelay (c.delay));
        const auto* slot = r.timeline.lookup (c.frame);
        ASSERT_EQ (slot != nullptr, c.found) << c.name;
        if (slot == nullptr)
            continue;
        // The slot names the frame that was heard, not the later one that was asked for.
        EXPECT_EQ (slot->deviceFrame, c.frame - c.delay) << c.name;
        EXPECT_EQ (slot->position, c.position) << c.name;
        EXPECT_EQ (slot->positioned, c.positioned) << c.name;
        // The first chunk was filed before the play command arrived, so its slots carry revision
        // 0.
        EXPECT_EQ (slot->revision, c.positioned ? 1u : 0u) << c.name;
    }
}

// The ring holds the longest delay plus 2049 frames, so that a whole chunk can still be looked up
// at that delay.
TEST (RecordingTimeline, HistoryBoundsTheDelay)
{
    NativeRecordingTimeline timeline;
    EXPECT_FALSE (timeline.prepare (48000.0, 1048577)) << "history above 2^20";
    EXPECT_FALSE (timeline.prepare (std::numeric_limits<double>::quiet_NaN(), 0));
    EXPECT_FALSE (timeline.setDelay (0)) << "nothing prepared";
    ASSERT_TRUE (timeline.prepare (48000.0, 300000));
    EXPECT_EQ (timeline.slotCount(), 300000u + 2049u);
    // Prepare starts the delay at the requested history; with a history of 0 it starts at 0.
    EXPECT_EQ (timeline.delay(), 300000u);
    ASSERT_TRUE (timeline.prepare (48000.0, 0));
    // The floor depends on the rate: 5.25 s at 48000 Hz are 252,000 frames.
    EXPECT_EQ (timeline.slotCount(), 252000u + 2049u) << "at least 5.25 s";

    // At 8 kHz the ring holds 42,000 + 2049 frames.
    Recording r (8000.0);
    const uint32_t slots = r.timeline.slotCount();
    ASSERT_EQ (slots, 44049u);
    EXPECT_TRUE (r.timeline.setDelay (slots - 2049));
    EXPECT_FALSE (r.timeline.setDelay (slots - 2048)) << "a chunk could no longer be looked up whole";
    // The refused call leaves the earlier delay of 42,000 in force.
    EXPECT_EQ (r.timeline.delay(), slots - 2049);
    ASSERT_TRUE (r.clock.transport.publish (play (1, 0)));
    uint64_t end = 0;
    // Runs past three ring lengths, 132,147 frames, so that slots are reused. With whole chunks it
    // stops at 133,120.
    for (; end < 3 * (uint64_t) slots; end += 2048)
        ASSERT_TRUE (r.chunk (2048));
    const auto* slot = r.timeline.lookup (end - 1);
    ASSERT_NE (slot, nullptr) << "the longest delay still finds its frame";
    // Play began at 0 on device frame 0, so position and frame agree: 133,119 - 42,000 = 91,119.
    EXPECT_EQ (slot->position, (int64_t) (end - 1 - (slots - 2049)));
    ASSERT_TRUE (r.timeline.setDelay (0));
    // The oldest frame the ring can still hold is end - slots, 89,071. This asks for the one
    // before it and must get null, not the newer frame that took its slot.
    EXPECT_EQ (r.timeline.lookup (end - slots - 1), nullptr) << "a frame the ring has overwritten";
}

// After one refused append the timeline stays invalid: later blocks are refused and frames filed
// earlier can no longer be looked up.
TEST (RecordingTimeline, RefusedAppendsInvalidateForGood)
{
    // Builds the block by hand, which allows faults in it that a real render wouldn't produce. One
    // segment covers all 16 frames.
    const auto playing = [] (uint64_t frame) {
        auto b = std::make_unique<Block>();
        b->deviceFrame = frame;
        b->frames = 16;
        b->playing = true;
        b->segmentCount = 1;
        b->segments[0] = { 0, 16, 0 };
        return b;
    };
    struct Case
    {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; top is a
        // namespace constant.
        void (*spoil) (Block&);
        uint64_t key;
    };
    // At the range's end the sum decides: top - 15 plus 16 frames reaches top + 1 and is refused.
    // The gap case starts at frame 17 where 16 is due.
    const std::vector<Case> cases = {
        { "another stream key", [] (Block&) {}, 5 },
        { "a gap in device frames", [] (Block& b) { b.deviceFrame += 1; }, 0 },
        { "more segments than frames", [] (Block& b) { b.segmentCount = 17; }, 0 },
        { "a chunk over 2048 frames", [] (Block& b) { b.frames = 2049; }, 0 },
        { "a segment not starting where the last ended", [] (Block& b) { b.segments[0].outputOffset = 1; }, 0 },
        { "an empty segment", [] (Block& b) { b.segments[0].frames = 0; }, 0 },
        { "a segment longer than the chunk", [] (Block& b) { b.segments[0].frames = 17; }, 0 },
        { "segments in a stopped block", [] (Block& b) { b.playing = false; }, 0 },
        { "a segment running past the range", [] (Block& b) { b.segments[0].position = top - 15; }, 0 },
        { "a segment below the range", [] (Block& b) { b.segments[0].position = -top - 1; }, 0 },
        { "recording without a pass", [] (Block& b) { b.recording = true; }, 0 },
    };
    for (const auto& c : cases)
    {
        NativeRecordingTimeline timeline;
        ASSERT_TRUE (timeline.prepare (48000.0, 0));
        // Files frames 0 to 15 under key 0, so a block at 16 would be the right continuation. What
        // is then refused is down to the spoiled field or the other key.
        ASSERT_TRUE (timeline.append (*playing (0), 0)) << c.name;
        auto bad = playing (16);
        c.spoil (*bad);
        EXPECT_FALSE (timeline.append (*bad, c.key)) << c.name;
        EXPECT_FALSE (timeline.isValid()) << c.name;
        EXPECT_FALSE (timeline.append (*playing (16), 0)) << c.name << ": a good block after it";
        // Frame 5 was filed by the good first block, so a null here comes from the invalid state
        // and not from an empty slot.
        EXPECT_EQ (timeline.lookup (5), nullptr) << c.name;
    }
    NativeRecordingTimeline edge;
    ASSERT_TRUE (edge.prepare (48000.0, 0));
    auto last = playing (0);
    // 16 frames from top - 16 end exactly on top, which is still allowed.
    last->segments[0].position = top - 16;
    EXPECT_TRUE (edge.append (*last, 0)) << "a segment ending at the range's end";
}

// The pass started by the transport must reach each slot through the block. Frame 10 of a
// recording located at 48000 sits at 48010.
TEST (RecordingTimeline, RecordingFramesCarryTheirPass)
{
    Recording r;
    ASSERT_TRUE (r.clock.transport.publish (record (1, 48000, 0, 0)));
    ASSERT_TRUE (r.chunk (256));
    const auto* slot = r.timeline.lookup (10);
    ASSERT_NE (slot, nullptr);
    EXPECT_TRUE (slot->recording);
    EXPECT_EQ (slot->recordPassGeneration, 1u);
    EXPECT_EQ (slot->position, 48010);
}
} // namespace
