/*
 * Runs the two send buses in place, bus 0 through the JUCE reverb and the others through a
 * feedback delay. `update` turns settings into reverb parameters, a target delay, a feedback gain
 * and a filter coefficient, which `process` then uses. The delay's two lines share one write index
 * and one crossfade, so left and right always move together. `prepare` sizes the lines and must
 * not overlap the audio calls.
 */
#include "rackmond/studio/NativeSendProcessors.h"

#include "rackmond/base/NativeThreadCheck.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr float loopLimit = 1.0e6f;
} // namespace

std::unique_ptr<NativeSendEffects> createNativeSendProcessors()
{
    return std::make_unique<NativeSendProcessors>();
}

bool NativeSendProcessors::prepare (double rate)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (! std::isfinite (rate) || rate < 8000.0 || rate > 192000.0)
        return false;
    sampleRate = rate;
    // One frame more than a second, so at 48 kHz the 48,001 slots allow a delay of up to 48,000
    // frames.
    const auto length = (size_t) std::ceil (rate) + 1;
    lineLeft.assign (length, 0.0f);
    lineRight.assign (length, 0.0f);
    writeIndex = 0;
    stateLeft = stateRight = 0.0f;
    const NativeSendSettings defaults;
    // All three delays start equal, so the `setDelay` call below finds nothing to fade. The
    // default 0.28 s is 13,440 frames at 48 kHz.
    currentDelay = previousDelay = targetDelay = (uint32_t) std::lround (defaults.delayTime * rate);
    crossfadeRemaining = 0;
    crossfadeLength = std::max<uint32_t> (1, (uint32_t) std::lround (0.02 * rate));
    setReverb (defaults);
    setDelay (defaults);
    // Sizes the reverb's buffers (it allocates) and snaps its gains to the parameters just set.
    reverb.setSampleRate (rate);
    reverb.reset();
    return true;
}

void NativeSendProcessors::update (const NativeSendSettings& settings)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    setReverb (settings);
    setDelay (settings);
}

void NativeSendProcessors::setReverb (const NativeSendSettings& s)
{
    juce::Reverb::Parameters p;
    // The reverb has one room size for both settings: size 0.6 and decay 0.5 give 0.3 + 0.15 +
    // 0.083, about 0.533.
    p.roomSize = 0.5f * s.reverbSize + 0.3f * s.reverbDecay + 0.0833333358f;
    p.damping = s.reverbDamping;
    p.wetLevel = 1.0f;
    p.dryLevel = 0.0f;
    p.width = s.reverbWidth;
    p.freezeMode = 0.0f;
    reverb.setParameters (p);
}

void NativeSendProcessors::setDelay (const NativeSendSettings& s)
{
    const auto length = (uint32_t) lineLeft.size();
    // Written so that a NaN time lands on the shortest delay rather than in an integer cast.
    double frames = std::round ((double) s.delayTime * sampleRate);
    // A delay of 0 would read the slot about to be written, which still holds the oldest sample in
    // the line.
    if (! (frames >= 1.0))
        frames = 1.0;
    frames = std::min (frames, (double) std::max<uint32_t> (1, length - 1));
    targetDelay = (uint32_t) frames;
    // While a fade runs, only the target is stored, because moving a tap in mid-fade would make
    // the output jump. `processDelay` takes up the target when the fade ends.
    if (crossfadeRemaining == 0 && targetDelay != currentDelay)
    {
        previousDelay = currentDelay;
        currentDelay = targetDelay;
        crossfadeRemaining = crossfadeLength;
    }
    feedback = s.delayFeedback;
    // Coefficient of the one-pole low-pass: 4000 Hz at 48 kHz gives 1 - exp(-0.524), about 0.41.
    // Higher cut-offs bring it nearer to 1, which filters less.
    coefficient = 1.0f - std::exp (-2.0f * juce::MathConstants<float>::pi * s.delayTone / (float) sampleRate);
}

void NativeSendProcessors::process (uint32_t bus, float* left, float* right, uint32_t frames)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    if (bus == 0)
    {
        if (left != nullptr && right != nullptr)
            reverb.processStereo (left, right, (int) frames);
        return;
    }
    processDelay (left, right, frames);
}

void NativeSendProcessors::processDelay (float* left, float* right, uint32_t frames)
{
    const auto length = (uint32_t) lineLeft.size();
    if (length == 0)
    {
        // Unprepared: nothing has been delayed yet, and the bus is wet only.
        for (auto* channel : { left, right })
            if (channel != nullptr)
                std::fill (channel, channel + frames, 0.0f);
        return;
    }
    for (uint32_t i = 0; i < frames; ++i)
    {
        // Weight of the new tap. With a 960-frame fade it starts at 1 - 960/960 = 0, all old tap,
        // and reaches 959/960 on the last frame.
        const float mix = crossfadeRemaining > 0 ? 1.0f - (float) crossfadeRemaining / (float) crossfadeLength : 1.0f;
        delayChannel (lineLeft, stateLeft, left, i, length, mix);
        delayChannel (lineRight, stateRight, right, i, length, mix);
        if (crossfadeRemaining > 0 && --crossfadeRemaining == 0)
        {
            // The fade is complete, so both taps meet at the current delay. If the target moved
            // meanwhile, the next fade starts here and goes straight to the latest value, skipping
            // those in between.
            previousDelay = currentDelay;
            if (targetDelay != currentDelay)
            {
                currentDelay = targetDelay;
                crossfadeRemaining = crossfadeLength;
            }
        }
        // Advanced only after both channels have used it.
        writeIndex = writeIndex + 1 == length ? 0 : writeIndex + 1;
    }
}

// Reads both taps before writing, then stores the input plus the filtered feedback. A null channel
// still feeds silence into its line, which keeps it in step with the other.
void NativeSendProcessors::delayChannel (std::vector<float>& line, float& state, float* samples, uint32_t i,
                                         uint32_t length, float mix)
{
    // Both delays are below the length: one wrap at most, without a division per sample.
    const uint32_t previousAt = writeIndex >= previousDelay ? writeIndex - previousDelay : writeIndex + length - previousDelay;
    const uint32_t currentAt = writeIndex >= currentDelay ? writeIndex - currentDelay : writeIndex + length - currentDelay;
    const float p = line[previousAt];
    const float c = line[currentAt];
    const float tap = p + (c - p) * mix;
    // Only the feedback path is filtered; the output is the raw tap. The first repeat is therefore
    // unfiltered, and with feedback 0.35 low frequencies repeat at about 1, 0.35 and 0.12.
    state += (tap - state) * coefficient;
    // A non-finite sample would otherwise enter the loop and keep circulating through the line and
    // the filter state.
    const float input = samples != nullptr && std::isfinite (samples[i]) ? samples[i] : 0.0f;
    line[writeIndex] = std::clamp (state * feedback + input, -loopLimit, loopLimit);
    if (samples != nullptr)
        samples[i] = tap;
}
