/*
 * Turns each detector result into a gliding pitch correction: the detected note is smoothed, the
 * smoothed value picks the target, and the correction moves towards the remaining distance. Call
 * reset before the first update, because NaN marks "no note" while the members start at 0 with no
 * note allowed. setSettings keeps the running state, so a change made mid-note glides in.
 */
#include "rackmond/dsp/NativeTuneTrajectory.h"

#include <cmath>
#include <limits>

namespace
{
constexpr double g_none = std::numeric_limits<double>::quiet_NaN();

int pitchClass (double note)
{
    const auto n = static_cast<long long> (note);
    return static_cast<int> (((n % 12) + 12) % 12);
}
} // namespace

void NativeTuneTrajectory::reset (const NativeTuneSettings& s)
{
    setSettings (s);
    target = detected = corrected = smoothed = candidate = g_none;
    correctionSemitones = 0;
    isVoiced = false;
    timeSinceChange = unvoicedTime = candidateTime = 0;
}

void NativeTuneTrajectory::setSettings (const NativeTuneSettings& s)
{
    settings = s;
    allowed = s.enabledNotes();
}

bool NativeTuneTrajectory::update (double detectedHz, double confidence, double elapsed)
{
    if (! std::isfinite (confidence) || ! std::isfinite (detectedHz) || detectedHz < 0 || ! std::isfinite (elapsed)
        || elapsed < 0)
        return false;
    if (detectedHz == 0 || confidence < 0.7)
    {
        unvoicedTime += elapsed;
        isVoiced = false;
        detected = corrected = g_none;
        // Shorter gaps keep target and correction, so a note resumes where it left off.
        if (unvoicedTime > 0.08)
        {
            smoothed = target = g_none;
            correctionSemitones = 0;
            timeSinceChange = 0;
        }
        return true;
    }
    const double d = 12.0 * std::log2 (detectedHz / settings.referenceHz) + 69.0;
    if (! std::isfinite (d))
        return false;
    unvoicedTime = 0;
    isVoiced = true;
    detected = d;

    // A jump above 1.5 semitones counts as a new note and skips the 75 ms smoothing.
    if (std::isnan (smoothed) || std::abs (d - smoothed) > 1.5)
        smoothed = d;
    else
        smoothed += (d - smoothed) * (1.0 - std::exp (-elapsed / 0.075));
    const double f = smoothed;

    double choice = g_none;
    double best = std::numeric_limits<double>::infinity();
    // An octave each way reaches every pitch class, so choice stays NaN only when none is allowed.
    for (double n = std::floor (f) - 12; n <= std::ceil (f) + 12; n += 1)
    {
        if (! allowed[static_cast<std::size_t> (pitchClass (n))])
            continue;
        const double distance = std::abs (n - f);
        if (distance < best) // ties keep the lower note
        {
            best = distance;
            choice = n;
        }
    }
    if (std::isnan (choice))
    {
        correctionSemitones = 0;
        target = g_none;
        corrected = d;
        return true;
    }
    // Hysteresis: between 60 and 61, target 60 holds up to about 60.56.
    if (! std::isnan (target) && allowed[static_cast<std::size_t> (pitchClass (target))]
        && std::abs (f - target) <= best + 0.12)
        choice = target;

    if (choice != target)
    {
        if (choice != candidate)
        {
            candidate = choice;
            candidateTime = 0;
        }
        candidateTime += elapsed;
        // The first target is taken at once; with 10 ms updates a later change lands on the third.
        if (std::isnan (target) || candidateTime >= 0.025)
        {
            target = choice;
            timeSinceChange = 0;
        }
    }
    else
    {
        candidateTime = 0;
    }
    timeSinceChange += elapsed;

    const double t = target;
    const double gap = t - f;
    const double sign = gap > 0 ? 1.0 : (gap < 0 ? -1.0 : 0.0);
    // A gap of 0.5 with 10 cents tolerance at 100 % gives 0.4; the vibrato term is zero at 100 %.
    const double wanted = sign * std::max (std::abs (gap) - settings.toleranceCents / 100.0, 0.0) * settings.amountPercent / 100.0
                        + settings.pitchOffsetSemitones + (settings.vibratoPercent / 100.0 - 1.0) * (d - f);
    // Rises from 0 at 0.2 s to 1 at 0.5 s on the same target.
    const double hold = std::min (std::max ((timeSinceChange - 0.2) / 0.3, 0.0), 1.0);
    const double retune = settings.retuneMs / 1000.0 + settings.humanizePercent / 100.0 * 0.3 * hold;
    // The 1 ms floor avoids dividing by zero when retune is 0.
    correctionSemitones += (wanted - correctionSemitones) * (1.0 - std::exp (-elapsed / std::max (retune, 0.001)));
    corrected = d + correctionSemitones;
    return true;
}
