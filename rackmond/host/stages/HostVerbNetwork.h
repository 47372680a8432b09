#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <vector>

/** The comb and all-pass network of the built-in reverb: juce::Reverb's filters, tunings, gains
    and parameter smoothing, giving the same samples bit for bit. Each buffer position is wrapped
    by a compare instead of a division, the combs run four to an SSE register and the all-passes
    four samples at a time; every lane does the scalar filter's float operations in its order,
    and the comb outputs are summed in juce::Reverb's order. */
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
    // Frames of one pass through the network; its scratch lives on the stack.
    static constexpr int chunkFrames = 128;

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
    /** Runs the combs of `channels` channels over one chunk: `out` gets each channel's summed comb
        output; `steady`: damping and feedback hold their first values over the chunk. */
    template <int channels, bool steady>
    void processCombs (const float* input, const float* damp, const float* feedbackLevel, float* const* out, int frames) noexcept;
    /** Runs one channel's all-passes in series over `samples` in place. */
    void processAllPasses (int channel, float* samples, int frames) noexcept;
    /** Fills the chunk's per-frame damping, feedback and gains, in the smoothers' own steps; true
        when damping and feedback were at rest. */
    bool nextSmoothed (float* damp, float* feedbackLevel, float* dry, float* wet1, float* wet2, int frames) noexcept;

    Parameters parameters;
    std::array<std::array<Comb, numCombs>, 2> comb;
    std::array<std::array<AllPass, numAllPasses>, 2> allPass;
    float gain = 0.015f;
    juce::SmoothedValue<float> damping, feedback, dryGain, wetGain1, wetGain2;
};
