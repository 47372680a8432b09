#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>

/** A track's built-in EQ: four peaking bands (Q = 1) on the first two channels of a block.
    The command reader stores band settings and marks the band pending; the audio thread
    recomputes that band's coefficients at its next block. Gains are kept as given: a band whose
    coefficients come out non-finite keeps the last good ones. */
class HostEq
{
public:
    static constexpr int numBands = 4;

    /** One band's biquad coefficients (a0 normalised to 1). */
    struct Coefficients
    {
        float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
        bool finite() const noexcept;
    };

    /** The peaking filter for a band: frequency held to 20 Hz .. 0.49 x rate, computed in double. */
    static Coefficients peakingBand (double frequency, double gainDb, double sampleRate);

    HostEq();

    // Owner, while the audio thread is not running this stage (device start, load):
    /** Stores the rate, clears the filter state and marks every band pending. */
    void prepare (double sampleRate);

    // Command reader thread (the track words):
    /** "eq_on" / "eq_off". */
    void setEnabled (bool on) noexcept { enabled.store (on); }
    /** "eq_bypass". */
    void setBypass (bool on) noexcept { bypass.store (on); }
    /** "eq_band": stores frequency and gain of band 0..3 unclamped and marks it pending; false
        (and nothing stored) for any other band. */
    bool setBand (int band, double frequency, double gainDb) noexcept;
    bool isEnabled() const noexcept { return enabled.load(); }
    bool isBypassed() const noexcept { return bypass.load(); }
    float bandFrequency (int band) const noexcept { return bands[(size_t) band].frequency.load(); }
    float bandGain (int band) const noexcept { return bands[(size_t) band].gainDb.load(); }

    // Audio thread:
    /** Runs channel 0, then channel 1, through the four bands in place; nothing when disabled or
        bypassed (pending bands then wait). */
    void process (juce::AudioBuffer<float>& buffer) noexcept;
    /** The coefficients in use for a band (audio thread, or while it is not running). */
    Coefficients coefficients (int band) const noexcept { return bands[(size_t) band].coefficients; }

private:
    struct Band
    {
        std::atomic<float> frequency { 1000.0f };
        std::atomic<float> gainDb { 0.0f };
        std::atomic<bool> pending { true };
        // Audio thread only.
        Coefficients coefficients;
        std::array<std::array<float, 2>, 2> state {}; // [channel][s1, s2]
    };

    /** The four bands over `channels` channels of samples, in place. */
    template <int channels>
    void runBands (std::array<float*, 2> samples, int frames) noexcept;

    std::array<Band, numBands> bands;
    std::atomic<bool> enabled { false };
    std::atomic<bool> bypass { false };
    double sampleRate = 44100.0;
};
