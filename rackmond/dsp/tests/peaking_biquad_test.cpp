/*
 * Checks that tovel::peakingBiquad returns exactly the doubles of two reference formulas kept
 * here, one with a free Q and one with Q fixed at 1. The test walks a grid of rates, frequencies
 * and gains, hands each point to the shared design and to the references, and counts the results
 * whose five coefficients differ in any bit.
 */
#include "rackmond/dsp/PeakingBiquad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
constexpr double pi = 3.14159265358979323846;

// The insert-rack EQ's peaking section as first written.
tovel::BiquadCoefficients firstRackPeaking (double frequency, double gainDb, double q, double fs)
{
    const double w = 2.0 * pi * frequency / fs;
    const double s = std::sin (w), c = std::cos (w);
    const double A = std::pow (10.0, gainDb / 40.0);
    const double alpha = s / (2.0 * q);
    // The grouping of these operations is part of the reference: an algebraically equal rewrite
    // can round differently and break the bit comparison.
    const double b0 = 1 + alpha * A, b1 = -2 * c, b2 = 1 - alpha * A, a0 = 1 + alpha / A, a1 = -2 * c, a2 = 1 - alpha / A;
    return { b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0 };
}

// The track EQ's band (Q = 1) as first written, before its float rounding.
tovel::BiquadCoefficients firstTrackPeaking (double f, double gainDb, double sampleRate)
{
    const double a = std::pow (10.0, gainDb / 40.0);
    const double w0 = 2.0 * static_cast<double> (3.141592653589793238L) * f / sampleRate;
    const double alpha = std::sin (w0) / 2.0;
    const double a0 = 1.0 + alpha / a;
    const double b1 = -2.0 * std::cos (w0) / a0;
    return { (1.0 + alpha * a) / a0, b1, (1.0 - alpha * a) / a0, b1, (1.0 - alpha / a) / a0 };
}

bool same (const tovel::BiquadCoefficients& x, const tovel::BiquadCoefficients& y)
{
    // Comparing bytes is stricter than ==, since 0.0 and -0.0 count as different.
    const double a[] { x.b0, x.b1, x.b2, x.a1, x.a2 }, b[] { y.b0, y.b1, y.b2, y.a1, y.a2 };
    return std::memcmp (a, b, sizeof a) == 0;
}
} // namespace

TEST (PeakingBiquad, GivesBothFirstDesignsBitForBit)
{
    // One design serves both EQs only because both computed the same doubles.
    int checked = 0, rackDiffers = 0, trackDiffers = 0;
    for (const double rate : { 8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
        for (const double wanted : { 20.0, 31.7, 100.0, 440.0, 1000.0, 2500.5, 9000.0, 15000.0, 20000.0 })
            for (const double gainDb : { -24.0, -6.5, -0.1, 0.0, 0.1, 3.0, 12.0, 24.0 })
            {
                // The cap keeps the frequency below half the rate. At 8000 Hz it is 3800, so 9000,
                // 15000 and 20000 all test that same point.
                const double frequency = std::min (wanted, 0.475 * rate);
                for (const double q : { 0.1, 0.707, 1.0, 4.3, 18.0 })
                {
                    rackDiffers += ! same (tovel::peakingBiquad (frequency, gainDb, q, rate), firstRackPeaking (frequency, gainDb, q, rate));
                    ++checked;
                }
                // The track formula has no Q, so it is compared once per point, outside the Q
                // loop: 432 times against 2160 for the rack.
                trackDiffers += ! same (tovel::peakingBiquad (frequency, gainDb, 1.0, rate), firstTrackPeaking (frequency, gainDb, rate));
            }
    EXPECT_EQ (rackDiffers, 0) << "of " << checked;
    EXPECT_EQ (trackDiffers, 0);
}
