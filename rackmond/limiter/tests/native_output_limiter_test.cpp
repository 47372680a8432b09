// The look-ahead limiter: its delay at each rate, the ceiling it holds, its input hygiene and
// which `master_limit` settings it accepts.
#include "rackmond/limiter/NativeOutputLimiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{
constexpr float defaultCeiling = 0.966050879f; // 10^(-0.3/20)

// Feeds a mono signal through in blocks and returns the processed copy. The last block may be
// shorter: 4800 samples in blocks of 256 end with one of 192. The limiter keeps its state between
// calls, so a second run continues where the first stopped.
std::vector<float> run (NativeOutputLimiter& limiter, std::vector<float> signal, uint32_t block = 256)
{
    for (size_t at = 0; at < signal.size(); at += block)
    {
        const auto n = (uint32_t) std::min<size_t> (block, signal.size() - at);
        limiter.process (signal.data() + at, nullptr, n);
    }
    return signal;
}
} // namespace

// Both impulses are below the ceiling, so the gain stays exactly 1 and the output can be compared
// for equality. At 44.1 kHz, 220.5 frames round up to 221, so the impulses at 0 and 700 come out
// at 221 and 921. Blocks of 100 make the longer delays span several calls, while the 40-frame one
// wraps within a call.
TEST (NativeOutputLimiter, DelaysByTheLookAheadOfEachRate)
{
    struct Case { const char* name; double rate; uint32_t lookAhead; };
    const std::vector<Case> cases {
        { "48 kHz delays 240 frames", 48000.0, 240 },
        { "44.1 kHz delays 221 frames", 44100.0, 221 },
        { "8 kHz delays 40 frames", 8000.0, 40 },
        { "96 kHz delays 480 frames", 96000.0, 480 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        NativeOutputLimiter limiter;
        ASSERT_TRUE (limiter.prepare (c.rate));
        EXPECT_EQ (limiter.lookAhead(), c.lookAhead);

        std::vector<float> in (2000, 0.0f);
        in[0] = 0.5f;
        in[700] = -0.25f;
        const auto out = run (limiter, in, 100);
        for (size_t i = 0; i < out.size(); ++i)
        {
            const float expected = i >= c.lookAhead ? in[i - c.lookAhead] : 0.0f;
            ASSERT_EQ (out[i], expected) << "frame " << i;
        }
    }
}

TEST (NativeOutputLimiter, RefusesRatesOutsideItsRangeAndStaysSilent)
{
    const std::vector<std::pair<const char*, double>> cases {
        { "1 kHz is too low", 1000.0 },
        { "7999 Hz is too low", 7999.0 },
        { "768001 Hz is too high", 768001.0 },
        { "NaN is not a rate", std::numeric_limits<double>::quiet_NaN() },
        { "infinity is not a rate", std::numeric_limits<double>::infinity() },
    };
    for (const auto& [name, rate] : cases)
    {
        SCOPED_TRACE (name);
        NativeOutputLimiter limiter;
        // A valid preparation comes first, so the test also shows that a refused rate silences a
        // limiter that was working.
        ASSERT_TRUE (limiter.prepare (48000.0));
        EXPECT_FALSE (limiter.prepare (rate));
        std::vector<float> left (64, 0.5f), right (64, -0.5f);
        const auto result = limiter.process (left.data(), right.data(), 64);
        // The frame count is still reported when the block is only zeroed.
        EXPECT_EQ (result.frames, 64u);
        EXPECT_EQ (left, std::vector<float> (64, 0.0f));
        EXPECT_EQ (right, std::vector<float> (64, 0.0f));
    }
}

// One second per rate, with a different tone in each channel. Both peak near 1.0, above the
// ceiling of about 0.966, so the limiter has to act throughout.
TEST (NativeOutputLimiter, FullScaleSineStaysUnderTheCeilingAndComesOutLate)
{
    for (const double rate : { 48000.0, 44100.0, 8000.0 })
    {
        SCOPED_TRACE (rate);
        NativeOutputLimiter limiter;
        ASSERT_TRUE (limiter.prepare (rate));
        const uint32_t m = limiter.lookAhead();
        std::vector<float> left ((size_t) rate), right (left.size());
        for (size_t i = 0; i < left.size(); ++i)
        {
            left[i] = (float) std::sin (2.0 * M_PI * 997.0 * (double) i / rate);
            right[i] = (float) std::cos (2.0 * M_PI * 331.0 * (double) i / rate);
        }
        // The inputs are kept, since process overwrites its buffers and the checks below compare
        // each output with the input m frames before it.
        auto outL = left, outR = right;
        float loudest = 0.0f;
        for (size_t at = 0; at < outL.size(); at += 256)
        {
            const auto n = (uint32_t) std::min<size_t> (256, outL.size() - at);
            const auto result = limiter.process (outL.data() + at, outR.data() + at, n);
            EXPECT_LE (result.peakL, defaultCeiling + 1e-6f);
            EXPECT_LE (result.peakR, defaultCeiling + 1e-6f);
            // The window always spans several peaks: at 48 kHz a half wave of 331 Hz lasts about
            // 72 frames against a look-ahead of 240. The gain therefore has no block in which it
            // stays at 1.
            EXPECT_LT (result.minGain, 1.0f);
        }
        for (size_t i = 0; i < outL.size(); ++i)
        {
            ASSERT_LE (std::abs (outL[i]), defaultCeiling + 1e-6f) << i;
            ASSERT_LE (std::abs (outR[i]), defaultCeiling + 1e-6f) << i;
            if (i < m)
            {
                // The first m outputs are the zeros that prepare put in the delay line.
                ASSERT_EQ (outL[i], 0.0f);
                continue;
            }
            // A gain between 0 and 1 on the input m frames earlier: same sign, never louder.
            ASSERT_GE (outL[i] * left[i - m], 0.0f) << i;
            ASSERT_LE (std::abs (outL[i]), std::abs (left[i - m]) + 1e-6f) << i;
            ASSERT_GE (outR[i] * right[i - m], 0.0f) << i;
            loudest = std::max (loudest, std::abs (outL[i]));
        }
        // Without a lower bound, a limiter that muted or greatly over-reduced the signal would
        // pass the checks above.
        EXPECT_GT (loudest, 0.9f);
    }
}

TEST (NativeOutputLimiter, CleansInputSamples)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case { const char* name; float sample; };
    for (const Case& c : { Case { "NaN becomes 0", nan }, Case { "+inf becomes 0", inf }, Case { "-inf becomes 0", -inf } })
    {
        SCOPED_TRACE (c.name);
        NativeOutputLimiter limiter;
        // At 8 kHz the look-ahead is 40 frames, so the sample at index 10 comes out at index 50.
        limiter.prepare (8000.0);
        std::vector<float> in (100, 0.25f);
        in[10] = c.sample;
        const auto out = run (limiter, in);
        EXPECT_EQ (out[40 + 10], 0.0f);
        // The neighbour is unchanged, which shows that the bad sample reached neither the gain nor
        // any other slot of the delay line.
        EXPECT_EQ (out[40 + 11], 0.25f);
        for (float x : out)
            EXPECT_TRUE (std::isfinite (x));
    }

    // 1e9 is taken as 1e6: the gain for the frame before it is ceiling / 1e6, not ceiling / 1e9.
    NativeOutputLimiter limiter;
    limiter.prepare (8000.0);
    std::vector<float> in (100, 0.0f);
    in[9] = 0.5f;
    in[10] = 1.0e9f;
    const auto out = run (limiter, in);
    // The peak enters the window at frame 10 and holds the gain at about 9.66e-7 until it leaves
    // at frame 50. Frame 49 is thus about 4.83e-7; a peak of 1e9 would give 4.83e-10, well outside
    // the tolerance.
    EXPECT_NEAR (out[49], 0.5f * defaultCeiling / 1.0e6f, 1e-10);
    EXPECT_NEAR (out[50], defaultCeiling, 1e-6);
}

