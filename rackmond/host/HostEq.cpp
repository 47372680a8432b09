#include "rackmond/host/HostEq.h"

#include "rackmond/host/HostSampleGuard.h"

#include <algorithm>
#include <cmath>

bool HostEq::Coefficients::finite() const noexcept
{
    return std::isfinite (b0) && std::isfinite (b1) && std::isfinite (b2) && std::isfinite (a1) && std::isfinite (a2);
}

HostEq::Coefficients HostEq::peakingBand (double frequency, double gainDb, double sampleRate)
{
    const double a = std::pow (10.0, gainDb / 40.0);
    const double f = frequency < 20.0 ? 20.0 : std::min (frequency, 0.49 * sampleRate);
    const double w0 = 2.0 * juce::MathConstants<double>::pi * f / sampleRate;
    const double alpha = std::sin (w0) / 2.0;
    const double a0 = 1.0 + alpha / a;
    Coefficients c;
    c.b0 = (float) ((1.0 + alpha * a) / a0);
    c.b1 = (float) (-2.0 * std::cos (w0) / a0);
    c.a1 = c.b1;
    c.b2 = (float) ((1.0 - alpha * a) / a0);
    c.a2 = (float) ((1.0 - alpha / a) / a0);
    return c;
}

HostEq::HostEq() = default;

void HostEq::prepare (double rate)
{
    sampleRate = rate;
    for (auto& band : bands)
    {
        band.state = {};
        band.pending.store (true);
    }
}

bool HostEq::setBand (int band, double frequency, double gainDb) noexcept
{
    if (band < 0 || band >= numBands)
        return false;
    auto& b = bands[(size_t) band];
    b.frequency.store ((float) frequency);
    b.gainDb.store ((float) gainDb);
    b.pending.store (true);
    return true;
}

void HostEq::process (juce::AudioBuffer<float>& buffer) noexcept
{
    if (! enabled.load (std::memory_order_relaxed) || bypass.load (std::memory_order_relaxed))
        return;

    for (auto& band : bands)
    {
        if (band.pending.exchange (false, std::memory_order_acquire))
        {
            const auto c = peakingBand (band.frequency.load (std::memory_order_relaxed),
                                        band.gainDb.load (std::memory_order_relaxed), sampleRate);
            if (c.finite())
                band.coefficients = c;
        }
    }

    const int channels = std::min (2, buffer.getNumChannels());
    const int frames = buffer.getNumSamples();
    for (int ch = 0; ch < channels; ++ch)
    {
        float* x = buffer.getWritePointer (ch);
        for (auto& band : bands)
        {
            auto& s = band.state[(size_t) ch];
            // State that overflowed in an earlier block would otherwise stay non-finite for good.
            if (! bothFinite (s[0], s[1]))
                s = {};
            const auto c = band.coefficients;
            float s1 = s[0], s2 = s[1];
            for (int i = 0; i < frames; ++i)
            {
                const float in = x[i];
                const float y = c.b0 * in + s1;
                s1 = c.b1 * in - c.a1 * y + s2;
                s2 = c.b2 * in - c.a2 * y;
                x[i] = y;
            }
            s[0] = s1;
            s[1] = s2;
        }
        zeroNonFinite (x, frames);
    }
}
