// The compressor's meter ring between the audio thread and a telemetry reader (run under
// ThreadSanitizer too): every frame read is whole, in order, and none is read twice.
#include "rackmond/dsp/NativeCompressor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

TEST (MeterRingConcurrency, ReaderSeesWholeFramesInOrder)
{
    auto comp = std::make_unique<NativeCompressor>();
    ASSERT_TRUE (comp->prepare (8000, {}, true)); // 400-sample frames: many per block
    std::atomic<bool> done { false };
    std::vector<std::uint64_t> ends;
    std::thread reader ([&] {
        NativeCompressorMeterFrame frame;
        for (;;)
        {
            const bool finished = done.load (std::memory_order_acquire);
            if (comp->popMeterFrame (frame))
            {
                EXPECT_EQ (frame.frames, 400u);
                EXPECT_EQ (frame.deviceId, 5u);
                ends.push_back (frame.endFrame);
            }
            else if (finished)
            {
                break;
            }
        }
    });
    std::vector<float> in (2000, 0.1f);
    std::uint64_t clock = 0;
    for (int block = 0; block < 4000; ++block)
    {
        clock += 2000;
        comp->process (in.data(), nullptr, 2000, nullptr, nullptr, true, 5, 1, clock);
    }
    done.store (true, std::memory_order_release);
    reader.join();
    ASSERT_FALSE (ends.empty());
    for (std::size_t i = 0; i < ends.size(); ++i)
    {
        EXPECT_EQ (ends[i] % 400, 0u);
        if (i > 0)
        {
            ASSERT_GT (ends[i], ends[i - 1]);
        }
    }
}
