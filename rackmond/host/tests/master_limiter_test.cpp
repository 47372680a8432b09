// The master limiter's statistics and what each reader resets.
#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/host/master/MasterLimiter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST (MasterLimiter, StatisticsReadAndReset)
{
    MasterLimiter limiter;
    ASSERT_TRUE (limiter.prepare (48000.0));

    // At rest the peak is 0 and "gr", a gain factor, is 1: no reduction.
    EXPECT_EQ (limiter.statsJson(), "{\"outPeak\":0.0000,\"gr\":1.0000}");
    EXPECT_EQ (limiter.metersJson(), "{\"pkL\":0.0000,\"pkR\":0.0000,\"rmsL\":0.0000,\"rmsR\":0.0000}");

    // 480 frames of 0.25 / 0.5: the first 240 come out as silence.
    std::vector<float> left (480, 0.25f), right (480, 0.5f);
    // The limiter delays by 240 frames, 5 ms at 48 kHz, so only half the block carries signal. The
    // RMS is therefore 0.25 × √(240/480) = 0.1768 on the left and 0.3536 on the right, while the
    // peaks are unaffected.
    limiter.process (left.data(), right.data(), 480);
    EXPECT_EQ (limiter.metersJson(), "{\"pkL\":0.2500,\"pkR\":0.5000,\"rmsL\":0.1768,\"rmsR\":0.3536}");
    EXPECT_EQ (limiter.metersJson(), "{\"pkL\":0.0000,\"pkR\":0.0000,\"rmsL\":0.0000,\"rmsR\":0.0000}");
    // The meters reader left the stats alone.
    EXPECT_EQ (limiter.statsJson(), "{\"outPeak\":0.5000,\"gr\":1.0000}");
    EXPECT_EQ (limiter.statsJson(), "{\"outPeak\":0.0000,\"gr\":1.0000}");

    // A loud block reduces the gain; read twice, "gr" is back to 1 the second time.
    std::vector<float> loud (1024, 2.0f);
    // The right channel may be null; the left is then processed alone.
    limiter.process (loud.data(), nullptr, 1024);
    const auto loudStats = limiter.statsJson();
    // The peak is held at 0.9661, about -0.3 dB, and the lowest gain is that divided by the input:
    // 0.9661 / 2 = 0.4830.
    EXPECT_EQ (loudStats, "{\"outPeak\":0.9661,\"gr\":0.4830}");
    EXPECT_EQ (limiter.statsJson(), "{\"outPeak\":0.0000,\"gr\":1.0000}");
    // Two stats reads have passed since the loud block, and the meters must still hold its levels.
    EXPECT_NE (limiter.metersJson(), "{\"pkL\":0.0000,\"pkR\":0.0000,\"rmsL\":0.0000,\"rmsR\":0.0000}");
}

TEST (MasterLimiter, ReadersRaceTheAudioThreadWithoutLosingState)
{
    MasterLimiter limiter;
    limiter.prepare (48000.0);
    std::atomic<bool> done { false };
    std::thread audio ([&] {
        const NativeAudioThreadScope audioThread;
        std::vector<float> left (256), right (256);
        for (int block = 0; block < 2000; ++block)
        {
            // Refilled for each block because process writes its output over the input.
            std::fill (left.begin(), left.end(), 0.5f);
            std::fill (right.begin(), right.end(), 0.5f);
            limiter.process (left.data(), right.data(), 256);
            if (block == 1000)
                limiter.setSettings (-3.0, 0.1, 1);
        }
        done = true;
    });
    std::thread reader ([&] {
        // The values are ignored: this thread only keeps both resetting reads running against
        // process.
        while (! done)
        {
            limiter.statsJson();
            limiter.metersJson();
        }
    });
    audio.join();
    reader.join();
    // Read after both joins; the ceiling set halfway through must have survived the concurrent
    // resets.
    EXPECT_FLOAT_EQ (limiter.outputLimiter().ceilingDb(), -3.0f);
}
