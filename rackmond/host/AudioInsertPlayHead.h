#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>

/** The transport the offline worker gives its plug-ins. There is no clock: only the
    fields of each "process" request move it. */
class AudioInsertPlayHead final : public juce::AudioPlayHead
{
public:
    // Reader thread (and the message thread while loading): store the transport.

    /** Sets the playing flag, tempo and position in samples of the next block. */
    void setTransport (bool playing, double bpm, int64_t position) noexcept;
    /** Sets the rate used to turn the position into seconds and quarter notes. */
    void setSampleRate (double rate) noexcept;

    // Plug-ins, from whichever thread runs them: read the transport.

    /** 4/4, the tempo, the position in samples; with a rate also seconds and, with a tempo, quarter notes. */
    juce::Optional<PositionInfo> getPosition() const override;
    /** The rate set last. */
    double getSampleRate() const noexcept { return sampleRate.load (std::memory_order_relaxed); }

private:
    // Each field is read on its own: a plug-in may see one request's tempo with another's position
    // only while the reader changes them, and the reader never does that during a block.
    std::atomic<bool> playing { false };
    std::atomic<double> bpm { 120.0 };
    std::atomic<double> sampleRate { 44100.0 };
    std::atomic<int64_t> position { 0 };
};
