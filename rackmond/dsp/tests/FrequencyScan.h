#pragma once

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <vector>

/** Frequency of the strongest component near guess in x[from, from + count): for each step in
    turn, scans guess +- span steps around the best so far by Hann-windowed correlation with a
    sinusoid. Shared by the pitch tests and the rack benchmark. */
inline double strongestFrequencyNear (const std::vector<float>& x, std::size_t from, std::size_t count, double rate,
                                      double guess, std::initializer_list<double> steps, int span)
{
    constexpr double pi = 3.14159265358979323846;
    double best = guess;
    double bestPower = -1;
    for (double step : steps)
    {
        const double centre = best;
        for (int k = -span; k <= span; ++k)
        {
            const double hz = centre + k * step;
            double re = 0, im = 0;
            for (std::size_t i = 0; i < count; ++i)
            {
                const double w = 0.5 - 0.5 * std::cos (2 * pi * static_cast<double> (i) / static_cast<double> (count));
                const double phase = 2 * pi * hz * static_cast<double> (i) / rate;
                re += w * x[from + i] * std::cos (phase);
                im += w * x[from + i] * std::sin (phase);
            }
            if (re * re + im * im > bestPower)
            {
                bestPower = re * re + im * im;
                best = hz;
            }
        }
    }
    return best;
}
