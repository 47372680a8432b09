/*
 * Runs a chain of peaking filters over the first two channels, in place. setBand() only stores the
 * wanted values and raises a flag; process() turns flagged values into coefficients at the start
 * of a block, so the filter maths uses one set throughout. The filter state carries over between
 * blocks until prepare() clears it.
 */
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
    // Divided by 40, not 20, because the factor acts twice at the centre, in numerator and
    // denominator: 6 dB gives about 1.41, and 1.41 squared is about 2.
    const double a = std::pow (10.0, gainDb / 40.0);
    // Keeps the centre below half the sample rate: at 44100 the top is 21609 Hz. A NaN frequency
    // passes through here and makes the coefficients non-finite.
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
        // Coefficients depend on the rate, so each band must be worked out again.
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
    // Raised after both values are stored, so a process() that sees the flag also sees them.
    b.pending.store (true);
    return true;
}

void HostEq::process (juce::AudioBuffer<float>& buffer) noexcept
{
    if (! enabled.load (std::memory_order_relaxed) || bypass.load (std::memory_order_relaxed))
        return;

    for (auto& band : bands)
    {
        // Cleared before the values are read: a setBand() arriving meanwhile raises it again, and
        // the next block picks up the change.
        if (band.pending.exchange (false, std::memory_order_acquire))
        {
            const auto c = peakingBand (band.frequency.load (std::memory_order_relaxed),
                                        band.gainDb.load (std::memory_order_relaxed), sampleRate);
            // Otherwise the band keeps its previous coefficients.
            if (c.finite())
                band.coefficients = c;
        }
    }

    const int channels = std::min (2, buffer.getNumChannels());
    const int frames = buffer.getNumSamples();
    if (channels < 1)
        return;
    // State that overflowed in an earlier block would otherwise stay non-finite for good.
    for (auto& band : bands)
        for (int ch = 0; ch < channels; ++ch)
            if (auto& s = band.state[(size_t) ch]; ! bothFinite (s[0], s[1]))
                s = {};
    float* left = buffer.getWritePointer (0);
    float* right = channels > 1 ? buffer.getWritePointer (1) : nullptr;
    for (auto& band : bands)
    {
        // Both channels in one pass: two independent recursions keep the core busy, and each
        // channel sees exactly the operations it would alone.
        const auto c = band.coefficients;
        auto& sl = band.state[0];
        float l1 = sl[0], l2 = sl[1];
        if (right == nullptr)
        {
            for (int i = 0; i < frames; ++i)
            {
                const float in = left[i];
                const float y = c.b0 * in + l1;
                // Needs the old l2, so it must come before the line that replaces l2.
                l1 = c.b1 * in - c.a1 * y + l2;
                l2 = c.b2 * in - c.a2 * y;
                left[i] = y;
            }
        }
        else
        {
            auto& sr = band.state[1];
            float r1 = sr[0], r2 = sr[1];
            for (int i = 0; i < frames; ++i)
            {
                const float inL = left[i], inR = right[i];
                const float yL = c.b0 * inL + l1;
                const float yR = c.b0 * inR + r1;
                l1 = c.b1 * inL - c.a1 * yL + l2;
                r1 = c.b1 * inR - c.a1 * yR + r2;
                l2 = c.b2 * inL - c.a2 * yL;
                r2 = c.b2 * inR - c.a2 * yR;
                left[i] = yL;
                right[i] = yR;
            }
            sr = { r1, r2 };
        }
        // Hands the state to the next block; without it each block would start with a click.
        sl = { l1, l2 };
    }
    // Cleans the output only; non-finite state is reset at the start of the next block that is
    // processed.
    zeroNonFinite (left, frames);
    if (right != nullptr)
        zeroNonFinite (right, frames);
}
