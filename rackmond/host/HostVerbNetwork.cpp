/*
 * Makes reverb in place: the scaled-down input feeds eight parallel combs, whose summed output
 * runs through four all-passes in a row and is mixed with the dry signal. setParameters mostly
 * sets targets, which the process loops approach one step a frame, so the two must not overlap.
 * setSampleRate resizes the delay lines those loops index into and must not run beside them
 * either.
 */
#include "rackmond/host/HostVerbNetwork.h"

namespace
{
// Adding and taking away 0.1 flushes a denormal to zero (the filters' own guard).
inline void undenormalise (float& x) noexcept
{
    x += 0.1f;
    x -= 0.1f;
}

bool frozen (float freezeMode) noexcept
{
    return freezeMode >= 0.5f;
}

/** A new size starts at position 0; either way the buffer is cleared. */
void sizeBuffer (std::vector<float>& buffer, int& index, int size)
{
    if (size != (int) buffer.size())
    {
        index = 0;
        // At least one slot, because process reads buffer[index] before it checks for the wrap.
        buffer.assign ((size_t) juce::jmax (1, size), 0.0f);
    }
    std::fill (buffer.begin(), buffer.end(), 0.0f);
}
} // namespace

void HostVerbNetwork::Comb::setSize (int size)
{
    sizeBuffer (buffer, index, size);
    last = 0.0f;
}

void HostVerbNetwork::Comb::clear() noexcept
{
    last = 0.0f;
    std::fill (buffer.begin(), buffer.end(), 0.0f);
}

float HostVerbNetwork::Comb::process (float input, float damp, float feedbackLevel) noexcept
{
    // The slot about to be overwritten holds the value written one buffer length ago, so the size
    // is the delay in samples.
    const float output = buffer[(size_t) index];
    // A one-pole low-pass inside the loop: with damp 0.4 the fed-back value is 60% new output and
    // 40% the previous value, so high frequencies fade faster.
    last = (output * (1.0f - damp)) + (last * damp);
    undenormalise (last);
    float temp = input + (last * feedbackLevel);
    undenormalise (temp);
    buffer[(size_t) index] = temp;
    if (++index == (int) buffer.size())
        index = 0;
    return output;
}

void HostVerbNetwork::AllPass::setSize (int size)
{
    sizeBuffer (buffer, index, size);
}

void HostVerbNetwork::AllPass::clear() noexcept
{
    std::fill (buffer.begin(), buffer.end(), 0.0f);
}

float HostVerbNetwork::AllPass::process (float input) noexcept
{
    const float bufferedValue = buffer[(size_t) index];
    float temp = input + (bufferedValue * 0.5f);
    undenormalise (temp);
    buffer[(size_t) index] = temp;
    if (++index == (int) buffer.size())
        index = 0;
    return bufferedValue - input;
}

HostVerbNetwork::HostVerbNetwork()
{
    // Targets first: SmoothedValue's reset jumps to the target, so the reverb starts at its
    // default settings instead of gliding there from zero.
    setParameters (Parameters());
    setSampleRate (44100.0);
}

void HostVerbNetwork::setSampleRate (double sampleRate)
{
    static constexpr short combTunings[] = { 1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617 }; // at 44100 Hz
    static constexpr short allPassTunings[] = { 556, 441, 341, 225 };
    constexpr int stereoSpread = 23;
    const int rate = (int) sampleRate;
    for (int i = 0; i < numCombs; ++i)
    {
        // The tunings are scaled from 44100 Hz and rounded down: at 48000 Hz the first comb gets
        // 48000 * 1116 / 44100 = 1214 samples and its right-hand twin 1239.
        comb[0][(size_t) i].setSize ((rate * combTunings[i]) / 44100);
        comb[1][(size_t) i].setSize ((rate * (combTunings[i] + stereoSpread)) / 44100);
    }
    for (int i = 0; i < numAllPasses; ++i)
    {
        allPass[0][(size_t) i].setSize ((rate * allPassTunings[i]) / 44100);
        allPass[1][(size_t) i].setSize ((rate * (allPassTunings[i] + stereoSpread)) / 44100);
    }
    constexpr double smoothTime = 0.01;
    damping.reset (sampleRate, smoothTime);
    feedback.reset (sampleRate, smoothTime);
    dryGain.reset (sampleRate, smoothTime);
    wetGain1.reset (sampleRate, smoothTime);
    wetGain2.reset (sampleRate, smoothTime);
}

