#pragma once

#include <array>
#include <cstdint>

/** The parameters of one pitch-correction (tune) device, in record order. */
struct NativeTuneSettings
{
    /** Tonic pitch class, 0..11 (0 = C). */
    std::int32_t key = 0;
    /** 0 major, 1 natural minor, 2 chromatic, 3 custom (notes). */
    std::int32_t scale = 0;
    /** Detection range: 0 = 65..400 Hz, 1 = 90..800 Hz, 2 = 150..1200 Hz. */
    std::int32_t range = 1;
    /** Allowed pitch classes of the custom scale. */
    std::array<bool, 12> notes { true, true, true, true, true, true, true, true, true, true, true, true };
    /** Larger analysis block (0.12 s instead of 0.064 s). */
    bool quality = false;
    /** Keep the formants while shifting. */
    bool formantCompensation = true;
    /** Correction time constant in ms, 0..400. */
    double retuneMs = 35.0;
    /** Share of the distance to the target that is corrected, 0..100 %. */
    double amountPercent = 100.0;
    /** Lengthens the retune time on held notes, 0..100 %. */
    double humanizePercent = 25.0;
    /** Distance left uncorrected, 0..100 cents. */
    double toleranceCents = 10.0;
    /** Formant shift, -12..12 semitones. */
    double formantShiftSemitones = 0.0;
    /** Constant transposition added to the correction, -12..12 semitones. */
    double pitchOffsetSemitones = 0.0;
    /** 100 keeps the natural vibrato, 0 removes it, 200 doubles it (0..200 %). */
    double vibratoPercent = 100.0;
    /** Detector sensitivity, 0..100. */
    double sensitivity = 60.0;
    /** Frequency of note 69 (A), 400..480 Hz. */
    double referenceHz = 440.0;
    /** Output gain, -24..12 dB. */
    double outputDb = 0.0;
    /** The rack's bypass of this device (passed to process, not used by the instance). */
    bool bypass = false;

    /** True when every field is within its range (numbers finite, ends included). */
    static bool valid (const NativeTuneSettings& settings);
    /** The allowed pitch classes 0..11 for key and scale. */
    std::array<bool, 12> enabledNotes() const;
};
