#pragma once

#include "rackmond/host/stages/HostVerbNetwork.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

/** The built-in reverb of a track and of the shared engine's send-A bus: juce::Reverb's network
    (HostVerbNetwork) behind six settings of its own. The command reader stores settings and marks
    them pending; the audio thread maps and applies them at its next block, and alone touches the
    reverb's memory. */
class HostVerb
{
public:
    /** The six settings, in the order the words give them. */
    struct Settings
    {
        float size, secondSize, mix, decaySeconds, damping, width;
    };
    static constexpr Settings trackDefaults { 0.6f, 0.4f, 0.6f, 2.5f, 0.4f, 0.35f };
    static constexpr Settings busDefaults { 0.6f, 0.5f, 1.0f, 2.5f, 0.4f, 1.0f };

    /** The reverb parameters for a set of settings; a member is NaN when a setting cannot give a
        usable value (the last good parameters then stay). */
    static juce::Reverb::Parameters mapSettings (const Settings& settings) noexcept;

    HostVerb() = default;

    // Owner, while the audio thread is not running this stage (device start, load):
    /** Gives the rate (44100 when not above 0) to the reverb, clears its memory, applies the
        current settings without a ramp and leaves them marked pending. */
    void prepare (double sampleRate);
    double preparedRate() const noexcept { return rate; }

    // Command reader thread (track and bus words; `main` for the bus defaults):
    /** "verb_on": switching off also has the audio thread clear the reverb's memory before the
        reverb runs again. */
    void setEnabled (bool on) noexcept;
    /** "verb_bypass". */
    void setBypass (bool on) noexcept { bypass.store (on); }
    /** "verb_set": all six stored as given, then marked pending. */
    void setParameters (double size, double secondSize, double mix, double decaySeconds, double damping, double width) noexcept;
    /** "bus_verb_set": the four with mix 1.0 and decay 2.5 s, then marked pending. */
    void setBusParameters (double size, double secondSize, double damping, double width) noexcept;
    /** The bus reverb's start: bus defaults, enabled, pending. */
    void storeBusDefaults() noexcept;
    Settings settings() const noexcept;
    bool isEnabled() const noexcept { return enabled.load(); }
    bool isBypassed() const noexcept { return bypass.load(); }

    // Audio thread:
    /** Reverberates channel 0 (mono) or channels 0 and 1 in place; nothing when disabled or bypassed. */
    void process (juce::AudioBuffer<float>& buffer) noexcept;
    /** The parameters the reverb runs with. */
    const juce::Reverb::Parameters& appliedParameters() const noexcept { return reverb.getParameters(); }

private:
    void store (const Settings& s) noexcept;
    bool applyPending() noexcept;

    HostVerbNetwork reverb;
    std::atomic<float> size { trackDefaults.size };
    std::atomic<float> secondSize { trackDefaults.secondSize };
    std::atomic<float> mix { trackDefaults.mix };
    std::atomic<float> decaySeconds { trackDefaults.decaySeconds };
    std::atomic<float> damping { trackDefaults.damping };
    std::atomic<float> width { trackDefaults.width };
    std::atomic<bool> enabled { false };
    std::atomic<bool> bypass { false };
    std::atomic<bool> pending { true };
    // Set by the reader when the stage is switched off, taken by the audio thread.
    std::atomic<bool> clearRequested { false };
    // Audio thread only: the last block left non-finite samples behind in the reverb.
    bool clearAtNextBlock = false;
    double rate = 44100.0;
};