void HostVerbNetwork::setParameters (const Parameters& newParameters) noexcept
{
    const float wet = newParameters.wetLevel * 3.0f;
    dryGain.setTargetValue (newParameters.dryLevel * 2.0f);
    // Width splits the wet level between a channel's own output and the other's. With wetLevel
    // 0.5, wet is 1.5: width 1 gives 1.5 and 0, width 0 gives 0.75 and 0.75, the same wet signal
    // on both sides.
    wetGain1.setTargetValue (0.5f * wet * (1.0f + newParameters.width));
    wetGain2.setTargetValue (0.5f * wet * (1.0f - newParameters.width));
    gain = frozen (newParameters.freezeMode) ? 0.0f : 0.015f;
    parameters = newParameters;
    updateDamping();
}

void HostVerbNetwork::updateDamping() noexcept
{
    if (frozen (parameters.freezeMode))
    {
        // With no damping, a feedback of 1 and the input gain of 0 from setParameters, the combs
        // repeat what they hold without loss.
        damping.setTargetValue (0.0f);
        feedback.setTargetValue (1.0f);
    }
    else
    {
        damping.setTargetValue (parameters.damping * 0.4f);
        // A roomSize from 0 to 1 maps to 0.7 to 0.98; staying below 1 lets the tail die away.
        feedback.setTargetValue (parameters.roomSize * 0.28f + 0.7f);
    }
}

void HostVerbNetwork::reset() noexcept
{
    for (auto& channel : comb)
        for (auto& c : channel)
            c.clear();
    for (auto& channel : allPass)
        for (auto& a : channel)
            a.clear();
}

void HostVerbNetwork::processStereo (float* left, float* right, int frames) noexcept
{
    for (int i = 0; i < frames; ++i)
    {
        // Both sides feed one mono sum; the stereo image comes from the longer delays of the
        // right-hand filters.
        const float input = (left[i] + right[i]) * gain;
        float outL = 0, outR = 0;
        const float damp = damping.getNextValue();
        const float feedbackLevel = feedback.getNextValue();
        for (int j = 0; j < numCombs; ++j)
        {
            outL += comb[0][(size_t) j].process (input, damp, feedbackLevel);
            outR += comb[1][(size_t) j].process (input, damp, feedbackLevel);
        }
        for (int j = 0; j < numAllPasses; ++j)
        {
            outL = allPass[0][(size_t) j].process (outL);
            outR = allPass[1][(size_t) j].process (outR);
        }
        const float dry = dryGain.getNextValue();
        const float wet1 = wetGain1.getNextValue();
        const float wet2 = wetGain2.getNextValue();
        left[i] = outL * wet1 + outR * wet2 + left[i] * dry;
        right[i] = outR * wet1 + outL * wet2 + right[i] * dry;
    }
}

void HostVerbNetwork::processMono (float* samples, int frames) noexcept
{
    for (int i = 0; i < frames; ++i)
    {
        // Only the left-hand filters run, and wetGain2 is not stepped, so a ramp under way there
        // waits for the next stereo block.
        const float input = samples[i] * gain;
        float output = 0;
        const float damp = damping.getNextValue();
        const float feedbackLevel = feedback.getNextValue();
        for (int j = 0; j < numCombs; ++j)
            output += comb[0][(size_t) j].process (input, damp, feedbackLevel);
        for (int j = 0; j < numAllPasses; ++j)
            output = allPass[0][(size_t) j].process (output);
        const float dry = dryGain.getNextValue();
        const float wet1 = wetGain1.getNextValue();
        samples[i] = output * wet1 + samples[i] * dry;
    }
}
