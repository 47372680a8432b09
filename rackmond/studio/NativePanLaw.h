#pragma once

#include <array>
#include <cmath>
#include <numbers>

/** The Studio engine's stereo pan law as a 2×2 gain matrix (left-from-left, left-from-right,
    right-from-left, right-from-right): panning left keeps the left input at the gain and moves the
    right input across (cos w to the left, sin w to the right); panning right mirrors it. The centre
    and both ends are exact, since cos(π/2) is 6e-17 rather than 0 and would leak. */
inline std::array<double, 4> nativePanMatrix (double gain, double pan)
{
    if (pan == 0.0)
        return { gain, 0.0, 0.0, gain };
    if (pan <= -1.0)
        return { gain, gain, 0.0, 0.0 };
    if (pan >= 1.0)
        return { 0.0, 0.0, gain, gain };
    if (pan < 0.0)
    {
        const double w = (pan + 1.0) * std::numbers::pi / 2.0;
        return { gain, gain * std::cos (w), 0.0, gain * std::sin (w) };
    }
    const double w = pan * std::numbers::pi / 2.0;
    return { gain * std::cos (w), 0.0, gain * std::sin (w), gain };
}
