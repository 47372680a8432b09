#include "rackmond/host/HostComp.h"
#include "rackmond/host/tests/StageSignals.h"

#include <gtest/gtest.h>

#include <vector>

using namespace stage_signals;

namespace
{
constexpr double rate = 48000.0;

float dbToGain (double db)
{
    return (float) std::pow (10.0, db / 20.0);
}

// Runs a constant level through the compressor for a second; the output level in dB.
double steadyOutputDb (HostComp& comp, double levelDb, int channels = 2)
{
    juce::AudioBuffer<float> buffer (channels, 48000);
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), dbToGain (levelDb), 48000);
    comp.process (buffer);
    return 20.0 * std::log10 ((double) buffer.getSample (0, 47999));
}
} // namespace

TEST (HostComp, SteadyStateReduction)
{
    struct Case
    {
        const char* name;
        double levelDb, threshold, ratio, makeup, reductionDb;
    };
    const std::vector<Case> cases {
        { "-6 dBFS over -18 at 4:1 is reduced by 9 dB", -6, -18, 4, 0, 9 },
        { "2:1 halves the excess", -6, -18, 2, 0, 6 },
        { "below the threshold nothing is reduced", -30, -18, 4, 0, 0 },
        { "ratio 1 never compresses", -6, -18, 1, 0, 0 },
        { "makeup is added after the reduction", -6, -18, 4, 2, 9 },
    };
    for (const auto& c : cases)
    {
        HostComp comp;
        comp.prepare (rate);
        comp.setEnabled (true);
        comp.setParameters (c.threshold, c.ratio, 10, 100, c.makeup);
        EXPECT_NEAR (steadyOutputDb (comp, c.levelDb), c.levelDb - c.reductionDb + c.makeup, 0.01) << c.name;
        EXPECT_NEAR (comp.envelopeDb(), c.reductionDb, 0.01) << c.name;
        EXPECT_NEAR (comp.takeGainReductionPeak(), c.reductionDb, 0.01) << c.name;
        EXPECT_EQ (comp.takeGainReductionPeak(), 0.0f) << c.name << ": the peak is reset by the read";
    }
}

TEST (HostComp, MonoBlockIsCompressed)
{
    HostComp comp;
    comp.prepare (rate);
    comp.setEnabled (true);
    comp.setParameters (-18, 4, 10, 100, 0);
    EXPECT_NEAR (steadyOutputDb (comp, -6, 1), -15, 0.01);
}

TEST (HostComp, AttackTakesItsTime)
{
    // After one attack time the envelope has covered 1 - 1/e of the way.
    HostComp comp;
    comp.prepare (rate);
    comp.setEnabled (true);
    comp.setParameters (-18, 4, 10, 100, 0);
    juce::AudioBuffer<float> buffer (2, 480);
    buffer.clear();
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), dbToGain (-6), 480);
    comp.process (buffer);
    EXPECT_NEAR (comp.envelopeDb(), 9.0 * (1.0 - std::exp (-1.0)), 0.02);
}

TEST (HostComp, SettingsAreHeldToTheirBounds)
{
    struct Case
    {
        const char* name;
        double threshold, ratio, attack, release, makeup;
        float wantThreshold, wantRatio, wantAttack, wantRelease, wantMakeup;
    };
    const double nan = std::nan ("");
    const std::vector<Case> cases {
        { "ordinary values are kept", -24, 3, 5, 50, 1, -24, 3, 5, 50, 1 },
        { "ratio 0.5, attack 0 and release 0 are raised", -18, 0.5, 0, 0, 2, -18, 1, 0.1f, 1, 2 },
        { "NaN becomes the lower bound", -18, nan, nan, nan, 2, -18, 1, 0.1f, 1, 2 },
        { "threshold and makeup are kept as given", -500, 4, 10, 100, 400, -500, 4, 10, 100, 400 },
    };
    for (const auto& c : cases)
    {
        HostComp comp;
        comp.setParameters (c.threshold, c.ratio, c.attack, c.release, c.makeup);
        EXPECT_EQ (comp.threshold(), c.wantThreshold) << c.name;
        EXPECT_EQ (comp.ratio(), c.wantRatio) << c.name;
        EXPECT_EQ (comp.attack(), c.wantAttack) << c.name;
        EXPECT_EQ (comp.release(), c.wantRelease) << c.name;
        EXPECT_EQ (comp.makeup(), c.wantMakeup) << c.name;
    }
}

TEST (HostComp, OffOrBypassedPassesTheAudio)
{
    for (const bool enabled : { false, true })
    {
        HostComp comp;
        comp.prepare (rate);
        comp.setEnabled (enabled);
        comp.setBypass (enabled);
        EXPECT_TRUE (leavesNoiseUnchanged (comp, 1024, 2)) << (enabled ? "bypassed" : "disabled");
    }
}

TEST (HostComp, ExtremeSettingsNeverLeaveNonFiniteAudioOrState)
{
    struct Case
    {
        const char* name;
        double threshold, makeup;
        bool audible;
    };
    const std::vector<Case> cases {
        { "a makeup whose gain is infinite keeps the last good gain", -18, 1.0e6, true },
        { "a NaN makeup keeps the last good gain", -18, std::nan (""), true },
        { "a threshold so low it is minus infinity", -1.0e300, 0, false },
    };
    for (const auto& c : cases)
    {
        HostComp comp;
        comp.prepare (rate);
        comp.setEnabled (true);
        comp.setParameters (c.threshold, 4, 10, 100, c.makeup);
        juce::AudioBuffer<float> buffer (2, 4800);
        fillSine (buffer, 440, rate, 0.5f);
        comp.process (buffer);
        EXPECT_TRUE (allFinite (buffer)) << c.name;
        EXPECT_EQ (buffer.getMagnitude (0, 0, 4800) > 0.1f, c.audible) << c.name;
        EXPECT_TRUE (std::isfinite (comp.takeGainReductionPeak())) << c.name;

        // Ordinary settings again: the next block compresses normally.
        comp.setParameters (-18, 4, 10, 100, 0);
        EXPECT_NEAR (steadyOutputDb (comp, -6), -15, 0.01) << c.name;
    }
}
