/*
 * Reduces four channels of samples to peak values and logarithmic band levels. The constructor
 * plans the transform and tabulates the window curve. Then analyze runs the channels in turn
 * through the same scratch arrays, sums their bin powers into two sides and reduces each side to
 * bands. The scratch arrays and the power table are members, so calls on one instance must not
 * overlap.
 */
#include "rackmond/dsp/NativeSpectrumAnalyzer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace
{
constexpr double g_pi = 3.14159265358979323846;
constexpr double g_floor = 1e-12; // -120 dB
} // namespace

NativeSpectrumAnalyzer::NativeSpectrumAnalyzer()
    : time (NativeRealFft::allocateReal (size)), bins (NativeRealFft::allocateComplex (size / 2 + 1))
{
    fft.configure (size);
    for (int k = 0; k < size; ++k)
        hann[static_cast<std::size_t> (k)] = 0.5 - 0.5 * std::cos (2 * g_pi * k / size);
}

NativeSpectrumAnalyzer::Result NativeSpectrumAnalyzer::analyze (const NativeAnalysisWindow& window)
{
    Result result;
    for (auto& side : result.db)
        side.fill (-120.0f);
    const double rate = window.sampleRate;
    // A failed configure in the constructor shows up here as a size mismatch, and the caller gets
    // floor levels with zero identity fields.
    if (! std::isfinite (rate) || rate < 8000.0 || rate > 192000.0 || fft.size() != size || ! time || ! bins)
        return result;
    result.device = window.device;
    result.generation = window.generation;
    result.revision = window.revision;
    result.endFrame = window.endFrame;
    result.sampleRate = rate;
    result.maxFrequency = std::min (rate / 2, 20000.0);

    for (auto& side : power)
        side.fill (0.0);
    for (std::size_t channel = 0; channel < 4; ++channel)
    {
        const auto& samples = window.samples[channel];
        double peak = 0;
        for (std::size_t k = 0; k < static_cast<std::size_t> (size); ++k)
        {
            const double x = std::isfinite (samples[k]) ? samples[k] : 0.0;
            peak = std::max (peak, std::abs (x));
            time[k] = static_cast<float> (x * hann[k]);
        }
        result.peaks[channel] = static_cast<float> (peak);
        fft.forward (time.get(), bins.get());
        auto& side = power[channel / 2];
        for (std::size_t bin = 1; bin <= static_cast<std::size_t> (size / 2); ++bin)
        {
            const double re = bins[bin].real(), im = bins[bin].imag();
            // A full-scale sine centred on a bin gives magnitude 4096 / 4 = 2^10 under the Hann
            // window, so power 2^20 times 2^-21 is 0.5 per channel, and two such channels add up
            // to 1, or 0 dB. The Nyquist bin has no mirrored half, so its magnitude is doubled and
            // its scale is a quarter.
            const double scale = bin == static_cast<std::size_t> (size / 2) ? std::ldexp (1.0, -23) : std::ldexp (1.0, -21);
            side[bin] += std::isfinite (re) && std::isfinite (im) ? (re * re + im * im) * scale
                                                                  : std::numeric_limits<double>::infinity();
        }
    }

    const double top = result.maxFrequency;
    // Half a band step as a ratio, since centres lie 1/127 of the range apart. At 48 kHz h is
    // about 1.0276, so band 0 spans bins 1.66 to 1.75, widened to 1..2.
    const double h = std::pow (top / 20.0, 1.0 / 254.0);
    const double last = size / 2;
    for (int b = 0; b < bandCount; ++b)
    {
        const double centre = 20.0 * std::pow (top / 20.0, b / 127.0);
        double lo = std::floor (centre / h / rate * size);
        // Bin 0 holds DC and is left out of the sums above, so a low band starts at bin 1 instead.
        lo = lo == 0 ? 1 : std::min (lo, last);
        double hi = std::min (std::ceil (centre * h / rate * size), last);
        hi = std::max (hi, lo);
        for (std::size_t side = 0; side < 2; ++side)
        {
            double largest = 0;
            for (auto bin = static_cast<std::size_t> (lo); bin <= static_cast<std::size_t> (hi); ++bin)
                largest = std::max (largest, power[side][bin]);
            const double level = 10.0 * std::log10 (std::max (largest, g_floor));
            // A bin that overflowed is still the loudest thing there: the largest finite level, not inf.
            result.db[side][static_cast<std::size_t> (b)] = static_cast<float> (std::min (level, static_cast<double> (FLT_MAX)));
        }
    }
    return result;
}
