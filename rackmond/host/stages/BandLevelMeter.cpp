/*
 * Runs the mono mix of a track through 16 band-pass filters and keeps each band's loudest output
 * until a reader collects it. prepare sets the filters and must not run alongside processBlock.
 * The atomic `levels` are what the audio thread, which raises them, shares with takeLevels, which
 * reads and clears them.
 */
#include "rackmond/host/stages/BandLevelMeter.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/host/core/HostSampleGuard.h"

#include <algorithm>
#include <cmath>

double BandLevelMeter::centreFrequency (int band, double rate) noexcept
{
    const double f = 50.0 * std::pow (320.0, band / 15.0);
    // At a rate of 22050 Hz the cap is 9922.5 Hz, so bands 14 and 15, which would lie at about
    // 10900 and 16000 Hz, share that centre.
    return std::min (std::max (f, 20.0), 0.45 * rate);
}

BandLevelMeter::BandLevelMeter()
{
    for (auto& level : levels)
        level.store (0.0f);
    prepare (44100.0);
}

void BandLevelMeter::prepare (double sampleRate)
{
    const double rate = sampleRate > 0.0 ? sampleRate : 44100.0;
    for (int k = 0; k < numBands; ++k)
    {
        const double w0 = 2.0 * 3.14159265358979323846 * centreFrequency (k, rate) / rate;
        const double alpha = std::sin (w0) / 5.0;
        const double a0 = 1.0 + alpha;
        const auto i = (size_t) k;
        b0[i] = (float) (alpha / a0);
        b2[i] = (float) (-alpha / a0);
        a1[i] = (float) (-2.0 * std::cos (w0) / a0);
        a2[i] = (float) ((1.0 - alpha) / a0);
        s1[i] = s2[i] = 0.0f;
    }
}

void BandLevelMeter::processBlock (const float* left, const float* right, int frames) noexcept
{
    NATIVE_ASSERT_AUDIO_THREAD();
    if (frames < 1)
        return;
    // Non-finite input from a plug-in must not silence a band for good.
    for (size_t k = 0; k < (size_t) numBands; ++k)
        if (! bothFinite (s1[k], s2[k]))
            s1[k] = s2[k] = 0.0f;
    alignas (64) Lane peak {};
    for (int i = 0; i < frames; ++i)
    {
        const float x = (left[i] + right[i]) * 0.5f;
        for (size_t k = 0; k < (size_t) numBands; ++k)
        {
            const float y = b0[k] * x + s1[k];
            // Uses s2 from the previous sample, so it has to come before the update of s2.
            s1[k] = -a1[k] * y + s2[k];
            s2[k] = b2[k] * x - a2[k] * y;
            peak[k] = std::max (peak[k], std::abs (y));
        }
    }
    for (size_t k = 0; k < (size_t) numBands; ++k)
    {
        if (! std::isfinite (peak[k]))
            continue;
        auto& level = levels[k];
        float seen = level.load (std::memory_order_relaxed);
        // takeLevels can clear the level in between; a failed exchange reloads `seen`, and the
        // peak is then compared with the new value.
        while (peak[k] > seen && ! level.compare_exchange_weak (seen, peak[k], std::memory_order_relaxed))
        {
        }
    }
}

void BandLevelMeter::takeLevels (float* destination) noexcept
{
    for (int k = 0; k < numBands; ++k)
        destination[k] = levels[(size_t) k].exchange (0.0f);
}
