// The meter ring: what a block measures, how a reading folds the frames of one device run inside
// its age window, that a late reading still reports the newest frames, and (run under
// ThreadSanitizer too) that a reader racing the audio thread only ever sees whole frames.
#include "rackmond/studio/NativeStereoMeter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

namespace
{
// Blocks go in through publish, which reduces each to one frame of peaks and RMS values, and come
// out either singly through pop or folded together by read. Both ways consume what they take, so a
// test that reads twice sees only what was published in between. A frame carries the generation of
// its device run and the device frame at which it ended, and read chooses by these two. The
// single-threaded tests check the arithmetic and the choice; the last one runs a writer against a
// reader.
const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// Each case publishes one block of four samples and pops exactly one frame back.
TEST (StereoMeter, PublishMeasuresPeakAndRms)
{
    struct Case
    {
        const char* name;
        std::vector<float> left, right;
        bool nullLeft, nullRight;
        float pkL, pkR, rmsL, rmsR;
    };
    // A sample replaced by 0 still counts in the mean: the NaN case has three squares of 0.25 over
    // four samples, sqrt (0.75 / 4), or about 0.433.
    const std::vector<Case> cases = {
        { "peak and rms per channel", { 0.5f, -1.0f, 0.0f, 0.0f }, { 0.25f, 0.25f, 0.25f, 0.25f }, false, false, 1.0f,
          0.25f, std::sqrt (1.25f / 4), 0.25f },
        { "a NaN counts as 0", { nan, 0.5f, 0.5f, 0.5f }, { 0, 0, 0, 0 }, false, false, 0.5f, 0, std::sqrt (0.75f / 4), 0 },
        { "infinities count as 0", { inf, -inf, 0.5f, 0.5f }, { inf, inf, inf, inf }, false, false, 0.5f, 0,
          std::sqrt (0.5f / 4), 0 },
        { "a null channel reads 0", { 0.5f, 0.5f, 0.5f, 0.5f }, { 1, 1, 1, 1 }, false, true, 0.5f, 0, 0.5f, 0 },
        { "both channels null", { 1, 1, 1, 1 }, { 1, 1, 1, 1 }, true, true, 0, 0, 0, 0 },
    };
    for (const auto& c : cases)
    {
        NativeStereoMeter meter;
        ASSERT_TRUE (meter.publish (c.nullLeft ? nullptr : c.left.data(), c.nullRight ? nullptr : c.right.data(), 4, 7, 100))
            << c.name;
        NativeMeterFrame f;
        ASSERT_TRUE (meter.pop (f)) << c.name;
        EXPECT_EQ (f.generation, 7u) << c.name;
        EXPECT_EQ (f.endFrame, 100u) << c.name;
        EXPECT_EQ (f.frames, 4u) << c.name;
        EXPECT_FLOAT_EQ (f.pkL, c.pkL) << c.name;
        EXPECT_FLOAT_EQ (f.pkR, c.pkR) << c.name;
        EXPECT_FLOAT_EQ (f.rmsL, c.rmsL) << c.name;
        EXPECT_FLOAT_EQ (f.rmsR, c.rmsR) << c.name;
        EXPECT_FALSE (meter.pop (f)) << c.name;
    }

    // A block must hold 1 to 2048 frames; anything else is refused and publish returns false.
    NativeStereoMeter meter;
    const std::vector<float> block (2049, 0.5f);
    EXPECT_FALSE (meter.publish (block.data(), block.data(), 0, 1, 0));
    EXPECT_FALSE (meter.publish (block.data(), block.data(), 2049, 1, 0));
    EXPECT_TRUE (meter.publish (block.data(), block.data(), 2048, 1, 0));
}

/** A meter fed blocks of one level, 256 frames each, ending at 256, 512, ... */
struct Feed
{
    // Calls follow on from each other: end keeps growing across generations and resets, as a
    // device's frame count would. A failed ASSERT leaves only this helper, not the test that
    // called it.
    void blocks (int count, float level, uint64_t generation = 1)
    {
        const std::vector<float> x (256, level);
        for (int i = 0; i < count; ++i)
        {
            end += 256;
            ASSERT_TRUE (meter.publish (x.data(), x.data(), 256, generation, end));
        }
    }
    NativeStereoMeter meter;
    uint64_t end = 0;
};

TEST (StereoMeter, ReadingFoldsOneRunInsideTheAgeWindow)
{
    struct Case
    {
        const char* name;
        // The arguments of read; the fields after them are the reading expected. A frame counts
        // when its generation matches, it ends no later than deviceFrame, and it ended at most
        // maxAge before it. At 1024 with an age of 256, the blocks ending at 768 and 1024 count,
        // which makes 512 frames.
        uint64_t generation, deviceFrame, maxAge;
        uint32_t frames;
        float peak;
        uint64_t endFrame;
    };
    // Generation 1: four quiet blocks (0.1) ending 256..1024; generation 2: two loud ones (0.8)
    // ending 1280 and 1536.
    const std::vector<Case> cases = {
        { "another device run is ignored", 2, 1536, 100000, 512, 0.8f, 1536 },
        { "the first run alone", 1, 1536, 100000, 1024, 0.1f, 1024 },
        { "frames older than the window are left out", 1, 1024, 256, 512, 0.1f, 1024 },
        { "a frame exactly the window old counts", 1, 1024, 768, 1024, 0.1f, 1024 },
        { "frames ending after the reader's frame are left out", 1, 600, 100000, 512, 0.1f, 512 },
        { "nothing counts", 3, 1536, 100000, 0, 0.0f, 0 },
    };
    for (const auto& c : cases)
    {
        Feed feed;
        feed.blocks (4, 0.1f, 1);
        feed.blocks (2, 0.8f, 2);
        const auto f = feed.meter.read (c.generation, c.deviceFrame, c.maxAge);
        // The reading names the generation asked for even when no frame of it was found.
        EXPECT_EQ (f.generation, c.generation) << c.name;
        EXPECT_EQ (f.frames, c.frames) << c.name;
        EXPECT_FLOAT_EQ (f.pkL, c.peak) << c.name;
        // In a block of constant level the RMS equals the peak, so one expected value serves both.
        EXPECT_FLOAT_EQ (f.rmsR, c.peak) << c.name;
        EXPECT_EQ (f.endFrame, c.endFrame) << c.name;
        // Frames passed over for their generation or age are gone as well, not kept for a later
        // reading.
        NativeMeterFrame left;
        EXPECT_FALSE (feed.meter.pop (left)) << c.name << ": every frame taken is consumed";
    }
}

// Folding must average the squares over the frames: (512 * 0.25 + 512 * 0) / 1024 = 0.125, whose
// root is 0.353553. Averaging the two RMS values would give 0.25.
TEST (StereoMeter, RmsIsWeightedByEnergy)
{
    NativeStereoMeter meter;
    const std::vector<float> half (512, 0.5f), silence (512, 0.0f);
    ASSERT_TRUE (meter.publish (half.data(), nullptr, 512, 1, 512));
    ASSERT_TRUE (meter.publish (silence.data(), nullptr, 512, 1, 1024));
    const auto f = meter.read (1, 1024, 48000);
    EXPECT_EQ (f.frames, 1024u);
    EXPECT_NEAR (f.rmsL, 0.353553f, 1e-6f);
    EXPECT_EQ (f.pkL, 0.5f);
    EXPECT_EQ (meter.read (1, 1024, 48000).frames, 0u) << "the next reading starts afresh";
}

// The sides differ in each block, so a mix-up of left and right shows, as does taking both peaks
// from whichever block is loudest overall.
TEST (StereoMeter, EachChannelFoldsItsOwnPeakAndRms)
{
    struct Level
    {
        float left, right;
    };
    struct Case
    {
        const char* name;
        std::vector<Level> blocks; // 256 frames each, of these levels
        float pkL, pkR;
    };
    const std::vector<Case> cases = {
        { "the right louder in every block", { { 0.1f, 0.6f }, { 0.2f, 0.9f } }, 0.2f, 0.9f },
        { "the loudest block of each side is another", { { 0.7f, 0.1f }, { 0.2f, 0.9f }, { 0.3f, 0.4f } }, 0.7f, 0.9f },
        { "only the right", { { 0.0f, 0.5f }, { 0.0f, 0.25f } }, 0.0f, 0.5f },
        { "only the left", { { 0.5f, 0.0f }, { 0.25f, 0.0f } }, 0.5f, 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        NativeStereoMeter meter;
        uint64_t end = 0;
        double sumL = 0.0, sumR = 0.0;
        for (const auto& level : c.blocks)
        {
            // The right side is negative, so its peak comes out right only if it is measured on
            // absolute values.
            const std::vector<float> left (256, level.left), right (256, -level.right);
            end += 256;
            ASSERT_TRUE (meter.publish (left.data(), right.data(), 256, 1, end));
            // The blocks are of equal length, so the mean of their squared levels is the mean over
            // all frames. The left of the second case gives (0.49 + 0.04 + 0.09) / 3, a root of
            // about 0.455.
            sumL += (double) level.left * level.left;
            sumR += (double) level.right * level.right;
        }
        const auto f = meter.read (1, end, 48000);
        EXPECT_EQ (f.frames, 256u * c.blocks.size());
        EXPECT_FLOAT_EQ (f.pkL, c.pkL);
        EXPECT_FLOAT_EQ (f.pkR, c.pkR);
        EXPECT_FLOAT_EQ (f.rmsL, (float) std::sqrt (sumL / (double) c.blocks.size()));
        EXPECT_FLOAT_EQ (f.rmsR, (float) std::sqrt (sumR / (double) c.blocks.size()));
    }
}

// Far more blocks are published than the ring can keep before anything is read, so the oldest must
// give way and the newest must stay.
TEST (StereoMeter, ALateReadingReportsTheNewestFrames)
{
    Feed feed;
    feed.blocks (300, 0.01f);
    feed.blocks (1, 1.0f);
    const auto f = feed.meter.read (1, feed.end, 4800);
    EXPECT_FLOAT_EQ (f.pkL, 1.0f) << "the loud block is not lost behind stale frames";
    EXPECT_EQ (f.endFrame, feed.end);
    // The newest block has age 0 and the 19th age 18 * 256 = 4608; the 20th, at 4864, is past the
    // window.
    EXPECT_EQ (f.frames, 19u * 256u) << "the blocks within 4800 frames";
    // Frames that no longer fit are counted as dropped: the 301 published less what the ring can
    // hold.
    EXPECT_EQ (feed.meter.dropped.load(), 301u - NativeStereoMeter::usable);

    // Popping also starts from the oldest frame still held.
    feed.blocks (600, 0.2f);
    NativeMeterFrame first;
    ASSERT_TRUE (feed.meter.pop (first));
    // 255 of the 600 blocks are left, so the oldest ends 254 blocks before the newest.
    EXPECT_EQ (first.endFrame, feed.end - 254 * 256);
    int held = 1;
    while (feed.meter.pop (first))
        ++held;
    EXPECT_EQ (held, 255);
}

TEST (StereoMeter, ResetEmptiesTheRing)
{
    Feed feed;
    feed.blocks (10, 0.5f);
    feed.meter.reset();
    NativeMeterFrame f;
    EXPECT_FALSE (feed.meter.pop (f));
    feed.blocks (1, 0.5f);
    // The window of 1000 would also reach the blocks aged 256, 512 and 768, giving 1024 frames,
    // had the reset left them in.
    EXPECT_EQ (feed.meter.read (1, feed.end, 1000).frames, 256u);
}

TEST (StereoMeter, WritesOneJsonObject)
{
    // The fields run generation, endFrame, frames, then the levels, while the JSON puts frames
    // before endFrame.
    NativeMeterFrame f { 3, 5000, 1024, 0.5f, 1e-07f, 0.353553f, 0.0f };
    std::ostringstream out;
    // With these settings 1e-07 would print as 0.00 and 0.353553 as 0.35, so the writer has to use
    // its own number format and then restore the caller's.
    out.setf (std::ios::fixed);
    out.precision (2);
    writeNativeStudioMeter (out, f);
    EXPECT_EQ (out.str(),
               "{\"generation\":3,\"frames\":1024,\"endFrame\":5000,\"pkL\":0.5,\"pkR\":1e-07,\"rmsL\":0.353553,\"rmsR\":0}");
    EXPECT_TRUE (out.flags() & std::ios::fixed) << "the caller's stream settings are kept";
}

// One thread publishes while another both pops and reads. Frames may be missed, but those seen
// must be whole and in rising order.
TEST (StereoMeterConcurrency, ReaderOnlySeesWholeFramesInOrder)
{
    // Each frame's fields all derive from its index, so a torn copy shows as a mismatch.
    NativeStereoMeter meter;
    std::atomic<bool> done { false };
    std::vector<uint64_t> popped;
    uint64_t folded = 0;
    // The writer goes on until the reader has both popped and folded while it wrote: on a busy
    // machine the reader's thread may not run at all before a fixed count of frames is written.
    std::atomic<bool> poppedSome { false }, foldedSome { false };
    std::thread reader ([&] {
        NativeMeterFrame f;
        for (int turn = 0;; ++turn)
        {
            // Loaded before the turn's work, so that once it is true one more pop or reading still
            // runs after the last publish. The acquire pairs with the writer's release.
            const bool finished = done.load (std::memory_order_acquire);
            if (turn % 8 == 0)
            {
                // The largest frame and age shut nothing out by the window, so the reading folds
                // whatever it takes. Each block is a multiple of 16 frames long, and so must be
                // their sum.
                const auto r = meter.read (1, std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max());
                EXPECT_EQ (r.frames % 16, 0u);
                folded += r.frames;
                // The flags only tell the writer that it may end and carry no other data, so
                // relaxed order is enough.
                foldedSome.store (folded > 0, std::memory_order_relaxed);
            }
            else if (meter.pop (f))
            {
                // The writer passes its index as the end frame, and the other fields are worked
                // out from it again: index 7 means 64 frames at level 0.07.
                const uint64_t i = f.endFrame;
                EXPECT_EQ (f.frames, 16u + (i % 4) * 16u);
                EXPECT_EQ (f.pkL, (float) (i % 100) / 100.0f);
                EXPECT_EQ (f.generation, 1u);
                popped.push_back (i);
                poppedSome.store (true, std::memory_order_relaxed);
            }
            if (finished)
                break;
        }
    });
    std::vector<float> level (64);
    // At least 200000 blocks, and more until both flags are set.
    for (uint64_t i = 1; i <= 200000 || ! poppedSome.load (std::memory_order_relaxed) || ! foldedSome.load (std::memory_order_relaxed); ++i)
    {
        std::fill (level.begin(), level.end(), (float) (i % 100) / 100.0f);
        meter.publish (level.data(), level.data(), (int) (16 + (i % 4) * 16), 1, i);
    }
    done.store (true, std::memory_order_release);
    // popped and folded are plain variables of the reader's thread, so they may be looked at only
    // after the join.
    reader.join();
    ASSERT_FALSE (popped.empty());
    // Strictly rising, so no frame came out twice or late; gaps are allowed, since frames are also
    // dropped or folded.
    for (size_t k = 1; k < popped.size(); ++k)
        ASSERT_GT (popped[k], popped[k - 1]);
    EXPECT_GT (folded, 0u);
}
} // namespace
