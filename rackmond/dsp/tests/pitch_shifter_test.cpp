// Our pitch shifter: its latencies, exact delay at factor 1, independence from call sizes and
// from the factor, and its pitch.
#include "rackmond/dsp/NativePitchShifter.h"
#include "rackmond/dsp/tests/FrequencyScan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace
{
constexpr double g_pi = 3.14159265358979323846;

struct Stereo
{
    std::vector<float> left, right;
};

Stereo noise (std::size_t frames, unsigned seed)
{
    // The fixed seed makes the noise the same on each run, and drawing left and right in turn
    // gives the channels different signals, so swapped channels would not go unnoticed.
    std::mt19937 random (seed);
    std::normal_distribution<float> dist (0.0f, 0.2f);
    Stereo s { std::vector<float> (frames), std::vector<float> (frames) };
    for (std::size_t i = 0; i < frames; ++i)
    {
        s.left[i] = dist (random);
        s.right[i] = dist (random);
    }
    return s;
}

Stereo tone (std::size_t frames, double hz, double rate, double level = 0.3)
{
    Stereo s { std::vector<float> (frames), std::vector<float> (frames) };
    for (std::size_t i = 0; i < frames; ++i)
        s.left[i] = s.right[i] = static_cast<float> (level * std::sin (2 * g_pi * hz * static_cast<double> (i) / rate));
    return s;
}

// Feeds the whole signal through in blocks, relying on the shifter to keep its state between
// calls. The output is only as long as the input, so the last samples, still held back by the
// latency, never appear in it.
Stereo shift (NativePitchShifter& shifter, const Stereo& in, int block)
{
    Stereo out { std::vector<float> (in.left.size()), std::vector<float> (in.left.size()) };
    for (std::size_t pos = 0; pos < in.left.size(); pos += static_cast<std::size_t> (block))
    {
        // The last block is cut short when the length is not a multiple of the block size: 20000
        // samples in blocks of 777 end with one of 575.
        const int n = static_cast<int> (std::min<std::size_t> (static_cast<std::size_t> (block), in.left.size() - pos));
        const float* inputs[2] = { in.left.data() + pos, in.right.data() + pos };
        float* outputs[2] = { out.left.data() + pos, out.right.data() + pos };
        EXPECT_TRUE (shifter.process (inputs, n, outputs, n));
    }
    return out;
}
} // namespace

TEST (PitchShifter, LatenciesFollowBlockAndInterval)
{
    struct Case
    {
        const char* name;
        int block, interval;
        bool split;
        int input, output;
    };
    // The input latency is half the block rounded up and the output latency is the rest, plus one
    // interval when the computation is split. A block of 2823 gives 1412 and 1411 + 353, so the
    // two together are always block plus interval in the split cases.
    const std::vector<Case> cases {
        { "48 kHz standard", 3072, 384, true, 1536, 1920 },
        { "48 kHz quality", 5760, 384, true, 2880, 3264 },
        { "44.1 kHz, odd block", 2823, 353, true, 1412, 1411 + 353 },
        { "96 kHz", 6144, 768, true, 3072, 3840 },
        { "without split computation", 3072, 384, false, 1536, 1536 },
    };
    for (const auto& c : cases)
    {
        NativePitchShifter shifter;
        ASSERT_TRUE (shifter.configure (2, c.block, c.interval, c.split)) << c.name;
        EXPECT_EQ (shifter.inputLatency(), c.input) << c.name;
        EXPECT_EQ (shifter.outputLatency(), c.output) << c.name;
        EXPECT_EQ (shifter.blockSamples(), c.block) << c.name;
        EXPECT_EQ (shifter.intervalSamples(), c.interval) << c.name;
    }
}

TEST (PitchShifter, ConfigureRefusesImpossibleShapes)
{
    struct Case
    {
        const char* name;
        int channels, block, interval;
    };
    // The last case is just past the limit: twice 1537 is 3074, more than the block of 3072.
    const std::vector<Case> cases {
        { "no channels", 0, 3072, 384 },
        { "nine channels", 9, 3072, 384 },
        { "tiny block", 2, 8, 2 },
        { "interval 0", 2, 3072, 0 },
        { "interval above half the block", 2, 3072, 1537 },
    };
    for (const auto& c : cases)
    {
        NativePitchShifter shifter;
        EXPECT_FALSE (shifter.configure (c.channels, c.block, c.interval, true)) << c.name;
        // A shifter whose configure was refused must also refuse to process. Two frames for each
        // of two channels fit the four floats exactly.
        float buffer[4] {};
        float* outputs[2] = { buffer, buffer + 2 };
        const float* inputs[2] = { buffer, buffer };
        EXPECT_FALSE (shifter.process (inputs, 2, outputs, 2)) << c.name;
    }
}

