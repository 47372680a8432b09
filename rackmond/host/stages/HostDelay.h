#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <vector>

/** The shared engine's send-B bus delay: a stereo feedback delay of at most 2 s with a one-pole
    low-pass in the feedback path. It outputs only the delayed signal. The command reader stores
    settings and marks them pending; the audio thread applies them at its next block. */
class HostDelay
{
public:
    HostDelay() = default;

    // Owner, while the audio thread is not running (device start):
    /** Sizes both lines to int(2 x rate) + 1 zeroed samples (rate 48000 when not above 0),
        clears the filter state and marks the settings pending. */
    void prepare (double sampleRate);
    /** Frees the lines; process then does nothing until the next prepare. */
    void release();

    // Command reader thread ("bus_delay_set"):
    /** Time held to 0.01..2 s, feedback to 0..0.95, tone to 200..20000 Hz (NaN becomes the lower
        bound), then marked pending. */
    void setParameters (double timeSeconds, double feedback, double toneHz) noexcept;
    float time() const noexcept { return timeSeconds.load(); }
    float feedback() const noexcept { return feedbackValue.load(); }
    float tone() const noexcept { return toneHz.load(); }

    // Audio thread:
    /** Replaces channels 0 and 1 with the delayed signal (a mono block feeds both lines and gets
        the left one); nothing while the lines are empty. */
    void process (juce::AudioBuffer<float>& buffer) noexcept;
    /** The delay in samples in use. */
    int delaySamples() const noexcept { return delay; }
    int lineLength() const noexcept { return (int) left.size(); }

private:
    std::atomic<float> timeSeconds { 0.28f };
    std::atomic<float> feedbackValue { 0.35f };
    std::atomic<float> toneHz { 4000.0f };
    std::atomic<bool> pending { true };
    // Audio thread only (sized by prepare).
    std::vector<float> left, right;
    int writeIndex = 0;
    int delay = 1;
    float lowPass = 0.5f;
    float feedbackInUse = 0.35f;
    float lowL = 0.0f, lowR = 0.0f;
    double sampleRate = 48000.0;
};
