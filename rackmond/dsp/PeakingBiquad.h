#pragma once

namespace tovel
{

/** One second-order section, already divided by a0; the default is the identity section. */
struct BiquadCoefficients
{
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

/** The Audio EQ Cookbook peaking filter, computed in double; the frequency is used as given (the
    callers hold it to their own ranges). Shared by the insert-rack EQ and the tracks' EQ. */
BiquadCoefficients peakingBiquad (double frequency, double gainDb, double q, double rate);

} // namespace tovel
