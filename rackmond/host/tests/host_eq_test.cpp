/*
 * Measures the four-band equalizer by the gain of sines, by its coefficients and by comparison
 * with a scalar filter written out in the last test. A call to setBand only stores a setting;
 * process turns it into coefficients once the stage is enabled, which is why several tests process
 * a block before they read coefficients. Others cover settings that overflow, non-finite input,
 * and buffers with one or three channels.
 */
#include "rackmond/host/stages/HostEq.h"
#include "rackmond/host/tests/StageSignals.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace stage_signals;

namespace
{
constexpr double rate = 48000.0;

void prepareEnabled (HostEq& eq)
{
    eq.prepare (rate);
    eq.setEnabled (true);
}

// Steady-state gain in dB of a sine at `frequency` through the EQ.
double gainAt (HostEq& eq, double frequency)
{
    juce::AudioBuffer<float> buffer (2, 9600);
    fillSine (buffer, frequency, rate, 0.25f);
    eq.process (buffer);
    // A sine of amplitude 0.25 has an RMS of 0.25 / sqrt 2, about -15.05 dB. Taking that off the
    // measured level leaves the gain alone, so an unchanged sine gives 0.
    return rmsDb (buffer, 0, 4800) - 20.0 * std::log10 (0.25 / std::sqrt (2.0));
}
} // namespace

TEST (HostEq, ResponseOfOneBand)
{
    struct Case
    {
        const char* name;
        double bandFrequency, bandGain, probe, expectedDb, tolerance;
    };
    // The two limit cases probe at the limit itself: a band set to 10 Hz can give its full 12 dB
    // at 20 Hz only if its centre was moved there. The upper limit is 0.49 x 48000 = 23520 Hz.
    const std::vector<Case> cases {
        { "boost is its gain at the centre", 1000, 6, 1000, 6.0, 0.05 },
        { "cut is its gain at the centre", 1000, -12, 1000, -12.0, 0.05 },
        { "a boost leaves a far frequency nearly alone", 1000, 6, 50, 0.0, 0.1 },
        { "a band at 10 Hz works as one at 20 Hz", 10, 12, 20, 12.0, 0.1 },
        { "a band above 0.49 x rate works at 0.49 x rate", 30000, 12, 0.49 * rate, 12.0, 0.2 },
    };
    for (const auto& c : cases)
    {
        HostEq eq;
        prepareEnabled (eq);
        ASSERT_TRUE (eq.setBand (0, c.bandFrequency, c.bandGain));
        EXPECT_NEAR (gainAt (eq, c.probe), c.expectedDb, c.tolerance) << c.name;
    }
}

TEST (HostEq, CoefficientsFollowTheFrequencyLimits)
{
    struct Case
    {
        const char* name;
        double given, computedAt;
    };
    const std::vector<Case> cases {
        { "below 20 Hz is computed at 20 Hz", 10, 20 },
        { "above 0.49 x rate is computed there", 40000, 0.49 * rate },
        { "inside the range is kept", 5000, 5000 },
    };
    for (const auto& c : cases)
    {
        HostEq eq;
        prepareEnabled (eq);
        eq.setBand (2, c.given, 4);
        juce::AudioBuffer<float> buffer (2, 16);
        // Coefficients are computed during process, so a block must run before they can be read;
        // its content plays no part.
        eq.process (buffer);
        const auto got = eq.coefficients (2);
        // The same static function is called with the limited frequency, so the results must be
        // equal to the last bit and need no tolerance.
        const auto want = HostEq::peakingBand (c.computedAt, 4, rate);
        EXPECT_EQ (got.b0, want.b0) << c.name;
        EXPECT_EQ (got.a1, want.a1) << c.name;
        EXPECT_EQ (got.a2, want.a2) << c.name;
        EXPECT_EQ (eq.bandFrequency (2), (float) c.given) << c.name << ": the setting is kept as given";
    }
}

TEST (HostEq, ZeroGainBandsAreTheIdentity)
{
    HostEq eq;
        prepareEnabled (eq);
    eq.setBand (0, 80, 0);
    eq.setBand (1, 900, 0);
    eq.setBand (2, 4000, 0);
    eq.setBand (3, 15000, 0);
    // At 0 dB a peaking band has the same numerator and denominator. Then y equals the input, the
    // two products in the state update cancel, and the state stays at zero, so four such bands in
    // a row alter nothing.
    EXPECT_TRUE (leavesNoiseUnchanged (eq, 4096, 7));
}