TEST (NativeOutputLimiter, MonoUsesTheLeftBufferForBothChannels)
{
    NativeOutputLimiter limiter;
    limiter.prepare (8000.0);
    std::vector<float> in (100, 0.0f);
    // The sample of 2.0 needs a gain of about 0.483, which brings it out at frame 40 exactly at
    // the ceiling, within rounding.
    in[0] = 2.0f;
    in[1] = 0.5f;
    const auto result = limiter.process (in.data(), nullptr, 100);
    EXPECT_EQ (result.frames, 100u);
    EXPECT_NEAR (in[40], defaultCeiling, 1e-6);
    // Exact equality holds because both channels run the same arithmetic on the same input.
    EXPECT_EQ (result.peakL, result.peakR);
    EXPECT_EQ (result.sumSquaresL, result.sumSquaresR);

    // A null left buffer returns the default result, with zero frames.
    EXPECT_EQ (limiter.process (nullptr, nullptr, 100).frames, 0u);
}

TEST (NativeOutputLimiter, AcceptsOnlyValidSettings)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { const char* name; double ceiling, release; int mode; bool accepted; float ceilingAfter, releaseAfter; uint32_t modeAfter; };
    // Each row starts from a new limiter, so a refused row expects the defaults of -0.3 dB, 0.05 s
    // and mode 2. Those rows ask for 0.1 s and mode 1, which would reveal a setting stored despite
    // the refusal.
    const std::vector<Case> cases {
        { "ceiling -70 is refused", -70.0, 0.1, 1, false, -0.3f, 0.05f, 2 },
        { "ceiling +1 is refused", 1.0, 0.1, 1, false, -0.3f, 0.05f, 2 },
        { "NaN ceiling is refused", nan, 0.1, 1, false, -0.3f, 0.05f, 2 },
        { "infinite release is refused", -1.0, inf, 1, false, -0.3f, 0.05f, 2 },
        { "release 5 becomes 1 s and mode 7 becomes 2", -1.0, 5.0, 7, true, -1.0f, 1.0f, 2 },
        { "tiny release becomes 1 ms, mode 1 kept", -60.0, 0.00001, 1, true, -60.0f, 0.001f, 1 },
        { "ceiling 0 is allowed", 0.0, 0.2, 2, true, 0.0f, 0.2f, 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        NativeOutputLimiter limiter;
        EXPECT_EQ (limiter.setSettings (c.ceiling, c.release, c.mode), c.accepted);
        EXPECT_FLOAT_EQ (limiter.ceilingDb(), c.ceilingAfter);
        EXPECT_FLOAT_EQ (limiter.releaseSeconds(), c.releaseAfter);
        EXPECT_EQ (limiter.mode(), c.modeAfter);
    }
}

// The constant 0.9 is under the default ceiling, so the first run leaves the gain at 1 and the
// delay line full of 0.9. At -6 dB the ceiling is about 0.501 and the gain falls to about 0.557 on
// the very next frame, so even the samples queued under the old setting come out limited.
TEST (NativeOutputLimiter, LowerCeilingTakesEffectWithTheNextBlock)
{
    NativeOutputLimiter limiter;
    limiter.prepare (48000.0);
    std::vector<float> in (4800, 0.9f);
    run (limiter, in);
    ASSERT_TRUE (limiter.setSettings (-6.0, 0.05, 1));
    const auto out = run (limiter, in);
    const float c6 = std::pow (10.0f, -6.0f / 20.0f);
    for (float x : out)
        ASSERT_LE (x, c6 + 1e-6f);
    EXPECT_NEAR (out.back(), c6, 1e-4);
}
