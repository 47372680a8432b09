/*
 * Checks a device's settings against fixed limits and turns its key and scale into twelve flags by
 * pitch class, which NativeTuneTrajectory::setSettings stores so that the note search needs no
 * scale logic.
 */
#include "rackmond/dsp/NativeTuneSettings.h"

#include <cmath>

namespace
{
bool within (double value, double low, double high)
{
    return std::isfinite (value) && value >= low && value <= high;
}

constexpr std::array<bool, 12> g_majorSteps { true, false, true, false, true, true, false, true, false, true, false, true };
constexpr std::array<bool, 12> g_minorSteps { true, false, true, true, false, true, false, true, true, false, true, false };
} // namespace

bool NativeTuneSettings::valid (const NativeTuneSettings& s)
{
    // Negative key, scale and range compare as large unsigned values and fail.
    return static_cast<std::uint32_t> (s.key) <= 11 && static_cast<std::uint32_t> (s.scale) <= 3
        && static_cast<std::uint32_t> (s.range) <= 2 && within (s.retuneMs, 0.0, 400.0)
        && within (s.amountPercent, 0.0, 100.0) && within (s.humanizePercent, 0.0, 100.0)
        && within (s.toleranceCents, 0.0, 100.0) && within (s.formantShiftSemitones, -12.0, 12.0)
        && within (s.pitchOffsetSemitones, -12.0, 12.0) && within (s.vibratoPercent, 0.0, 200.0)
        && within (s.sensitivity, 0.0, 100.0) && within (s.referenceHz, 400.0, 480.0)
        && within (s.outputDb, -24.0, 12.0);
}

std::array<bool, 12> NativeTuneSettings::enabledNotes() const
{
    std::array<bool, 12> allowed {};
    for (int n = 0; n < 12; ++n)
    {
        // Semitones above the tonic; adding 12 before the second modulo keeps the index
        // non-negative. Key 9, n 0: -9 becomes 3, a minor-scale step, so C is allowed in A minor.
        const int step = ((n - key) % 12 + 12) % 12;
        switch (scale)
        {
            case 0: allowed[n] = g_majorSteps[step]; break;
            case 1: allowed[n] = g_minorSteps[step]; break;
            case 2: allowed[n] = true; break;
            // Custom notes are indexed by absolute pitch class, so the key has no effect here.
            default: allowed[n] = notes[n]; break;
        }
    }
    return allowed;
}