TEST (PitchShifter, FactorOneIsTheInputDelayedByBothLatencies)
{
    struct Case
    {
        const char* name;
        int block, interval;
        bool split;
        bool formantCompensation;
    };
    const std::vector<Case> cases {
        { "48 kHz standard", 3072, 384, true, false },
        { "with formant compensation on", 3072, 384, true, true },
        { "44.1 kHz, interval not dividing the block", 2822, 353, true, true },
        { "quality block", 5760, 384, true, false },
        { "without split computation", 3072, 384, false, false },
    };
    for (const auto& c : cases)
    {
        NativePitchShifter shifter;
        ASSERT_TRUE (shifter.configure (2, c.block, c.interval, c.split));
        shifter.setTransposeFactor (1.0);
        shifter.setFormantFactor (1.0, c.formantCompensation);
        // Noise has energy across the spectrum, so an error in any frequency range or a delay
        // wrong by one sample shows up in the residual.
        const auto in = noise (48000, 7);
        const auto out = shift (shifter, in, 480);
        // For the standard shape this is 1536 + 1920 = 3456 samples.
        const std::size_t delay = static_cast<std::size_t> (shifter.inputLatency() + shifter.outputLatency());
        double signal = 0, residual = 0, early = 0;
        // Before the first delayed sample arrives the output has to be practically silent. This
        // sum would catch output that leaks out too early.
        for (std::size_t i = 0; i < delay; ++i)
            early += out.left[i] * out.left[i];
        for (std::size_t i = delay; i < in.left.size(); ++i)
        {
            for (int ch = 0; ch < 2; ++ch)
            {
                const float x = (ch == 0 ? in.left : in.right)[i - delay];
                const float y = (ch == 0 ? out.left : out.right)[i];
                signal += x * x;
                residual += (x - y) * (x - y);
            }
        }
        // Both sums are energies, so -60 dB means that the error carries less than a millionth of
        // the signal's energy.
        EXPECT_LT (10 * std::log10 (residual / signal), -60.0) << c.name;
        EXPECT_LT (early, 1e-12) << c.name;
    }
}

TEST (PitchShifter, OutputDoesNotDependOnCallSizes)
{
    const auto in = noise (20000, 9);
    const auto toneIn = tone (20000, 233, 48000);
    Stereo mixed = in;
    for (std::size_t i = 0; i < mixed.left.size(); ++i)
        mixed.left[i] += toneIn.left[i];
    std::vector<Stereo> outputs;
    // The sizes lie below, above and out of step with the interval of 384, so the shifter's
    // internal steps begin at different points within a call.
    for (int block : { 1, 32, 512, 2048, 777 })
    {
        NativePitchShifter shifter;
        ASSERT_TRUE (shifter.configure (2, 3072, 384, true));
        shifter.setTransposeFactor (1.3);
        shifter.setFormantFactor (1.1, true);
        shifter.setFormantBase (233.0 / 48000);
        outputs.push_back (shift (shifter, mixed, block));
    }
    for (std::size_t k = 1; k < outputs.size(); ++k)
    {
        // The samples are compared for exact equality with the run of one frame per call, so even
        // a rounding difference between block sizes fails.
        EXPECT_EQ (outputs[k].left, outputs[0].left) << k;
        EXPECT_EQ (outputs[k].right, outputs[0].right) << k;
    }
    // reset brings the same stream back.
    NativePitchShifter shifter;
    ASSERT_TRUE (shifter.configure (2, 3072, 384, true));
    shifter.setTransposeFactor (1.3);
    shifter.setFormantFactor (1.1, true);
    shifter.setFormantBase (233.0 / 48000);
    // This feeds other material first, so that there is old state for reset to clear.
    shift (shifter, in, 100);
    shifter.reset();
    // The factors are not set again after reset, so matching the first stream also shows that
    // reset keeps the settings and drops only the signal.
    EXPECT_EQ (shift (shifter, mixed, 512).left, outputs[0].left);
}

