#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

/** A track's built-in feed-forward compressor on the first two channels of a block, with a
    gain-reduction envelope in dB that attacks and releases exponentially. Level detection and the
    reduction gain work in the log domain with series approximations of the logarithm and the
    power (accurate to a few float roundings), four frames at a time. Threshold and makeup are kept
    as given: a makeup too large for a float gain keeps the last good gain, and samples that still
    overflow come out as silence. */
class HostComp
{
public:
    HostComp() = default;

    // Owner, while the audio thread is not running this stage (device start, load):
    /** Stores the rate (44100 when not above 0) and clears the envelope. */
    void prepare (double sampleRate);

    // Command reader thread (the track words):
    /** "comp_on". */
    void setEnabled (bool on) noexcept { enabled.store (on); }
    /** "comp_bypass". */
    void setBypass (bool on) noexcept { bypass.store (on); }
    /** "comp_set": threshold and makeup as given; ratio at least 1, attack at least 0.1 ms,
        release at least 1 ms (NaN becomes that lower bound). */
    void setParameters (double thresholdDb, double ratio, double attackMs, double releaseMs, double makeupDb) noexcept;
    /** The largest gain reduction in dB since the last call, then reset to 0 ("gr"). */
    float takeGainReductionPeak() noexcept { return grPeak.exchange (0.0f); }
    bool isEnabled() const noexcept { return enabled.load(); }
    bool isBypassed() const noexcept { return bypass.load(); }
    float threshold() const noexcept { return thresholdDb.load(); }
    float ratio() const noexcept { return ratioValue.load(); }
    float attack() const noexcept { return attackMs.load(); }
    float release() const noexcept { return releaseMs.load(); }
    float makeup() const noexcept { return makeupDb.load(); }

    // Audio thread:
    /** Compresses in place; nothing when disabled or bypassed. */
    void process (juce::AudioBuffer<float>& buffer) noexcept;
    /** The current gain reduction in dB. */
    float envelopeDb() const noexcept { return envelope; }

private:
    std::atomic<float> thresholdDb { -18.0f };
    std::atomic<float> ratioValue { 4.0f };
    std::atomic<float> attackMs { 10.0f };
    std::atomic<float> releaseMs { 100.0f };
    std::atomic<float> makeupDb { 2.0f };
    std::atomic<bool> enabled { false };
    std::atomic<bool> bypass { false };
    std::atomic<float> grPeak { 0.0f };
    double sampleRate = 44100.0;
    // Audio thread only.
    float envelope = 0.0f;
    float makeupGain = 1.0f;
};
