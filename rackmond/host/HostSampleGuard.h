#pragma once

#include <cmath>

/** Zeroes every non-finite sample in place; true when there was one. Every built-in stage runs
    this over its output so an overflow never reaches the next stage or the device. */
inline bool zeroNonFinite (float* samples, int frames) noexcept
{
    bool found = false;
    for (int i = 0; i < frames; ++i)
    {
        if (! std::isfinite (samples[i]))
        {
            samples[i] = 0.0f;
            found = true;
        }
    }
    return found;
}

/** The value, or 0 where it is not finite: a meter or the next stage sees no NaN or infinity, and
    neither does a JSON reply. */
template <typename Value>
inline Value finiteOrZero (Value v) noexcept
{
    return std::isfinite (v) ? v : Value {};
}

/** Both floats finite. */
inline bool bothFinite (float a, float b) noexcept
{
    return std::isfinite (a) && std::isfinite (b);
}