TEST (PitchShifter, DelayDoesNotDependOnTheFactor)
{
    // A Hann-shaped tone burst comes out centred at the same place whatever the factor.
    const double rate = 48000;
    std::vector<double> centres;
    // The unshifted run has to come first, because the other centres are compared with it.
    for (double semitones : { 0.0, -7.0, 1.0, 5.0, 12.0 })
    {
        NativePitchShifter shifter;
        ASSERT_TRUE (shifter.configure (2, 3072, 384, true));
        shifter.setTransposeFactor (std::pow (2.0, semitones / 12));
        Stereo in { std::vector<float> (24000), std::vector<float> (24000) };
        for (int i = 0; i < 4800; ++i)
        {
            // The window starts and ends at zero and is symmetric about its middle, so the burst
            // has no clicks and its energy is centred on sample 5000 + 2400.
            const double w = 0.5 - 0.5 * std::cos (2 * g_pi * i / 4800);
            in.left[static_cast<std::size_t> (5000 + i)] = in.right[static_cast<std::size_t> (5000 + i)]
                = static_cast<float> (0.5 * w * std::sin (2 * g_pi * 500 * i / rate));
        }
        const auto out = shift (shifter, in, 256);
        // The position is the average sample index weighted by energy, which does not depend on
        // the level or pitch of the burst.
        double weight = 0, moment = 0;
        for (std::size_t i = 0; i < out.left.size(); ++i)
        {
            const double e = out.left[i] * out.left[i];
            weight += e;
            moment += e * static_cast<double> (i);
        }
        centres.push_back (moment / weight);
    }
    // The burst's middle plus both latencies, 1536 + 1920 = 3456, puts the centre at 10856.
    EXPECT_NEAR (centres[0], 5000 + 2400 + 3456, 1.0);
    for (double c : centres)
        EXPECT_NEAR (c, centres[0], 48.0); // within one millisecond
}

TEST (PitchShifter, MovesTheFrequencyByTheFactor)
{
    struct Case
    {
        const char* name;
        double hz, semitones;
        bool compensation;
    };
    const std::vector<Case> cases {
        { "up a semitone", 440, 1, false },
        { "down a semitone", 440, -1, false },
        { "up 0.3 semitone with formants kept", 220, 0.3, true },
        { "up an octave", 300, 12, false },
        { "down an octave with formants kept", 600, -12, true },
    };
    for (const auto& c : cases)
    {
        NativePitchShifter shifter;
        ASSERT_TRUE (shifter.configure (2, 3072, 384, true));
        shifter.setTransposeFactor (std::pow (2.0, c.semitones / 12));
        shifter.setFormantFactor (1.0, c.compensation);
        // The base is given in cycles per sample, so the input tone's frequency is divided by the
        // sample rate.
        shifter.setFormantBase (c.hz / 48000);
        const auto out = shift (shifter, tone (48000, c.hz, 48000), 512);
        // Twelve semitones double or halve the frequency: 300 Hz up an octave is expected at 600,
        // and so is 600 Hz down an octave at 300.
        const double expected = c.hz * std::pow (2.0, c.semitones / 12);
        const double found = strongestFrequencyNear (out.left, 12000, 24000, 48000, expected, { 1.0, 0.05, 0.002 }, 25);
        // The error is measured in cents, 1200 to the octave, so the limit is equally strict at
        // each pitch. For 440 Hz up a semitone, 2 cents are about 0.5 Hz around 466.2.
        EXPECT_NEAR (1200 * std::log2 (found / expected), 0.0, 2.0) << c.name;
    }
}

TEST (PitchShifter, RefusesUnequalOrNegativeCounts)
{
    NativePitchShifter shifter;
    ASSERT_TRUE (shifter.configure (2, 3072, 384, true));
    // The outputs start at 9, a value the shifter would not write here, so samples it leaves alone
    // can be told from those it clears.
    std::vector<float> in (64, 0.5f), left (64, 9.0f), right (64, 9.0f);
    const float* inputs[2] = { in.data(), in.data() };
    float* outputs[2] = { left.data(), right.data() };
    // A refused call still fills the 32 output frames with silence, so a caller that ignores the
    // result does not play stale samples.
    EXPECT_FALSE (shifter.process (inputs, 64, outputs, 32));
    EXPECT_EQ (left[0], 0.0f);
    EXPECT_EQ (left[31], 0.0f);
    EXPECT_EQ (left[32], 9.0f) << "nothing beyond the output count is written";
    // The counts are equal here, so it is the negative value alone that gets refused. Zero frames
    // is a valid call that does nothing.
    EXPECT_FALSE (shifter.process (inputs, -1, outputs, -1));
    EXPECT_TRUE (shifter.process (inputs, 0, outputs, 0));
}
