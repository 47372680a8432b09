/*
 * Estimates the pitch of a voice from its recent past. Each input sample passes a four-stage
 * low-pass in push, which stores one of every factor results in a ring. On request, analyze copies
 * the newest stretch into a linear frame, compares it with itself shifted by each lag and turns
 * the first good match into a frequency. The caller decides when to analyse, using the hop and
 * minimum fill that prepare derives from the rate.
 */
#include "rackmond/dsp/NativeTuneDetector.h"

#include "rackmond/base/NativeThreadCheck.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double g_pi = 3.14159265358979323846;
} // namespace

NativeTuneDetector::LagPlan NativeTuneDetector::lagPlan (double decimatedRate, double minHz, double maxHz)
{
    LagPlan plan;
    // The caps are applied before the casts and keep the arrays in bounds: T and W reach at most
    // 510, so a frame has at most 1021 samples. For 90..800 Hz at 12 kHz the lags are 15..134 and
    // the window is 256.
    plan.maxLag = static_cast<int> (std::min (std::ceil (decimatedRate / minHz), 510.0));
    plan.window = std::clamp (plan.maxLag, 256, 512);
    plan.minLag = static_cast<int> (std::min (std::max (std::floor (decimatedRate / maxHz), 2.0), 511.0));
    return plan;
}

bool NativeTuneDetector::prepare (double sampleRate)
{
    prepared = false;
    if (! std::isfinite (sampleRate) || sampleRate <= 0)
        return false;
    rate = sampleRate;
    // Rounding down keeps the decimated rate at 12 kHz or more for inputs of at least that rate:
    // 44.1 kHz gives factor 3 and 14.7 kHz, a hop of 147 and a minimum fill of 633.
    factor = std::max (1, static_cast<int> (std::floor (rate / 12000.0)));
    decimated = rate / factor;
    hop = static_cast<int> (std::lround (0.01 * decimated));
    minFill = static_cast<int> (std::ceil (0.043 * decimated));
    lowPass = 1.0 - std::exp (-2.0 * g_pi * 2200.0 / rate);
    prepared = true;
    clear();
    return true;
}

void NativeTuneDetector::clear()
{
    detectedHz = 0;
    detectedConfidence = 0;
    frameRms = 0;
    latencySeconds = 0.02;
    for (double& s : stages)
        s = 0;
    ring.fill (0.0f);
    writeIndex = 0;
    filled = 0;
    decimationCount = 0;
}

bool NativeTuneDetector::push (float sample)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    // The filter runs on every input sample, ahead of the decimation, to weaken what would
    // otherwise alias into the stored signal.
    stages[0] += lowPass * (sample - stages[0]);
    stages[1] += lowPass * (stages[0] - stages[1]);
    stages[2] += lowPass * (stages[1] - stages[2]);
    stages[3] += lowPass * (stages[2] - stages[3]);
    if (++decimationCount < factor)
        return false;
    decimationCount = 0;
    ring[static_cast<std::size_t> (writeIndex)] = static_cast<float> (stages[3]);
    writeIndex = (writeIndex + 1) % ringSize;
    filled = std::min (filled + 1, ringSize);
    return true;
}

bool NativeTuneDetector::analyze (double minHz, double maxHz, double sensitivity)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    if (! prepared || ! std::isfinite (minHz) || ! std::isfinite (maxHz) || ! std::isfinite (sensitivity) || minHz <= 0
        || minHz > maxHz)
        return false;
    const double sr = decimated;
    const LagPlan plan = lagPlan (sr, minHz, maxHz);
    const int T = plan.maxLag;
    const int W = plan.window;
    const int L = T + W;
    // Each one-pole stage delays low frequencies by (1 - a) / a samples, and the frame's middle is
    // L / 2 stored samples old. At 48 kHz with 90..800 Hz that is 0.25 ms + 16.25 ms = 16.5 ms.
    latencySeconds = 4.0 * (1.0 - lowPass) / (lowPass * rate) + L / (2.0 * sr);

    // The newest L + 1 stored samples, oldest first.
    const int length = L + 1;
    double energy = 0;
    for (int i = 0; i < length; ++i)
    {
        const int age = length - i; // 1 = newest
        float value = 0.0f;
        // Ages beyond what has been stored since clear read as silence.
        if (age <= filled)
            value = ring[static_cast<std::size_t> ((writeIndex - age + ringSize) % ringSize)];
        frame[static_cast<std::size_t> (i)] = value;
        energy += static_cast<double> (value) * value;
    }
    frameRms = std::sqrt (energy / length);
    // A frame below about -60 dB full scale counts as having no pitch, which is still a completed
    // analysis.
    if (frameRms < 0.001)
    {
        detectedHz = 0;
        detectedConfidence = 0;
        return true;
    }

    normalised[0] = 1.0;
    double running = 0;
    for (int tau = 1; tau <= T; ++tau)
    {
        double d = 0;
        for (int j = 0; j < W; ++j)
        {
            const double diff = static_cast<double> (frame[static_cast<std::size_t> (j)]) - frame[static_cast<std::size_t> (j + tau)];
            d += diff * diff;
        }
        running += d;
        // The difference divided by its mean over lags 1..tau. A constant frame has no difference
        // at all and gets 1, which avoids 0 / 0 and stays above the threshold.
        normalised[static_cast<std::size_t> (tau)] = running <= 1e-20 ? 1.0 : d * tau / running;
    }

    const double threshold = 0.06 + 0.002 * std::clamp (sensitivity, 0.0, 100.0);
    // The first dip under the threshold wins, not the deepest, because multiples of the period
    // match as well and would read an octave or more too low. The loop stops at T - 1 since it
    // looks one lag ahead.
    for (int tau = plan.minLag; tau <= T - 1; ++tau)
    {
        const auto t = static_cast<std::size_t> (tau);
        const double here = normalised[t];
        if (here < threshold && here <= normalised[t - 1] && here < normalised[t + 1])
        {
            // A parabola through the three points places the minimum between lags. Values 0.3,
            // 0.1, 0.2 around lag 60 give a shift of 0.1 / 0.6 = 0.167, so 12 kHz reads as 199.4
            // Hz instead of 200.
            const double den = normalised[t - 1] - 2 * here + normalised[t + 1];
            double shift = 0;
            if (std::abs (2 * den) > 1e-12)
                shift = std::clamp ((normalised[t - 1] - normalised[t + 1]) / (2 * den), -0.5, 0.5);
            detectedHz = sr / (tau + shift);
            detectedConfidence = 1.0 - here;
            return true;
        }
    }
    detectedHz = 0;
    detectedConfidence = 0;
    return true;
}
