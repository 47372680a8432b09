/*
 * Checks the compressor stage with constant levels whose settled output can be worked out by hand,
 * then against a plain reference compressor fed the same blocks. The case tables drive a fresh
 * HostComp through prepare, setEnabled and setParameters before process changes the buffer in
 * place. Results are read from the samples, from the envelope in dB of reduction, and from a
 * reduction peak that reading resets. Later cases push the settings and the signal to infinities,
 * NaN and denormals, where the stage has to stay finite or match the reference's state.
 */
#include "rackmond/host/stages/HostComp.h"
#include "rackmond/host/tests/PlainStages.h"
#include "rackmond/host/tests/StageSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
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
    // One second at 48 kHz is 100 attack times of the 10 ms used by the callers, so the envelope
    // has settled long before the last sample is read.
    juce::AudioBuffer<float> buffer (channels, 48000);
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), dbToGain (levelDb), 48000);
    comp.process (buffer);
    // Only the last sample of channel 0 is measured. The input is a positive constant, so the
    // logarithm needs no magnitude; an output of exactly 0 would give minus infinity and fail the
    // comparison.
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
    // The reduction is the excess over the threshold times (1 - 1/ratio). A level of -6 over -18
    // has 12 dB of excess: 4:1 removes 12 x 0.75 = 9 dB, 2:1 removes 6 dB. With 2 dB of makeup the
    // first case ends at -6 - 9 + 2 = -13 dB.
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
        // Makeup does not enter the envelope: the case with 2 dB of makeup still expects 9 dB
        // here.
        EXPECT_NEAR (comp.envelopeDb(), c.reductionDb, 0.01) << c.name;
        // This read must come before the next one, because taking the peak also sets it back to
        // zero.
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
    // 480 samples at 48 kHz are 10 ms, exactly the attack time set above.
    juce::AudioBuffer<float> buffer (2, 480);
    buffer.clear();
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), dbToGain (-6), 480);
    comp.process (buffer);
    // The target is 9 dB of reduction, so after one time constant the envelope should stand near 9
    // x 0.632 = 5.69 dB.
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
    // The first five numbers are what is passed in, the last five what the getters must return.
    // Ratio, attack and release have lower bounds of 1, 0.1 and 1, while threshold and makeup have
    // none within these cases.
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
        // The comparisons are exact and NaN equals nothing, so a NaN kept in ratio, attack or
        // release would fail here. No prepare is needed for the settings to be stored.
        EXPECT_EQ (comp.threshold(), c.wantThreshold) << c.name;
        EXPECT_EQ (comp.ratio(), c.wantRatio) << c.name;
        EXPECT_EQ (comp.attack(), c.wantAttack) << c.name;
        EXPECT_EQ (comp.release(), c.wantRelease) << c.name;
        EXPECT_EQ (comp.makeup(), c.wantMakeup) << c.name;
    }
}

TEST (HostComp, OffOrBypassedPassesTheAudio)
{
    // One flag drives both switches: false gives a disabled stage that is not bypassed, true an
    // enabled stage that is bypassed. Either switch alone must therefore be enough to pass the
    // audio.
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
    // A makeup of 1.0e6 dB is a factor of 10^50000, far beyond float. In the two makeup cases the
    // sound must go on: a 0.5 sine peaks near -6 dB, and 9 dB of reduction still leaves about
    // 0.18, above the 0.1 limit. A threshold of minus infinity makes the reduction unbounded, so
    // there the output has to be quiet.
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
        // The same instance is used again without a new prepare, so an envelope stuck at infinity
        // or NaN would show here as a wrong level.
        EXPECT_NEAR (steadyOutputDb (comp, -6), -15, 0.01) << c.name;
    }
}

namespace
{
// Block `b` of a signal that goes through sines of several levels, noise, silence, short bursts,
// denormals, a level right at the threshold and a non-finite sample.
void fillVaried (juce::AudioBuffer<float>& buffer, int b, float thresholdDb)
{
    // Seeding from the block number makes each block repeatable. Both channels draw from the one
    // generator in turn, so their noise differs.
    juce::Random random (b + 1);
    const int frames = buffer.getNumSamples();
    // Extreme thresholds carry over into the signal: 800 dB overflows to infinity, -1000 dB and
    // minus infinity give 0, and NaN stays NaN. The blocks at the threshold are then non-finite or
    // silent.
    const float atThreshold = std::pow (10.0f, thresholdDb / 20.0f);
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        float* s = buffer.getWritePointer (ch);
        for (int i = 0; i < frames; ++i)
        {
            const double t = (double) (b * frames + i) / rate;
            const float sine = (float) std::sin (2.0 * juce::MathConstants<double>::pi * (220.0 + 110.0 * ch) * t);
            switch (b % 8)
            {
                case 0: s[i] = 0.9f * sine; break;
                case 1: s[i] = 0.05f * sine; break;
                case 2: s[i] = random.nextFloat() - 0.5f; break;
                case 3: s[i] = 0.0f; break;
                // Bursts of 16 samples followed by 48 of silence make the envelope switch between
                // attack and release many times within a block.
                case 4: s[i] = (i / 16) % 4 == 0 ? 0.8f * sine : 0.0f; break;
                // Values up to 6.0e-39 lie below the smallest normal float, about 1.2e-38.
                case 5: s[i] = 1.0e-39f * (float) (i % 7); break;
                // The factor runs from 1 - 2e-6 to 1 + 2e-6, so samples fall on both sides of the
                // threshold. The alternating sign checks that the level is taken from the
                // magnitude.
                case 6: s[i] = atThreshold * (1.0f + 1.0e-6f * (float) (i % 5 - 2)) * (i % 2 ? 1.0f : -1.0f); break;
                default: s[i] = i == 17 ? std::numeric_limits<float>::infinity() : 0.3f * sine; break;
            }
        }
    }
}
} // namespace

