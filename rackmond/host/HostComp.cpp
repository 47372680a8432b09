#include "rackmond/host/HostComp.h"

#include "rackmond/host/HostSampleGuard.h"

#include <algorithm>
#include <cmath>

void HostComp::prepare (double rate)
{
    sampleRate = rate > 0.0 ? rate : 44100.0;
    envelope = 0.0f;
    makeupGain = 1.0f;
}

void HostComp::setParameters (double threshold, double ratio, double attack, double release, double makeup) noexcept
{
    // Written as "above the bound, else the bound" so that NaN lands on the bound.
    thresholdDb.store ((float) threshold);
    ratioValue.store (ratio > 1.0 ? (float) ratio : 1.0f);
    attackMs.store (attack > 0.1 ? (float) attack : 0.1f);
    releaseMs.store (release > 1.0 ? (float) release : 1.0f);
    makeupDb.store ((float) makeup);
}

void HostComp::process (juce::AudioBuffer<float>& buffer) noexcept
{
    if (! enabled.load (std::memory_order_relaxed) || bypass.load (std::memory_order_relaxed))
        return;
    const int channels = buffer.getNumChannels();
    if (channels < 1)
        return;

    const float threshold = thresholdDb.load (std::memory_order_relaxed);
    const float slope = 1.0f - 1.0f / ratioValue.load (std::memory_order_relaxed);
    // A makeup too large for a float gain keeps the last good gain.
    const float wantedMakeup = std::pow (10.0f, makeupDb.load (std::memory_order_relaxed) / 20.0f);
    if (std::isfinite (wantedMakeup))
        makeupGain = wantedMakeup;
    const double attackFrames = attackMs.load (std::memory_order_relaxed) * 0.001 * sampleRate;
    const double releaseFrames = releaseMs.load (std::memory_order_relaxed) * 0.001 * sampleRate;
    const float attackStep = (float) (1.0 - std::exp (-1.0 / attackFrames));
    const float releaseStep = (float) (1.0 - std::exp (-1.0 / releaseFrames));

    // An envelope driven to infinity by an extreme threshold would otherwise never come back.
    if (! std::isfinite (envelope))
        envelope = 0.0f;

    float* left = buffer.getWritePointer (0);
    float* right = channels > 1 ? buffer.getWritePointer (1) : nullptr;
    const int frames = buffer.getNumSamples();
    // Levels below this are at least 0.01 dB under the threshold, far beyond log10's rounding, so
    // their target is 0 without the logarithm (NaN when the threshold is: nothing is skipped).
    const float quietBelow = (float) std::pow (10.0, ((double) threshold - 0.01) / 20.0);
    const float floorTarget = -120.0f > threshold ? slope * (-120.0f - threshold) : 0.0f;
    float blockPeak = 0.0f;
    for (int i = 0; i < frames; ++i)
    {
        const float level = std::max (std::abs (left[i]), right != nullptr ? std::abs (right[i]) : 0.0f);
        float target = 0.0f;
        if (level <= 1.0e-6f)
            target = floorTarget;
        else if (! (level < quietBelow))
        {
            const float levelDb = 20.0f * std::log10 (level);
            target = levelDb > threshold ? slope * (levelDb - threshold) : 0.0f;
        }
        envelope += (target > envelope ? attackStep : releaseStep) * (target - envelope);
        // A settled envelope (silence, a held level) keeps its gain without the pow.
        if (! (envelope == gainEnvelope))
        {
            gainEnvelope = envelope;
            envelopeGain = std::pow (10.0f, -envelope / 20.0f);
        }
        const float gain = envelopeGain * makeupGain;
        left[i] *= gain;
        if (right != nullptr)
            right[i] *= gain;
        if (envelope > blockPeak)
            blockPeak = envelope;
    }
    zeroNonFinite (left, frames);
    if (right != nullptr)
        zeroNonFinite (right, frames);

    if (std::isfinite (blockPeak))
    {
        float seen = grPeak.load (std::memory_order_relaxed);
        while (blockPeak > seen && ! grPeak.compare_exchange_weak (seen, blockPeak, std::memory_order_relaxed))
        {
        }
    }
}
