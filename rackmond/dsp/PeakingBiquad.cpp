/*
 * Computes one normalised peaking section from frequency, gain and Q; rate and q must be non-zero.
 */
#include "rackmond/dsp/PeakingBiquad.h"

#include <cmath>

namespace tovel
{
namespace
{
constexpr double g_pi = 3.14159265358979323846;
} // namespace

BiquadCoefficients peakingBiquad (double frequency, double gainDb, double q, double rate)
{
    const double w = 2.0 * g_pi * frequency / rate;
    const double c = std::cos (w);
    // At 0 dB A is 1, making numerator and denominator equal: an identity section.
    const double A = std::pow (10.0, gainDb / 40.0);
    const double alpha = std::sin (w) / (2.0 * q);
    const double a0 = 1 + alpha / A;
    return { (1 + alpha * A) / a0, -2 * c / a0, (1 - alpha * A) / a0, -2 * c / a0, (1 - alpha / A) / a0 };
}

} // namespace tovel
