#pragma once

#include "rackmond/dsp/NativeTuneSettings.h"

#include <array>

/** Note targeting of the tune device: the nearest allowed note with hysteresis, a 25 ms hold
    before a target change, an 80 ms hold over unvoiced gaps, and the correction's glide. */
class NativeTuneTrajectory
{
public:
    // Audio thread (and the control thread inside prepare).

    /** Takes the settings and their allowed notes and clears the state. */
    void reset (const NativeTuneSettings& settings);
    /** Replaces the settings and allowed notes in place. */
    void setSettings (const NativeTuneSettings& settings);
    /** One detector result after elapsed seconds; false for a non-finite or negative input. */
    bool update (double detectedHz, double confidence, double elapsed);

    /** The target note (MIDI number), NaN = none. */
    double targetNote() const { return target; }
    /** The last detected note, NaN = none. */
    double detectedNote() const { return detected; }
    /** Detected note plus correction, NaN = none. */
    double correctedNote() const { return corrected; }
    /** Current correction in semitones. */
    double correction() const { return correctionSemitones; }
    /** Whether the last result was voiced. */
    bool voiced() const { return isVoiced; }

private:
    double target = 0;
    double detected = 0;
    double corrected = 0;
    double correctionSemitones = 0;
    bool isVoiced = false;
    NativeTuneSettings settings {};
    std::array<bool, 12> allowed {};
    double smoothed = 0;
    double timeSinceChange = 0;
    double unvoicedTime = 0;
    double candidate = 0;
    double candidateTime = 0;
};
