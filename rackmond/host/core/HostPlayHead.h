#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

/** A track's transport as its plug-ins see it. The reader thread writes the fields, the renderer
    advances the position; every field is one atomic word. */
class HostPlayHead final : public juce::AudioPlayHead
{
public:
    /** Tempo, 4/4, sample and second positions and the playing flag; quarter notes when the rate
        and tempo allow. The live position, or the block's own while one is rendered ahead. */
    juce::Optional<juce::AudioPlayHead::PositionInfo> getPosition() const override;

    std::atomic<bool> playing { false };
    std::atomic<double> bpm { 120.0 };
    std::atomic<double> sampleRate { 44100.0 };
    /** Sample position of the next live block. */
    std::atomic<long long> position { 0 };
    /** Position of a block rendered ahead of the live one (the lead), -1 while rendering live. */
    std::atomic<long long> renderPosition { -1 };
};