TEST (HostEq, WhenItChangesTheAudio)
{
    struct Case
    {
        const char* name;
        bool enabled, bypassed;
        int band;
        bool changes;
    };
    const std::vector<Case> cases {
        { "enabled with a boost changes the audio", true, false, 1, true },
        { "disabled passes the audio", false, false, 1, false },
        { "bypassed passes the audio", true, true, 1, false },
        { "band 4 is ignored", true, false, 4, false },
        { "a negative band is ignored", true, false, -1, false },
    };
    for (const auto& c : cases)
    {
        HostEq eq;
        eq.prepare (rate);
        eq.setEnabled (c.enabled);
        eq.setBypass (c.bypassed);
        // The return value depends on the band index alone: 0 to 3 are accepted even while the
        // stage is disabled or bypassed.
        EXPECT_EQ (eq.setBand (c.band, 1000, 9), c.band >= 0 && c.band <= 3) << c.name;
        EXPECT_EQ (! leavesNoiseUnchanged (eq, 2048, 3), c.changes) << c.name;
    }
}

TEST (HostEq, PendingBandWaitsWhileDisabled)
{
    HostEq eq;
    eq.prepare (rate);
    eq.setBand (0, 1000, 6);
    juce::AudioBuffer<float> buffer (2, 256);
    eq.process (buffer); // disabled: the band is not computed yet
    // A b0 of 1 is the value of a band that passes its input through; the stored 6 dB must not
    // show yet.
    EXPECT_EQ (eq.coefficients (0).b0, 1.0f);
    eq.setEnabled (true);
    // The setting made while disabled is not lost: the first enabled block picks it up without
    // another setBand.
    EXPECT_NEAR (gainAt (eq, 1000), 6.0, 0.05);
}

TEST (HostEq, OverflowNeverSticks)
{
    // Gains are kept as given; extreme ones must not leave inf/NaN in coefficients or state.
    struct Case
    {
        const char* name;
        double gainDb;
    };
    // The three gains fail at different points. 1.0e6 dB is too large for the coefficients, while
    // 1500 dB is a factor of 10^75 at the centre, so the filter itself leaves the float range of
    // about 3.4e38.
    const std::vector<Case> cases {
        { "a gain whose coefficients are infinite keeps the last good ones", 1.0e6 },
        { "a gain that overflows the filter state", 1500.0 },
        { "a NaN gain", std::nan ("") },
    };
    for (const auto& c : cases)
    {
        HostEq eq;
        prepareEnabled (eq);
        // A working 6 dB band comes first, so that there are good coefficients to fall back on.
        eq.setBand (0, 1000, 6);
        EXPECT_NEAR (gainAt (eq, 1000), 6.0, 0.05) << c.name;
        const auto good = eq.coefficients (0);

        eq.setBand (0, 1000, c.gainDb);
        const float stored = eq.bandGain (0);
        // NaN does not equal itself, so a stored NaN needs its own check.
        EXPECT_TRUE (stored == (float) c.gainDb || (std::isnan (stored) && std::isnan (c.gainDb))) << c.name << ": kept as given";
        juce::AudioBuffer<float> buffer (2, 4800);
        fillSine (buffer, 1000, rate, 0.5f);
        eq.process (buffer);
        EXPECT_TRUE (allFinite (buffer)) << c.name;
        // Only gains without finite coefficients must fall back to the 6 dB band. Otherwise the
        // new band is in use, and finite output is all that is asked of it.
        if (! HostEq::peakingBand (1000, c.gainDb, rate).finite())
        {
            EXPECT_EQ (eq.coefficients (0).b0, good.b0) << c.name;
            EXPECT_NEAR (rmsDb (buffer, 0, 2400) - 20.0 * std::log10 (0.5 / std::sqrt (2.0)), 6.0, 0.05) << c.name;
        }

        // Back to 0 dB: once the old state has rung out the band is the identity again.
        eq.setBand (0, 1000, 0);
        fillNoise (buffer, 11);
        juce::AudioBuffer<float> input (buffer);
        eq.process (buffer);
        ASSERT_TRUE (allFinite (buffer)) << c.name;
        float worst = 0.0f;
        // The first 2400 samples, 50 ms, are left out because the state from the old gain may
        // still be fading there.
        for (int i = 2400; i < 4800; ++i)
            worst = std::max (worst, std::abs (buffer.getSample (0, i) - input.getSample (0, i)));
        EXPECT_LT (worst, 1.0e-5f) << c.name;
    }
}

