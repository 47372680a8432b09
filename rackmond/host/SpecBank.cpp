/*
 * Measures how loud the mono sum of a stereo signal is in a row of frequency bands. processBlock
 * runs each band-pass filter over the block and raises that band's held peak; takeLevels hands out
 * the peaks and zeroes them, so a reading covers the time since the last one. The peaks are
 * atomic, but coefficients and filter memory are not, so prepare must not overlap processBlock.
 */
#include "rackmond/host/SpecBank.h"

#include "rackmond/host/HostSampleGuard.h"

#include <algorithm>
#include <cmath>

double SpecBank::centreFrequency (int band, double rate) noexcept
{
    // Equal ratios between bands: band 0 lies at 50 Hz and band 15 at 50 * 320 = 16000 Hz. The
    // upper limit keeps a centre below half the rate, so at 22050 Hz band 15 moves to 9922.5 Hz.
    const double f = 50.0 * std::pow (320.0, band / 15.0);
    return std::min (std::max (f, 20.0), 0.45 * rate);
}

SpecBank::SpecBank()
{
    for (auto& level : levels)
        level.store (0.0f);
    prepare (44100.0);
}

void SpecBank::prepare (double sampleRate)
{
    const double rate = sampleRate > 0.0 ? sampleRate : 44100.0;
    for (int k = 0; k < numBands; ++k)
    {
        const double w0 = 2.0 * 3.14159265358979323846 * centreFrequency (k, rate) / rate;
        const double alpha = std::sin (w0) / 5.0;
        const double a0 = 1.0 + alpha;
        auto& b = bands[(size_t) k];
        b.b0 = (float) (alpha / a0);
        b.b2 = (float) (-alpha / a0);
        b.a1 = (float) (-2.0 * std::cos (w0) / a0);
        b.a2 = (float) ((1.0 - alpha) / a0);
        b.s1 = b.s2 = 0.0f;
    }
}

void SpecBank::processBlock (const float* left, const float* right, int frames) noexcept
{
    if (frames < 1)
        return;
    for (int k = 0; k < numBands; ++k)
    {
        auto& b = bands[(size_t) k];
        // Non-finite input from a plug-in must not silence the band for good.
        if (! bothFinite (b.s1, b.s2))
            b.s1 = b.s2 = 0.0f;
        float s1 = b.s1, s2 = b.s2, peak = 0.0f;
        for (int i = 0; i < frames; ++i)
        {
            const float x = (left[i] + right[i]) * 0.5f;
            const float y = b.b0 * x + s1;
            s1 = -b.a1 * y + s2;
            s2 = b.b2 * x - b.a2 * y;
            peak = std::max (peak, std::abs (y));
        }
        b.s1 = s1;
        b.s2 = s2;
        if (! std::isfinite (peak))
            continue;
        auto& level = levels[(size_t) k];
        float seen = level.load (std::memory_order_relaxed);
        // A failed exchange reloads seen, so a takeLevels that zeroes the peak in between only
        // causes another try with the new value.
        while (peak > seen && ! level.compare_exchange_weak (seen, peak, std::memory_order_relaxed))
        {
        }
    }
}

void SpecBank::takeLevels (float* destination) noexcept
{
    // Reading and zeroing are one step, so a peak stored between them cannot be lost.
    for (int k = 0; k < numBands; ++k)
        destination[k] = levels[(size_t) k].exchange (0.0f);
}
