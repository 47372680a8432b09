#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <vector>

/** The comb and all-pass network of the built-in reverb: juce::Reverb's filters, tunings, gains
    and parameter smoothing, giving the same samples bit for bit, with each buffer position
    wrapped by a compare instead of a division (that division was a third of the reverb's time). */
class HostVerbNetwork
{
public:
    using Parameters = juce::Reverb::Parameters;

    HostVerbNetwork();

    // Owner, while the audio thread is not running the reverb:
    /** Sizes the buffers for the rate (clearing them) and restarts the smoothing. */
    void setSampleRate (double sampleRate);

    // Audio thread (or the owner while it is not running):
    /** New parameters, reached over 10 ms. */
    void setParameters (const Parameters& parameters) noexcept;
    const Parameters& getParameters() const noexcept { return parameters; }
    /** Clears every buffer. */
    void reset() noexcept;
    void processStereo (float* left, float* right, int frames) noexcept;
    void processMono (float* samples, int frames) noexcept;

private:
    static constexpr int numCombs = 8, numAllPasses = 4;

    struct Comb
    {
        std::vector<float> buffer;
        int index = 0;
        float last = 0.0f;
        void setSize (int size);
        void clear() noexcept;
        float process (float input, float damp, float feedback) noexcept;
    };
    struct AllPass
    {
        std::vector<float> buffer;
        int index = 0;
        void setSize (int size);
        void clear() noexcept;
        float process (float input) noexcept;
    };

    void updateDamping() noexcept;

    Parameters parameters;
    std::array<std::array<Comb, numCombs>, 2> comb;
    std::array<std::array<AllPass, numAllPasses>, 2> allPass;
    float gain = 0.015f;
    juce::SmoothedValue<float> damping, feedback, dryGain, wetGain1, wetGain2;
};