TEST (HostEq, NonFiniteInputIsZeroedAndForgotten)
{
    HostEq eq;
        prepareEnabled (eq);
    eq.setBand (1, 500, 3);
    juce::AudioBuffer<float> buffer (2, 512);
    fillNoise (buffer, 5);
    buffer.setSample (0, 100, std::numeric_limits<float>::quiet_NaN());
    buffer.setSample (1, 200, std::numeric_limits<float>::infinity());
    eq.process (buffer);
    EXPECT_TRUE (allFinite (buffer));
    // The bad sample is replaced by exactly zero, not by a filtered value.
    EXPECT_EQ (buffer.getSample (0, 100), 0.0f);

    fillSine (buffer, 500, rate, 0.25f);
    eq.process (buffer);
    EXPECT_TRUE (allFinite (buffer));
    // The first half is left for the filter to settle. With 3 dB of boost the 0.25 sine has an RMS
    // near 0.25, so the limit of 0.1 would catch a band that went silent.
    EXPECT_GT (buffer.getRMSLevel (0, 256, 256), 0.1f) << "the band recovered after the bad block";
}

TEST (HostEq, MonoBlockAndExtraChannels)
{
    HostEq eq;
        prepareEnabled (eq);
    eq.setBand (0, 1000, 6);
    juce::AudioBuffer<float> mono (1, 9600);
    fillSine (mono, 1000, rate, 0.25f);
    eq.process (mono);
    EXPECT_NEAR (rmsDb (mono, 0, 4800) - 20.0 * std::log10 (0.25 / std::sqrt (2.0)), 6.0, 0.05);

    // Channel 2 is compared bit for bit with a copy taken before processing, as the stage filters
    // no more than the first two channels.
    juce::AudioBuffer<float> three (3, 512);
    fillNoise (three, 9);
    juce::AudioBuffer<float> input (three);
    eq.process (three);
    EXPECT_EQ (std::memcmp (three.getReadPointer (2), input.getReadPointer (2), 512 * sizeof (float)), 0)
        << "channels from 2 on are left alone";
}

TEST (HostEq, GivesTheFirstEqsSamplesBitForBit)
{
    // The EQ as first written: channel 0 through the four bands, then channel 1, each band a
    // transposed direct form II. Running the bands and channels side by side must not move a bit,
    // whatever the block length and when a band changes between blocks.
    struct Case
    {
        const char* name;
        int channels;
        std::vector<int> blocks;
    };
    // Block lengths are used in rotation. Those of 1 to 5 frames are so short that work staggered
    // across four bands must start and finish within a few samples.
    const std::vector<Case> cases {
        { "stereo, 256-frame blocks", 2, { 256 } },
        { "mono, 256-frame blocks", 1, { 256 } },
        { "stereo, blocks shorter than the bands' overlap", 2, { 1, 2, 3, 4, 5, 97 } },
        { "mono, uneven blocks", 1, { 3, 1, 130 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        HostEq eq;
        prepareEnabled (eq);
        const float bands[4][2] = { { 120, 4 }, { 700, -5 }, { 3000, 3 }, { 9000, -6 } };
        for (int b = 0; b < 4; ++b)
            eq.setBand (b, bands[b][0], bands[b][1]);
        // Two state values per channel and band, zero at first and never cleared between blocks,
        // so the filter runs on as it does in the stage.
        float state[2][4][2] = {};
        int differing = 0;
        for (int block = 0; block < 200; ++block)
        {
            // The band changes halfway while the state is kept: the new coefficients continue from
            // the old state, as they must in the stage.
            if (block == 100)
                eq.setBand (2, 5000, 9);
            const int frames = c.blocks[(size_t) block % c.blocks.size()];
            juce::AudioBuffer<float> buffer (c.channels, frames);
            fillNoise (buffer, block + 1);
            juce::AudioBuffer<float> expected (buffer);
            eq.process (buffer);
            for (int ch = 0; ch < c.channels; ++ch)
            {
                float* x = expected.getWritePointer (ch);
                for (int b = 0; b < 4; ++b)
                {
                    // The coefficients come from the stage and are read after process, which has
                    // just applied the pending change. This compares the filtering only, not how
                    // coefficients are computed.
                    const auto k = eq.coefficients (b);
                    float& s1 = state[ch][b][0];
                    float& s2 = state[ch][b][1];
                    for (int i = 0; i < frames; ++i)
                    {
                        const float in = x[i];
                        const float y = k.b0 * in + s1;
                        // The order matters: y uses the old s1, and s1 takes the old s2 before the
                        // next line replaces it.
                        s1 = k.b1 * in - k.a1 * y + s2;
                        s2 = k.b2 * in - k.a2 * y;
                        x[i] = y;
                    }
                }
                // Comparing bytes also tells 0 from -0, which a float comparison would not. The
                // sum counts channel blocks that differ, at most 400 in a stereo case.
                differing += std::memcmp (x, buffer.getReadPointer (ch), (size_t) frames * sizeof (float)) != 0;
            }
        }
        EXPECT_EQ (differing, 0);
    }
}
