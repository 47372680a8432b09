#pragma once

#include <emmintrin.h>

#include <cmath>

/** Zeroes every non-finite sample in place; true when there was one. Every built-in stage runs
    this over its output so an overflow never reaches the next stage or the device. */
inline bool zeroNonFinite (float* samples, int frames) noexcept
{
    // Infinity and NaN are the floats whose exponent bits are all set.
    const __m128i exponent = _mm_set1_epi32 (0x7f800000);
    __m128i seen = _mm_setzero_si128();
    int i = 0;
    for (; i + 4 <= frames; i += 4)
    {
        const __m128 x = _mm_loadu_ps (samples + i);
        const __m128i bad = _mm_cmpeq_epi32 (_mm_and_si128 (_mm_castps_si128 (x), exponent), exponent);
        seen = _mm_or_si128 (seen, bad);
        _mm_storeu_ps (samples + i, _mm_andnot_ps (_mm_castsi128_ps (bad), x));
    }
    bool found = _mm_movemask_epi8 (seen) != 0;
    for (; i < frames; ++i)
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
