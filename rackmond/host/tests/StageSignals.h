#pragma once

// Test signals and measurements shared by the built-in stage tests.
#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <cstring>

namespace stage_signals
{
/** Fills every channel with a sine of the given frequency and amplitude from sample `start`. */
inline void fillSine (juce::AudioBuffer<float>& buffer, double frequency, double rate, float amplitude, long long start = 0)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (ch, i, amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * (double) (start + i) / rate));
}

/** Deterministic noise in -0.5..0.5 on every channel. */
inline void fillNoise (juce::AudioBuffer<float>& buffer, int seed)
{
    juce::Random random (seed);
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (ch, i, random.nextFloat() - 0.5f);
}

/** RMS in dB of one channel over [from, end). */
inline double rmsDb (const juce::AudioBuffer<float>& buffer, int channel, int from = 0)
{
    return 20.0 * std::log10 ((double) buffer.getRMSLevel (channel, from, buffer.getNumSamples() - from));
}

/** True when every sample of every channel is finite. */
inline bool allFinite (const juce::AudioBuffer<float>& buffer)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (! std::isfinite (buffer.getSample (ch, i)))
                return false;
    return true;
}

/** True when both buffers hold the same samples, bit for bit. */
inline bool identical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        if (std::memcmp (a.getReadPointer (ch), b.getReadPointer (ch), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}

/** True when the stage leaves a stereo block of seeded noise bit for bit as it was. */
template <typename Stage>
bool leavesNoiseUnchanged (Stage& stage, int frames, int seed)
{
    juce::AudioBuffer<float> buffer (2, frames);
    fillNoise (buffer, seed);
    const juce::AudioBuffer<float> input (buffer);
    stage.process (buffer);
    return identical (buffer, input);
}
} // namespace stage_signals