TEST (HostComp, StaysWithinItsToleranceOfThePlainCompressor)
{
    // The log-domain level and gain differ from log10 and pow by a few float roundings (about one
    // part in 10^6 here): the envelope stays within 10^-4 dB of the plain compressor's, every sample
    // within a part in 10^5 (-100 dB) of its sample, or within 1e-30 where a gain under 1e-38 is 0.
    constexpr double sampleTolerance = 1.0e-5, underflowTolerance = 1.0e-30, envelopeToleranceDb = 1.0e-4;
    struct Case
    {
        const char* name;
        int channels;
        float threshold, ratio, attack, release, makeup;
    };
    // The gain underflow can be worked out: -6 dB over a threshold of -1000 has 994 dB of excess,
    // and 20:1 removes about 944 dB of it, a factor near 10^-47 that float cannot hold.
    const std::vector<Case> cases {
        { "defaults, stereo", 2, -18, 4, 10, 100, 2 },
        { "mono", 1, -18, 4, 10, 100, 2 },
        { "fast and hard", 2, -40, 20, 0.1f, 1, 0 },
        { "slow release far above the threshold", 2, -60, 10, 5, 1000, 12 },
        { "threshold below the -120 dB floor", 2, -125, 2, 5, 50, -6 },
        { "a threshold so low the gain underflows", 2, -1000, 20, 1, 50, 0 },
        { "threshold above every level", 2, 800, 4, 10, 100, 2 },
        { "threshold at 0 dB", 2, 0, 8, 1, 20, 3 },
        { "ratio 1", 2, -30, 1, 10, 100, 0 },
        { "threshold minus infinity", 2, -std::numeric_limits<float>::infinity(), 4, 10, 100, 0 },
        { "NaN threshold", 2, std::numeric_limits<float>::quiet_NaN(), 4, 10, 100, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        HostComp comp;
        comp.prepare (rate);
        comp.setEnabled (true);
        comp.setParameters (c.threshold, c.ratio, c.attack, c.release, c.makeup);
        // The reference lives as long as the stage under test, so both carry their envelope from
        // block to block and a small drift would add up over the 200 blocks.
        plain_stages::PlainComp reference;
        reference.sampleRate = rate;
        double worstSample = 0.0;
        int outside = 0;
        for (int b = 0; b < 200; ++b)
        {
            // An odd length of 97 leaves a remainder in any loop that works on two, four or eight
            // samples at once, while 256 divides evenly.
            juce::AudioBuffer<float> buffer (c.channels, b % 3 == 0 ? 256 : 97);
            fillVaried (buffer, b, c.threshold);
            // The copy has to be taken before process, which overwrites its input.
            juce::AudioBuffer<float> expected (buffer);
            comp.process (buffer);
            // The reference is given the settings as the stage stored them, after its bounds, so
            // only the processing is compared.
            reference.process (expected, comp.threshold(), comp.ratio(), comp.attack(), comp.release(), comp.makeup());
            for (int ch = 0; ch < c.channels; ++ch)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                {
                    const double want = expected.getSample (ch, i), got = buffer.getSample (ch, i);
                    const double off = std::abs (got - want);
                    // The allowance is relative plus a tiny absolute part: a wanted 0.5 may be off
                    // by 5e-6, a wanted 0 by 1e-30. Counting instead of asserting per sample keeps
                    // a failure to one message.
                    outside += off > sampleTolerance * std::abs (want) + underflowTolerance;
                    if (std::abs (want) > 1.0e-30)
                        worstSample = std::max (worstSample, off / std::abs (want));
                }
            const float envelope = comp.envelopeDb();
            // Equal infinities have no usable difference and NaN equals nothing, so states that
            // agree in this way are recognised first and left out of the numeric comparison.
            const bool bothInfinite = std::isinf (envelope) && envelope == reference.envelope;
            const bool bothNaN = std::isnan (envelope) && std::isnan (reference.envelope);
            if (! bothInfinite && ! bothNaN)
            {
                EXPECT_NEAR (envelope, reference.envelope, envelopeToleranceDb) << "block " << b;
            }
            if (b % 10 == 9)
            {
                // Reading after blocks 9, 19 and so on lets the peak build up over ten blocks.
                // Since the read resets the stage's peak, the reference's has to be zeroed by hand
                // to cover the same span.
                const float peak = comp.takeGainReductionPeak();
                EXPECT_NEAR (peak, reference.grPeak, envelopeToleranceDb) << "block " << b;
                reference.grPeak = 0.0f;
            }
        }
        EXPECT_EQ (outside, 0) << "worst relative sample difference " << worstSample;
    }
}
