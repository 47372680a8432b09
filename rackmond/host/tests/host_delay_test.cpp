/*
 * Sends impulses through the delay stage and looks for their echoes at exact sample positions,
 * which shows the delay length, the stored settings and the feedback path together. The stage
 * replaces its input with the echo alone. It needs prepare to create its lines, and before that or
 * after release it leaves the buffer as it was. The last case feeds in NaN and huge values and
 * lets the line run on with silence.
 */
#include "rackmond/host/stages/HostDelay.h"
#include "rackmond/host/tests/StageSignals.h"

#include <gtest/gtest.h>

#include <vector>

using namespace stage_signals;

namespace
{
constexpr double rate = 48000.0;

// Index of the largest magnitude on a channel.
int peakIndex (const juce::AudioBuffer<float>& buffer, int channel)
{
    int best = 0;
    // The strict comparison keeps the first of equal peaks, and a silent channel gives 0.
    for (int i = 1; i < buffer.getNumSamples(); ++i)
        if (std::abs (buffer.getSample (channel, i)) > std::abs (buffer.getSample (channel, best)))
            best = i;
    return best;
}
} // namespace

TEST (HostDelay, EchoPositionAndClamps)
{
    struct Case
    {
        const char* name;
        double time, feedback, tone;
        float storedTime, storedFeedback, storedTone;
        int delaySamples;
    };
    // The expected length is the held time times the rate: 0.28 x 48000 = 13440. Time is held to
    // 0.01 to 2 s; feedback shows a lower bound of 0 and an upper one of 0.95, tone a lower one of
    // 200.
    const std::vector<Case> cases {
        { "10 ms is 480 samples", 0.01, 0.35, 4000, 0.01f, 0.35f, 4000, 480 },
        { "the default 0.28 s", 0.28, 0.35, 4000, 0.28f, 0.35f, 4000, 13440 },
        { "5 s is held to 2 s, the last sample of the line", 5, 0.35, 4000, 2.0f, 0.35f, 4000, 96000 },
        { "1 ms is raised to 10 ms", 0.001, 0.35, 4000, 0.01f, 0.35f, 4000, 480 },
        { "feedback and tone are held", 0.01, 2, 10, 0.01f, 0.95f, 200, 480 },
        { "NaN lands on the lower bounds", std::nan (""), std::nan (""), std::nan (""), 0.01f, 0.0f, 200, 480 },
    };
    for (const auto& c : cases)
    {
        HostDelay delay;
        delay.prepare (rate);
        // Two seconds are 96000 samples; the one extra slot lets the longest delay be read without
        // meeting the sample being written.
        ASSERT_EQ (delay.lineLength(), 96001) << c.name;
        delay.setParameters (c.time, c.feedback, c.tone);
        EXPECT_EQ (delay.time(), c.storedTime) << c.name;
        EXPECT_EQ (delay.feedback(), c.storedFeedback) << c.name;
        EXPECT_EQ (delay.tone(), c.storedTone) << c.name;

        // 100 samples past the echo end the buffer before the second repeat: with a delay of 480
        // it stops at 580, and the repeat would come at 960.
        juce::AudioBuffer<float> buffer (2, c.delaySamples + 100);
        buffer.clear();
        buffer.setSample (0, 0, 1.0f);
        buffer.setSample (1, 0, -0.5f);
        delay.process (buffer);
        EXPECT_EQ (delay.delaySamples(), c.delaySamples) << c.name;
        EXPECT_EQ (buffer.getSample (0, 0), 0.0f) << c.name << ": no dry signal";
        EXPECT_EQ (peakIndex (buffer, 0), c.delaySamples) << c.name;
        // The first echo is exact even with feedback at 0.95 and tone at 200, so neither of them
        // may touch it; they act only on what goes round again.
        EXPECT_EQ (buffer.getSample (0, c.delaySamples), 1.0f) << c.name;
        EXPECT_EQ (buffer.getSample (1, c.delaySamples), -0.5f) << c.name;
    }
}

// Each side repeats its own echo through its own filter: an impulse on one side leaves the other
// silent through every repeat.
TEST (HostDelay, FeedbackRepeatsTheEchoSofter)
{
    for (const int side : { 0, 1 })
    {
        SCOPED_TRACE (side == 0 ? "left" : "right");
        HostDelay delay;
        delay.prepare (rate);
        delay.setParameters (0.01, 0.5, 20000);
        juce::AudioBuffer<float> buffer (2, 2000);
        buffer.clear();
        buffer.setSample (side, 0, 1.0f);
        delay.process (buffer);
        EXPECT_EQ (buffer.getSample (side, 480), 1.0f);
        // The second echo falls at 960. The window from 900 to 1099 holds it and the start of its
        // filtered tail, and ends before the third at 1440.
        const float second = buffer.getMagnitude (side, 900, 200);
        EXPECT_GT (second, 0.1f);
        EXPECT_LT (second, 0.5f) << "feedback 0.5 through the low-pass";
        EXPECT_EQ (buffer.getMagnitude (1 - side, 0, buffer.getNumSamples()), 0.0f) << "the other side";
    }
}

TEST (HostDelay, MonoBlockFeedsBothLines)
{
    HostDelay delay;
    delay.prepare (rate);
    // With no feedback, the one echo is all that can come out.
    delay.setParameters (0.01, 0.0, 4000);
    juce::AudioBuffer<float> mono (1, 600);
    mono.clear();
    mono.setSample (0, 0, 0.75f);
    delay.process (mono);
    EXPECT_EQ (mono.getSample (0, 480), 0.75f);
}

TEST (HostDelay, DoesNothingBeforeItsLinesExist)
{
    HostDelay delay;
    juce::AudioBuffer<float> buffer (2, 256);
    fillNoise (buffer, 1);
    juce::AudioBuffer<float> input (buffer);
    // Without lines the input has to stay as it is rather than turn silent, even though a running
    // delay gives no dry signal. The buffer is unchanged after this call, so the same copy serves
    // for the check after release.
    delay.process (buffer);
    EXPECT_TRUE (identical (buffer, input));
    delay.prepare (rate);
    delay.release();
    delay.process (buffer);
    EXPECT_TRUE (identical (buffer, input));
}

TEST (HostDelay, NonFiniteInputNeverCirculates)
{
    HostDelay delay;
    delay.prepare (rate);
    delay.setParameters (0.01, 0.95, 20000);
    // The block is as long as the delay, so what is written in one block comes out in the next:
    // the NaN at sample 5 would return at index 5.
    juce::AudioBuffer<float> buffer (2, 480);
    fillNoise (buffer, 2);
    buffer.setSample (0, 5, std::numeric_limits<float>::quiet_NaN());
    // Two of the largest floats in a row are finite by themselves, but sums made from them in the
    // filter or the feedback can overflow.
    buffer.setSample (1, 9, std::numeric_limits<float>::max());
    buffer.setSample (1, 10, std::numeric_limits<float>::max());
    delay.process (buffer);
    // Each silent block is one more trip round the loop. At 0.95 feedback the signal fades slowly,
    // so a bad value left in the line or the filter would still be going round.
    for (int block = 0; block < 20; ++block)
    {
        buffer.clear();
        delay.process (buffer);
        ASSERT_TRUE (allFinite (buffer)) << "block " << block;
    }
}
