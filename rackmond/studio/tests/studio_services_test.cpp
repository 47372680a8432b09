// The Studio services the engine host relies on: the device timing seqlock and the driver's
// hand-off.
#include "rackmond/studio/NativeDeviceTiming.h"
#include "rackmond/studio/NativeStudioDriverSession.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
// A read counts as valid once a write has followed the newest beginStart with the token that call
// returned. Values from an earlier start are therefore refused, even though they were complete
// when written.
TEST (DeviceTiming, ReadsBelongToTheCurrentStart)
{
    NativeDeviceTiming timing;
    EXPECT_FALSE (timing.read().valid) << "nothing published yet";
    const auto start = timing.beginStart();
    timing.write (48000.0, 256, 32, 64, 3, start);
    auto copy = timing.read();
    EXPECT_TRUE (copy.valid);
    EXPECT_EQ (copy.sampleRate, 48000.0);
    EXPECT_EQ (copy.block, 256);
    EXPECT_EQ (copy.inputLatency, 32);
    EXPECT_EQ (copy.outputLatency, 64);
    EXPECT_EQ (copy.deviceGeneration, 3u);
    (void) timing.beginStart();
    EXPECT_FALSE (timing.read().valid) << "a newer start has not published yet";

    // A reader never sees a torn record while the writer publishes.
    std::atomic<bool> run { true };
    // Each field comes from the one counter i, so i = 3 publishes 3000.0, 3, 3, 3 and 3. A copy
    // mixing two publications breaks that relation.
    std::thread writer ([&] {
        for (int i = 1; run; ++i)
        {
            const auto g = timing.beginStart();
            timing.write (1000.0 * i, i, i, i, (uint64_t) i, g);
        }
    });
    for (int i = 0; i < 20000; ++i)
    {
        const auto c = timing.read();
        // A read that falls between beginStart and write is invalid and carries nothing to
        // compare.
        if (c.valid)
        {
            EXPECT_EQ (c.sampleRate, 1000.0 * c.block);
            EXPECT_EQ ((int64_t) c.deviceGeneration, c.block);
        }
    }
    // The writer loops until it sees run cleared, so this has to come before the join.
    run = false;
    writer.join();
}

TEST (StudioDriver, HandsTheBlockToTheHostUnlessTheOutputIsOwned)
{
    NativeStudioDriver driver;
    float left[8], right[8];
    std::fill (std::begin (left), std::end (left), 1.0f);
    std::fill (std::begin (right), std::end (right), 1.0f);
    float* outputs[2] = { left, right };
    EXPECT_EQ (driver.process (nullptr, 0, 0, outputs, 2, 8, 48000.0, 1, 0, nullptr), 0);
    EXPECT_EQ (left[0], 1.0f) << "untouched: the host renders";
    driver.outputOwned = true;
    // An owned output is cleared to silence instead of keeping the ones it held, and the result
    // changes from 0 to 2.
    EXPECT_EQ (driver.process (nullptr, 0, 0, outputs, 2, 8, 48000.0, 1, 0, nullptr), 2);
    EXPECT_EQ (left[7], 0.0f);
    EXPECT_EQ (right[0], 0.0f);

    NativeStudioDriver::Session session;
    EXPECT_TRUE (session.latchFailure (NativeStudioFailure::frameDiscontinuity));
    EXPECT_FALSE (session.latchFailure (NativeStudioFailure::engineFailed)) << "the first failure wins";
    // The refused second latch leaves the stored code of frameDiscontinuity, 2, in place.
    EXPECT_EQ (session.failure.load(), 2);
}
} // namespace
