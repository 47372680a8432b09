/*
 * Checks a 16-band level meter through its public calls: prepare at a sample rate, feed stereo
 * blocks, then take the levels, which also clears them. The centre frequencies are a static
 * function of band and rate, so they are tested without an instance, and the signal tests use them
 * to aim a sine at one band.
 */
#include "rackmond/host/stages/BandLevelMeter.h"
#include "rackmond/host/tests/StageSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

using namespace stage_signals;

TEST (BandLevelMeter, BandCentres)
{
    struct Case
    {
        const char* name;
        int band;
        double rate, centre, tolerance;
    };
    // Centres rise by a constant ratio from 50 to 16000 Hz, 320^(1/15) or about 1.469 per band, so
    // band 1 is 50 x 1.469 = 73.4. At 22050 Hz the limit is 0.45 x 22050 = 9922.5, below both
    // 10892.1 and 16000, so the top two bands share one centre.
    const std::vector<Case> cases {
        { "lowest band", 0, 48000, 50.0, 1e-9 },
        { "second band", 1, 48000, 73.4, 0.05 },
        { "third band", 2, 48000, 107.9, 0.05 },
        { "fourth band", 3, 48000, 158.5, 0.05 },
        { "second highest band", 14, 48000, 10892.1, 0.05 },
        { "highest band", 15, 48000, 16000.0, 1e-6 },
        { "at 22050 Hz the second highest is held to 0.45 x rate", 14, 22050, 9922.5, 1e-9 },
        { "at 22050 Hz the highest is held to 0.45 x rate", 15, 22050, 9922.5, 1e-9 },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (BandLevelMeter::centreFrequency (c.band, c.rate), c.centre, c.tolerance) << c.name;
}

TEST (BandLevelMeter, SineLightsItsBandAndTheReadResets)
{
    constexpr double rate = 48000.0;
    BandLevelMeter bank;
    bank.prepare (rate);
    const double centre = BandLevelMeter::centreFrequency (8, rate);
    juce::AudioBuffer<float> buffer (2, 9600);
    fillSine (buffer, centre, rate, 0.5f);
    bank.processBlock (buffer.getReadPointer (0), buffer.getReadPointer (1), buffer.getNumSamples());

    std::array<float, BandLevelMeter::numBands> levels {};
    bank.takeLevels (levels.data());
    EXPECT_EQ (std::max_element (levels.begin(), levels.end()) - levels.begin(), 8);
    EXPECT_NEAR (levels[8], 0.5f, 0.01f) << "constant peak gain of one at the centre";
    EXPECT_LT (levels[0], 0.05f);

    // No block is processed between the two reads, so exact zeros show that the first read cleared
    // the held levels.
    bank.takeLevels (levels.data());
    for (float level : levels)
        EXPECT_EQ (level, 0.0f);
}

TEST (BandLevelMeter, NonFiniteInputDoesNotStick)
{
    constexpr double rate = 44100.0;
    BandLevelMeter bank;
    bank.prepare (rate);
    juce::AudioBuffer<float> buffer (2, 4410);
    buffer.clear();
    buffer.setSample (0, 3, std::numeric_limits<float>::infinity());
    bank.processBlock (buffer.getReadPointer (0), buffer.getReadPointer (1), buffer.getNumSamples());
    std::array<float, BandLevelMeter::numBands> levels {};
    bank.takeLevels (levels.data());
    for (float level : levels)
        EXPECT_TRUE (std::isfinite (level));

    // The bank is not prepared again, so a correct level here means the infinity left nothing
    // behind in its running state.
    fillSine (buffer, BandLevelMeter::centreFrequency (5, rate), rate, 0.5f);
    bank.processBlock (buffer.getReadPointer (0), buffer.getReadPointer (1), buffer.getNumSamples());
    bank.takeLevels (levels.data());
    EXPECT_NEAR (levels[5], 0.5f, 0.02f);
}
