#pragma once

#include "rackmond/studio/NativeSendEffects.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <vector>

/** The send effects: JUCE's reverb for send A; for send B a delay of up to one second whose loop
    runs through a one-pole low-pass, so each repeat is darker than the last. A delay-time change
    glides by crossfading two taps over 20 ms. */
class NativeSendProcessors final : public NativeSendEffects
{
public:
    // ---- Message thread -------------------------------------------------------------------------
    bool prepare (double sampleRate) override;

    // ---- Audio thread ---------------------------------------------------------------------------
    void update (const NativeSendSettings& settings) override;
    void process (uint32_t bus, float* left, float* right, uint32_t frames) override;

private:
    void setReverb (const NativeSendSettings& settings);
    void setDelay (const NativeSendSettings& settings);
    void processDelay (float* left, float* right, uint32_t frames);
    void delayChannel (std::vector<float>& line, float& state, float* samples, uint32_t i, uint32_t lineLength,
                       float mix);

    juce::Reverb reverb;
    std::vector<float> lineLeft, lineRight;
    uint32_t writeIndex = 0;
    float stateLeft = 0.0f, stateRight = 0.0f;
    uint32_t previousDelay = 1, currentDelay = 1, targetDelay = 1;
    uint32_t crossfadeRemaining = 0, crossfadeLength = 1;
    float feedback = 0.35f;
    float coefficient = 0.5f;
    double sampleRate = 48000.0;
};
