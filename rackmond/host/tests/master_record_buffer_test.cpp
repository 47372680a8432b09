// The master recording's buffer: what the device thread queues reaches the writer sample for
// sample and in order, also across the ring's end while its thread drains it; a block that does
// not fit is dropped whole and the ones after it still go in; what is left is written when the
// buffer goes.
#include "rackmond/host/master/MasterRecordBuffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace
{
/** Keeps every float it is given, per channel. */
class CapturingWriter final : public juce::AudioFormatWriter
{
public:
    CapturingWriter (std::vector<float>& leftOut, std::vector<float>& rightOut)
        : juce::AudioFormatWriter (nullptr, "capture", 48000.0, 2, 32), left (leftOut), right (rightOut)
    {
        usesFloatingPointData = true;
    }
    bool write (const int** samples, int count) override
    {
        const auto* l = reinterpret_cast<const float*> (samples[0]);
        const auto* r = reinterpret_cast<const float*> (samples[1]);
        left.insert (left.end(), l, l + count);
        right.insert (right.end(), r, r + count);
        return true;
    }

private:
    std::vector<float>& left;
    std::vector<float>& right;
};

/** Pushes `frames` frames of a ramp that goes on from `next` (left n, right -n). */
bool pushRamp (MasterRecordBuffer& buffer, int frames, int& next)
{
    std::vector<float> l ((size_t) frames), r ((size_t) frames);
    for (int i = 0; i < frames; ++i)
    {
        l[(size_t) i] = (float) (next + i);
        r[(size_t) i] = -(float) (next + i);
    }
    const float* channels[2] = { l.data(), r.data() };
    const bool taken = buffer.write (channels, frames);
    if (taken)
        next += frames;
    return taken;
}

TEST (MasterRecordBuffer, QueuedFramesReachTheWriterInOrderAndABlockThatDoesNotFitIsDroppedWhole)
{
    struct Case
    {
        const char* name;
        bool draining; // the recorder's thread runs
        std::vector<int> blocks;
        std::vector<bool> taken;
    };
    const std::vector<Case> cases {
        { "nothing drained: a block beyond the room is refused, a small one after it goes in", false,
          { 4000, 200, 90 }, { true, false, true } },
        // A drain held up by a busy machine may leave a block no room: that block is dropped whole
        // and the ramp goes on after it, so what was taken still comes out in order.
        { "drained while blocks come in: far more than the ring holds, across its end", true,
          std::vector<int> (60, 256), {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<float> left, right;
        juce::TimeSliceThread thread ("test-rec-io");
        if (c.draining)
            thread.startThread();
        int next = 0;
        {
            MasterRecordBuffer buffer (new CapturingWriter (left, right), thread, 4096);
            for (size_t b = 0; b < c.blocks.size(); ++b)
            {
                const bool taken = pushRamp (buffer, c.blocks[b], next);
                if (! c.taken.empty())
                {
                    EXPECT_EQ (taken, c.taken[b]) << "block " << b;
                }
                if (c.draining)
                    std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }
        }
        thread.stopThread (2000);
        if (c.draining)
        {
            EXPECT_GT (next, 2 * 4096) << "the ring was not drained while blocks came in";
        }
        ASSERT_EQ (left.size(), (size_t) next);
        ASSERT_EQ (right.size(), (size_t) next);
        for (int i = 0; i < next; ++i)
        {
            ASSERT_EQ (left[(size_t) i], (float) i) << "frame " << i;
            ASSERT_EQ (right[(size_t) i], -(float) i) << "frame " << i;
        }
    }
}
} // namespace
