// The clip timeline: which source frames a chunk plays on which lane, gain and pan glides, plan
// hand-over and the refusal of plans and blocks that would read outside an asset.
#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/studio/NativePcmTimeline.h"
#include "rackmond/studio/NativeTransport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

namespace
{
using Clip = NativePcmTimeline::Clip;
using Block = NativeTransport::Block;
using Segment = Block::Segment;
constexpr int64_t maxPosition = NativePcmTimeline::maxPosition;
// Added to a small number it wraps: u64max + 2 is 1 in unsigned arithmetic. A bounds check that
// adds before it compares would take such a sum for a valid one, which the refusal cases below
// probe.
constexpr uint64_t u64max = std::numeric_limits<uint64_t>::max();

// Source frame i holds i + 1 on the left and -(i + 1) / 2 on the right, so every output sample
// names the source frame it came from.
double sourceLeft (uint64_t i) { return (double) i + 1.0; }
// The opposite sign and half the size tell the channels apart, so a swap or a wrong mix of left
// and right changes the result.
double sourceRight (uint64_t i) { return -((double) i + 1.0) / 2.0; }

// Floats hold whole and half numbers of this size exactly, so at gain 1 and centre pan a test may
// compare samples with EXPECT_EQ. With 1000 frames the left channel runs from 1 to 1000 and the
// right from -0.5 to -500.
std::shared_ptr<const NativePcmAsset> numbered (size_t frames, double rate = 48000.0)
{
    std::vector<float> l (frames), r (frames);
    for (size_t i = 0; i < frames; ++i)
    {
        l[i] = (float) sourceLeft (i);
        r[i] = (float) sourceRight (i);
    }
    return NativePcmAsset::create (rate, std::move (l), std::move (r));
}

// Every left sample is 1, so the left output is the clip's gain itself. The right channel is
// passed as an empty vector, and the tests that use this asset read the left lane buffer alone.
std::shared_ptr<const NativePcmAsset> constant (size_t frames)
{
    return NativePcmAsset::create (48000.0, std::vector<float> (frames, 1.0f), {});
}

// Gain, pan, pan mode, reversed and muted keep the defaults of Clip. A test that needs another
// value sets it on the returned copy before publishing.
Clip clip (uint64_t id, uint64_t lane, int64_t start, uint64_t offset, uint64_t length,
           std::shared_ptr<const NativePcmAsset> asset)
{
    Clip c;
    c.clipId = id;
    c.laneId = lane;
    c.start = start;
    c.sourceOffset = offset;
    c.length = length;
    c.asset = std::move (asset);
    return c;
}

// Builds a block by hand, so a test can also describe chunks that must be refused. A segment is
// the first output frame, the number of frames and the timeline position of its first frame: { 20,
// 10, 600 } plays positions 600 to 609 at output frames 20 to 29.
std::unique_ptr<Block> block (uint64_t deviceFrame, uint32_t frames, bool playing, std::vector<Segment> segments,
                              double rate = 48000.0)
{
    auto b = std::make_unique<Block>();
    b->deviceFrame = deviceFrame;
    b->frames = frames;
    b->playing = playing;
    b->sampleRate = rate;
    // The count follows the list given here. The copy below does not check its bounds, so the list
    // has to fit the block's segment array.
    b->segmentCount = (uint32_t) segments.size();
    std::copy (segments.begin(), segments.end(), b->segments.begin());
    return b;
}

/** A timeline at 48 kHz with lanes 10 and 20. */
struct Timeline
{
    // A constructor cannot use the ASSERT macros, because they return from the function, so a
    // failed prepare is recorded and the test runs on.
    Timeline() { EXPECT_TRUE (timeline.prepare (48000.0, { 10, 20 })); }
    // The index is the place in the list given to prepare, not the lane id: lane (0) is id 10 and
    // lane (1) is id 20.
    const NativePcmTimeline::Lane& lane (size_t i) const { return timeline.lanes()[i]; }
    NativePcmTimeline timeline;
};

TEST (StudioTimeline, PlaysTheSourceFramesEachSegmentOverlaps)
{
    const auto asset = numbered (1000);
    // This case takes its segments from a real transport instead of writing them out. From 1090
    // the chunk gets 10 frames up to the loop end, then 100, 100 and 46 frames from 1000 on, 256
    // in all.
    const auto transportLoop = [] {
        // A loop of 100 frames from 1000, the playhead at 1090, a chunk of 256 frames.
        NativeTransport transport;
        transport.prepare (48000.0);
        NativeTransport::Command c;
        c.revision = 1;
        c.playing = c.locate = c.loop = true;
        c.position = 1090;
        c.loopStart = 1000;
        c.loopEnd = 1100;
        transport.publish (c);
        auto b = std::make_unique<Block>();
        transport.render (256, *b);
        return b;
    };
    // Serves both pan modes: the stereo cases pass 0 and the mono case passes 1. The clip covers
    // all 256 frames of the chunk, so no output frame escapes the comparison.
    const auto mono = [&] (float gain, float pan, uint8_t mode) {
        auto c = clip (1, 10, 1000, 0, 256, asset);
        c.gain = gain;
        c.pan = pan;
        c.panMode = mode;
        return c;
    };
    // Offset 10 and length 100 cover source frames 10 to 109. Reversed, output frame 0 plays 109
    // and output frame 99 plays 10, so the offset still marks the low end of the range.
    auto reversed = clip (1, 10, 1000, 10, 100, asset);
    reversed.reversed = true;
    auto muted = clip (1, 10, 1000, 0, 100, asset);
    muted.muted = true;

    using Expect = std::function<std::pair<double, double> (size_t lane, uint32_t out)>;
    // Makes the expectation for one lane: output frames from `from` up to but not including `to`
    // hold the source frame that `source` names, and everything else is silent. The inner lambda
    // captures by copy because it outlives this call.
    const auto plays = [] (size_t onLane, uint32_t from, uint32_t to, std::function<uint64_t (uint32_t)> source) {
        return Expect ([=] (size_t lane, uint32_t out) -> std::pair<double, double> {
            if (lane != onLane || out < from || out >= to)
                return { 0.0, 0.0 };
            return { sourceLeft (source (out)), sourceRight (source (out)) };
        });
    };
    const Expect silent = [] (size_t, uint32_t) { return std::pair { 0.0, 0.0 }; };
    const std::vector<Segment> chunk = { { 0, 256, 1000 } };
    // The list below is built from an initializer list, which copies its elements. A case
    // therefore holds a function that makes the block, as the unique_ptr to a block could not be
    // copied.
    struct Case
    {
        const char* what;
        std::vector<Clip> clips;
        std::function<std::unique_ptr<Block>()> makeBlock;
        Expect expect;
    };
    // The first two cases sit right at the edges: a clip over 0 to 999 ends where the chunk starts
    // at 1000, and one at 1256 starts where the chunk ends. The far-end clip begins 245 frames
    // into its chunk, since (maxPosition - 11) - (maxPosition - 256) is 245, and its 10 frames end
    // before output frame 255.
    const std::vector<Case> cases = {
        { "a clip before the chunk", { clip (1, 10, 0, 0, 1000, asset) }, [&] { return block (0, 256, true, chunk); },
          silent },
        { "a clip after the chunk", { clip (1, 10, 1256, 0, 10, asset) }, [&] { return block (0, 256, true, chunk); },
          silent },
        { "a clip inside the chunk plays from its offset", { clip (1, 10, 1010, 5, 20, asset) },
          [&] { return block (0, 256, true, chunk); }, plays (0, 10, 30, [] (uint32_t o) { return o - 10 + 5; }) },
        { "a clip begun before the chunk", { clip (1, 10, 900, 0, 200, asset) },
          [&] { return block (0, 256, true, chunk); }, plays (0, 0, 100, [] (uint32_t o) { return o + 100; }) },
        { "a clip on the second lane", { clip (1, 20, 1000, 0, 256, asset) },
          [&] { return block (0, 256, true, chunk); }, plays (1, 0, 256, [] (uint32_t o) { return o; }) },
        { "a reversed clip plays source frames 109 down to 10", { reversed },
          [&] { return block (0, 256, true, chunk); }, plays (0, 0, 100, [] (uint32_t o) { return 109 - o; }) },
        { "a muted clip", { muted }, [&] { return block (0, 256, true, chunk); }, silent },
        { "a stopped transport", { clip (1, 10, 1000, 0, 256, asset) }, [&] { return block (0, 256, false, {}); },
          silent },
        { "a loop wrap plays the clip's start again", { clip (1, 10, 1000, 0, 100, asset) }, transportLoop,
          plays (0, 0, 256, [] (uint32_t o) { return o < 10 ? o + 90 : (o - 10) % 100; }) },
        { "a gap between segments stays silent", { clip (1, 10, 0, 0, 1000, asset) },
          [&] { return block (0, 256, true, { { 0, 10, 500 }, { 20, 10, 600 } }); },
          [] (size_t lane, uint32_t out) -> std::pair<double, double> {
              // The segments cover output frames 0 to 9 and 20 to 29. The clip spans both
              // positions, so silence in between has to come from the missing segment and not from
              // the clip.
              if (lane != 0 || (out >= 10 && out < 20) || out >= 30)
                  return { 0.0, 0.0 };
              const uint64_t s = out < 10 ? 500 + out : 600 + out - 20;
              return { sourceLeft (s), sourceRight (s) };
          } },
        { "a clip at the far end of the timeline", { clip (1, 10, maxPosition - 11, 0, 10, asset) },
          [&] { return block (0, 256, true, { { 0, 256, maxPosition - 256 } }); },
          plays (0, 245, 255, [] (uint32_t o) { return o - 245; }) },
        { "overlapping clips on one lane add up",
          { clip (1, 10, 1000, 0, 50, asset), clip (2, 10, 1020, 100, 50, asset) },
          [&] { return block (0, 256, true, chunk); },
          [] (size_t lane, uint32_t out) -> std::pair<double, double> {
              // Output frames 20 to 49 hear both clips. At frame 30 the left channel is 31 from
              // the first clip plus 111 from source frame 110 of the second, 142 in all.
              double l = 0.0, r = 0.0;
              if (lane == 0 && out < 50)
                  l += sourceLeft (out), r += sourceRight (out);
              if (lane == 0 && out >= 20 && out < 70)
                  l += sourceLeft (out - 20 + 100), r += sourceRight (out - 20 + 100);
              return { l, r };
          } },
        { "stereo pan -1 puts both channels on the left", { mono (0.5f, -1.0f, 0) },
          [&] { return block (0, 256, true, chunk); },
          [] (size_t lane, uint32_t out) -> std::pair<double, double> {
              // The right channel is folded into the left at full weight and then the gain
              // applies: output frame 0 gives 0.5 * (1 - 0.5) = 0.25 on the left and nothing on
              // the right.
              return { lane == 0 ? 0.5 * (sourceLeft (out) + sourceRight (out)) : 0.0, 0.0 };
          } },
        { "stereo pan 0.5 turns the left channel down", { mono (1.0f, 0.5f, 0) },
          [&] { return block (0, 256, true, chunk); },
          [] (size_t lane, uint32_t out) -> std::pair<double, double> {
              // The pan of 0.5 becomes an angle of a quarter of pi, where cosine and sine are both
              // about 0.707. The left channel is split between the two sides by those weights
              // while the right channel stays whole on its own side.
              const double w = 0.5 * std::numbers::pi / 2.0;
              if (lane != 0)
                  return { 0.0, 0.0 };
              return { std::cos (w) * sourceLeft (out), std::sin (w) * sourceLeft (out) + sourceRight (out) };
          } },
        { "mono pan 0 puts the left channel in the centre", { mono (1.0f, 0.0f, 1) },
          [&] { return block (0, 256, true, chunk); },
          [] (size_t lane, uint32_t out) -> std::pair<double, double> {
              // In mono mode the source's right channel does not show up in the output at all.
              // Both sides carry the left channel at about 0.707, so together they keep its power.
              const double centre = lane == 0 ? std::sqrt (0.5) * sourceLeft (out) : 0.0;
              return { centre, centre };
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A new timeline for each case lets revision 1 be accepted again and keeps plans and gain
        // glides of one case out of the next.
        Timeline t;
        ASSERT_TRUE (t.timeline.publish (1, c.clips));
        const auto b = c.makeBlock();
        ASSERT_TRUE (t.timeline.render (*b));
        // The revision in use is read after the render, because render is what takes a published
        // plan into play.
        EXPECT_EQ (t.timeline.planRevisionInUse(), 1u);
        int wrong = 0;
        // Both lanes are compared, so a clip that sounds on the wrong lane fails as well as one
        // that is missing.
        for (size_t lane = 0; lane < 2; ++lane)
            for (uint32_t out = 0; out < b->frames; ++out)
            {
                const auto [l, r] = c.expect (lane, out);
                // The tolerance grows with the sample but stays below the step between
                // neighbouring source frames. The largest sample expected here is 610, which
                // allows 0.611 where one frame off would differ by 1.
                if (std::abs (t.lane (lane).left[out] - l) > 1e-3 * (1 + std::abs (l))
                    || std::abs (t.lane (lane).right[out] - r) > 1e-3 * (1 + std::abs (r)))
                {
                    EXPECT_LT (++wrong, 4) << "lane " << lane << " frame " << out << ": " << t.lane (lane).left[out]
                                           << ", " << t.lane (lane).right[out] << " where " << l << ", " << r;
                }
            }
        EXPECT_EQ (wrong, 0);
    }
}

TEST (StudioTimeline, GainChangesGlideOver30Milliseconds)
{
    Timeline t;
    // The test renders 15 chunks, 3,840 frames, so a clip of 100,000 frames still covers the last
    // one.
    auto c = clip (1, 10, 0, 0, 100000, constant (100000));
    ASSERT_TRUE (t.timeline.publish (1, { c }));
    uint64_t frame = 0;
    // Renders the next chunk and returns its left samples. The device frame moves on by 256 even
    // when stopped, which is what lets a glide run on in silence.
    const auto play = [&] (bool playing) {
        const auto b = block (frame, 256, playing, playing ? std::vector<Segment> { { 0, 256, (int64_t) frame } }
                                                           : std::vector<Segment> {});
        EXPECT_TRUE (t.timeline.render (*b));
        // A copy is taken because the next render writes into the same lane buffer.
        std::vector<float> out (t.lane (0).left.begin(), t.lane (0).left.begin() + 256);
        frame += 256;
        return out;
    };
    for (float s : play (true))
        ASSERT_EQ (s, 1.0f) << "a new clip plays at once at its gain";

    // From 1 to 0.5 over 1,440 frames, from the first chunk that sees the new plan.
    c.gain = 0.5f;
    // The clip keeps its id, so the new gain is a change to a clip already playing and glides,
    // where the first plan started at its gain.
    ASSERT_TRUE (t.timeline.publish (2, { c }));
    const uint64_t glideStart = frame;
    // Seven chunks are 1,792 frames, which covers the 1,440 of the glide and 352 more that must
    // hold still at 0.5.
    for (int chunk = 0; chunk < 7; ++chunk)
    {
        const uint64_t first = frame;
        const auto out = play (true);
        for (uint32_t i = 0; i < 256; ++i)
        {
            // 30 ms at 48 kHz are 1,440 frames. The glide's first frame still has gain 1, frame
            // 720 has 0.75, and the cap at 1 holds 0.5 from frame 1,440 on.
            const double k = std::min (1.0, (double) (first + i - glideStart) / 1440.0);
            ASSERT_NEAR (out[i], 1.0 - 0.5 * k, 1e-6) << "device frame " << first + i;
        }
    }

    // While stopped the lanes are silent but the glide back to 1 still runs its course.
    c.gain = 1.0f;
    ASSERT_TRUE (t.timeline.publish (3, { c }));
    // Six stopped chunks are 1,536 frames, just past the glide's 1,440. After five, 1,280 frames,
    // the gain would be about 0.94 and the exact comparison below would fail.
    for (int chunk = 0; chunk < 6; ++chunk)
        for (float s : play (false))
            ASSERT_EQ (s, 0.0f);
    for (float s : play (true))
        ASSERT_EQ (s, 1.0f);
}

TEST (StudioTimeline, TheNewestPlanReplacesTheOneInPlay)
{
    Timeline t;
    const auto asset = numbered (1000);
    const auto chunk = block (0, 256, true, { { 0, 256, 0 } });
    // Renders the chunk from position 0 and reads its first left sample. A clip with source offset
    // n gives n + 1, so the value tells which plan is in play, and 0 means that nothing plays.
    const auto firstSample = [&] {
        EXPECT_TRUE (t.timeline.render (*chunk));
        return t.lane (0).left[0];
    };
    ASSERT_TRUE (t.timeline.publish (1, { clip (1, 10, 0, 0, 256, asset) }));
    EXPECT_EQ (firstSample(), sourceLeft (0));

    // Plans published between two chunks: only the newest is played.
    ASSERT_TRUE (t.timeline.publish (2, { clip (1, 10, 0, 100, 256, asset) }));
    ASSERT_TRUE (t.timeline.publish (3, { clip (2, 10, 0, 200, 256, asset) }));
    EXPECT_EQ (firstSample(), sourceLeft (200));
    EXPECT_EQ (t.timeline.planRevisionInUse(), 3u);

    // A refused plan changes nothing.
    auto loud = clip (1, 10, 0, 0, 256, asset);
    loud.gain = 4.5f;
    // The refusal does not use up revision 4, which is published again with a valid clip further
    // down.
    EXPECT_FALSE (t.timeline.publish (4, { loud }));
    EXPECT_FALSE (t.timeline.publish (3, {})) << "a revision not above the last";
    EXPECT_EQ (firstSample(), sourceLeft (200));

    // Seven plans wait in the queue; the eighth is refused until the audio thread takes them.
    for (uint64_t revision = 4; revision < 11; ++revision)
        ASSERT_TRUE (t.timeline.publish (revision, { clip (1, 10, 0, revision, 256, asset) })) << revision;
    // The revision is not the reason for the refusal: the same call succeeds two lines later, once
    // a render has emptied the queue.
    EXPECT_FALSE (t.timeline.publish (11, {}));
    // One render takes all seven waiting plans and plays the last, revision 10, whose source
    // offset of 10 gives the sample 11.
    EXPECT_EQ (firstSample(), sourceLeft (10));
    EXPECT_TRUE (t.timeline.publish (11, {})) << "an empty plan silences every clip";
    EXPECT_EQ (firstSample(), 0.0f);

    // A prepare drops every plan.
    ASSERT_TRUE (t.timeline.prepare (48000.0, { 10 }));
    // Revision 0 stands for no plan in use.
    EXPECT_EQ (t.timeline.planRevisionInUse(), 0u);
    EXPECT_EQ (firstSample(), 0.0f);
    // Revisions start over after a prepare: 1 is accepted although 11 was the last one before it.
    EXPECT_TRUE (t.timeline.publish (1, {}));
}

TEST (StudioTimeline, RefusesClipsThatWouldReadOutsideTheirAsset)
{
    const auto asset = numbered (1000);
    // Starts from a clip that would be accepted and changes only what a case is about, so a
    // refusal can be traced to that change.
    const auto with = [&] (std::function<void (Clip&)> change) {
        auto c = clip (7, 10, 0, 0, 256, asset);
        change (c);
        return std::vector<Clip> { c };
    };
    struct Case
    {
        const char* what;
        std::vector<Clip> clips;
        bool accepted;
    };
    const std::vector<Clip> many (1025, clip (1, 10, 0, 0, 1, asset));
    // The ids are made distinct because a repeated id is itself refused, which would hide whether
    // 1024 clips are allowed.
    std::vector<Clip> most (1024, clip (1, 10, 0, 0, 1, asset));
    for (size_t i = 0; i < most.size(); ++i)
        most[i].clipId = i + 1;
    // Distinct ids again, so that the count of 1025 is the sole reason for the refusal.
    auto renumbered = many;
    for (size_t i = 0; i < renumbered.size(); ++i)
        renumbered[i].clipId = i + 1;
    // The limits are tried from both sides. With 256 frames, offset 744 ends exactly at 1000 and
    // passes, while 745 would read frame 1000, one past the end. The wrapping cases add up to
    // small numbers: u64max + 2 is 1, and 1 + u64max is 0.
    const std::vector<Case> cases = {
        { "offset + length at the asset's end", with ([] (Clip& c) { c.sourceOffset = 744; }), true },
        { "one frame past the asset's end", with ([] (Clip& c) { c.sourceOffset = 745; }), false },
        { "an offset that wraps offset + length", with ([] (Clip& c) { c.sourceOffset = u64max; c.length = 2; }),
          false },
        { "a length that wraps offset + length", with ([] (Clip& c) { c.sourceOffset = 1; c.length = u64max; }),
          false },
        { "an offset past the asset", with ([] (Clip& c) { c.sourceOffset = 1000; c.length = 1; }), false },
        { "the last frame of the timeline", with ([] (Clip& c) { c.start = maxPosition - 1; c.length = 1; }), true },
        { "a start + length past the timeline",
          with ([] (Clip& c) { c.start = maxPosition - 1; c.length = 2; }), false },
        { "a length that wraps start + length",
          with ([] (Clip& c) { c.start = maxPosition - 1; c.length = u64max; }), false },
        { "a negative start", with ([] (Clip& c) { c.start = -1; }), false },
        { "the lowest start", with ([] (Clip& c) { c.start = std::numeric_limits<int64_t>::min(); }), false },
        { "a start past the timeline", with ([] (Clip& c) { c.start = maxPosition + 1; c.length = 1; }), false },
        { "a length of 0", with ([] (Clip& c) { c.length = 0; }), false },
        { "clip id 0", with ([] (Clip& c) { c.clipId = 0; }), false },
        { "an unknown lane", with ([] (Clip& c) { c.laneId = 30; }), false },
        { "a gain of 4.5", with ([] (Clip& c) { c.gain = 4.5f; }), false },
        { "a gain of 4", with ([] (Clip& c) { c.gain = 4.0f; }), true },
        { "a NaN gain", with ([] (Clip& c) { c.gain = std::nanf (""); }), false },
        { "a negative gain", with ([] (Clip& c) { c.gain = -0.1f; }), false },
        { "a pan of -1.5", with ([] (Clip& c) { c.pan = -1.5f; }), false },
        { "an infinite pan", with ([] (Clip& c) { c.pan = std::numeric_limits<float>::infinity(); }), false },
        { "pan mode 2", with ([] (Clip& c) { c.panMode = 2; }), false },
        { "no asset", with ([] (Clip& c) { c.asset = nullptr; }), false },
        { "an asset at 44.1 kHz", with ([] (Clip& c) { c.asset = numbered (1000, 44100.0); }), false },
        { "a clip id given twice", { clip (1, 10, 0, 0, 1, asset), clip (1, 20, 0, 0, 1, asset) }, false },
        { "1024 clips", most, true },
        { "1025 clips", renumbered, false },
    };
    const auto chunk = block (0, 256, true, { { 0, 256, 0 } });
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Timeline t;
        // The old plan plays on lane 20, and the single-clip cases that are accepted use lane 10.
        // Lane 20 therefore falls silent exactly when the new plan has replaced the old one.
        ASSERT_TRUE (t.timeline.publish (1, { clip (1, 20, 0, 0, 256, asset) }));
        EXPECT_EQ (t.timeline.publish (2, c.clips), c.accepted);
        ASSERT_TRUE (t.timeline.render (*chunk));
        EXPECT_EQ (t.timeline.planRevisionInUse(), c.accepted ? 2u : 1u);
        // A refused plan leaves the old one playing on lane 20.
        EXPECT_EQ (t.lane (1).left[0], c.accepted ? 0.0f : 1.0f);
        // The edge clips play their last source frame, nothing beyond.
        ASSERT_TRUE (t.timeline.render (*block (0, 256, true, { { 0, 256, maxPosition - 256 } })));
    }
}

TEST (StudioTimeline, RefusesBlocksThatAreNotChunksOfTheTimeline)
{
    const auto asset = numbered (1000);
    struct Case
    {
        const char* what;
        std::unique_ptr<Block> block;
    };
    // The cases are pushed one at a time because each owns its block through a unique_ptr, which
    // can be moved but not copied out of an initializer list.
    std::vector<Case> cases;
    cases.push_back ({ "a second segment that starts before the first ends",
                       block (0, 256, true, { { 0, 100, 0 }, { 50, 100, 100 } }) });
    cases.push_back ({ "a segment of no frames", block (0, 256, true, { { 0, 0, 0 } }) });
    cases.push_back ({ "a segment past the chunk's end", block (0, 256, true, { { 200, 100, 0 } }) });
    cases.push_back ({ "a segment beyond the chunk", block (0, 256, true, { { 257, 1, 0 } }) });
    // 10 + (UINT32_MAX - 5) is 4 in 32 bits, which would seem to lie inside the chunk, so the end
    // cannot be checked by a plain 32-bit sum.
    cases.push_back ({ "a segment so long its end wraps", block (0, 256, true, { { 10, UINT32_MAX - 5, 0 } }) });
    // 256 frames from here end at maxPosition + 1. The chunk one frame earlier, which other tests
    // render, ends exactly at maxPosition and is accepted.
    cases.push_back ({ "a position past the end of the timeline",
                       block (0, 256, true, { { 0, 256, maxPosition - 255 } }) });
    cases.push_back ({ "a position before the start of the timeline", block (0, 256, true, { { 0, 1, -maxPosition - 1 } }) });
    cases.push_back ({ "more than 2048 frames", block (0, 2049, true, { { 0, 2049, 0 } }) });
    cases.push_back ({ "another rate", block (0, 256, true, { { 0, 256, 0 } }, 44100.0) });
    // Both segments are valid for a chunk of 2 frames. Raising the count to 3 makes it impossible,
    // since a segment needs at least one frame and segments may not overlap.
    auto crowded = block (0, 2, true, { { 0, 1, 0 }, { 1, 1, 1 } });
    crowded->segmentCount = 3;
    cases.push_back ({ "more segments than frames", std::move (crowded) });

    Timeline t;
    ASSERT_TRUE (t.timeline.publish (1, { clip (1, 10, 0, 0, 1000, asset) }));
    const auto good = block (0, 256, true, { { 0, 256, 0 } });
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A good block first fills the lanes with sound, so the silence checked afterwards has to
        // come from the refused render and is not left over from the case before.
        ASSERT_TRUE (t.timeline.render (*good));
        ASSERT_NE (t.lane (0).left[0], 0.0f);
        EXPECT_FALSE (t.timeline.render (*c.block));
        // The case of 2049 frames claims more than a lane is checked for, so the range is capped
        // at maxFrames to stay inside the buffer.
        const auto end = t.lane (0).left.begin() + std::min (c.block->frames, NativePcmTimeline::maxFrames);
        EXPECT_TRUE (std::all_of (t.lane (0).left.begin(), end, [] (float s) { return s == 0.0f; }))
            << "a refused block leaves the lanes silent";
    }

    // Before a successful prepare both render and publish refuse, even an empty plan. The failed
    // prepares that follow do not stop the last one from succeeding.
    NativePcmTimeline unprepared;
    EXPECT_FALSE (unprepared.render (*good));
    EXPECT_FALSE (unprepared.publish (1, {}));
    EXPECT_FALSE (unprepared.prepare (7999.0, { 1 }));
    EXPECT_FALSE (unprepared.prepare (48000.0, {}));
    EXPECT_FALSE (unprepared.prepare (48000.0, { 1, 0 }));
    EXPECT_FALSE (unprepared.prepare (48000.0, { 1, 2, 1 }));
    // The ids 1 to 65 are distinct and not 0, so only their number can be refused. Dropping one
    // leaves 64, which is accepted.
    std::vector<uint64_t> lanes (65);
    for (size_t i = 0; i < lanes.size(); ++i)
        lanes[i] = i + 1;
    EXPECT_FALSE (unprepared.prepare (48000.0, lanes));
    lanes.pop_back();
    EXPECT_TRUE (unprepared.prepare (48000.0, lanes));
}

// Run under ThreadSanitizer: plans published while the audio thread renders.
TEST (StudioTimeline, PlansCrossToARenderingThread)
{
    Timeline t;
    const auto asset = constant (4096);
    std::atomic<bool> done { false };
    std::atomic<int> bad { 0 };
    ASSERT_TRUE (t.timeline.publish (1, { clip (1, 10, 0, 0, 4096, asset) }));
    std::thread audio ([&] {
        const NativeAudioThreadScope audioThread;
        auto b = block (0, 256, true, { { 0, 256, 0 } });
        // At least 100 chunks are rendered even if the publishing loop finishes before this thread
        // gets going.
        for (uint64_t i = 0; ! done.load() || i < 100; ++i)
        {
            // The device clock advances so that gain glides move on, while the segment keeps
            // playing the same 256 positions inside the clip.
            b->deviceFrame = i * 256;
            if (! t.timeline.render (*b))
                bad.fetch_add (1);
            // Every plan holds the same clip at gain 1 or 2, and glides between them.
            const float s = t.lane (0).left[255];
            // Written as a negated range so that a NaN, for which both comparisons are false,
            // counts as bad too. The margins allow for rounding in the glide.
            if (! (s >= 0.999f && s <= 2.001f))
                bad.fetch_add (1);
        }
    });
    uint64_t revision = 2;
    for (int i = 0; i < 4000; ++i)
    {
        auto c = clip (1, 10, 0, 0, 4096, asset);
        c.gain = i % 2 == 0 ? 1.0f : 2.0f;
        // The revision goes up only when a plan was accepted. After a refusal by a full queue the
        // same number is tried again with the next gain, and the yield gives the audio thread a
        // chance to empty it.
        if (t.timeline.publish (revision, { c }))
            ++revision;
        else
            std::this_thread::yield();
    }
    // The join comes before the counter is read and before the timeline goes out of scope, so the
    // audio thread cannot touch either afterwards.
    done.store (true);
    audio.join();
    EXPECT_EQ (bad.load(), 0);
    // The loop starts at revision 2, so a value above 3 means that at least two plans were
    // accepted after the first.
    EXPECT_GT (revision, 3u);
}
} // namespace
