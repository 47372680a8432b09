/*
 * Limits each block in place through two structures that advance together: a delay line per
 * channel, and a circular deque holding the peaks still inside the look-ahead window, largest at
 * the head. The head's peak sets a target gain, which process applies to the delayed samples, so
 * the gain has already dropped when the peak comes out. prepare has to succeed before audio
 * passes, since it sizes both structures for the rate. Settings travel separately through atomics
 * that process loads once at the start of a block.
 */
#include "rackmond/limiter/NativeOutputLimiter.h"

#include "rackmond/base/NativeThreadCheck.h"

#include <algorithm>
#include <cmath>

NativeOutputLimiter::NativeOutputLimiter() = default;

bool NativeOutputLimiter::prepare (double sampleRate)
{
    // Cleared before the check, so a refused rate also withdraws an earlier successful
    // preparation.
    prepared = false;
    if (! std::isfinite (sampleRate) || sampleRate < 8000.0 || sampleRate > 768000.0)
        return false;

    rate = sampleRate;
    window = std::max<uint32_t> (8, (uint32_t) std::ceil (0.005 * sampleRate));
    delayL.assign (window, 0.0f);
    delayR.assign (window, 0.0f);
    // One slot more than the delay, because the window covers the incoming sample and the m before
    // it, including the one now leaving the delay line.
    dequeValues.assign (window + 1, 0.0f);
    dequeStamps.assign (window + 1, 0);
    delayPos = dequeHead = dequeLength = 0;
    sampleCounter = 0;
    gain = 1.0;
    prepared = true;
    return true;
}

bool NativeOutputLimiter::setSettings (double ceilingDb, double releaseSeconds, int newMode)
{
    // All checks come before the first store, so a refused call leaves the three settings as they
    // were. The finite test on the release matters because a NaN would pass through clamp
    // unchanged.
    if (! std::isfinite (ceilingDb) || ceilingDb < -60.0 || ceilingDb > 0.0 || ! std::isfinite (releaseSeconds))
        return false;
    ceiling.store ((float) ceilingDb, std::memory_order_relaxed);
    release.store ((float) std::clamp (releaseSeconds, 0.001, 1.0), std::memory_order_relaxed);
    releaseMode.store (newMode == 1 ? 1u : 2u, std::memory_order_relaxed);
    return true;
}

namespace
{
inline float sanitise (float x)
{
    if (! std::isfinite (x))
        return 0.0f;
    return std::clamp (x, -1.0e6f, 1.0e6f);
}
} // namespace

NativeLimiterBlockResult NativeOutputLimiter::process (float* left, float* right, uint32_t frames)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    NativeLimiterBlockResult result;
    if (left == nullptr)
        return result;
    const bool stereo = right != nullptr && right != left;
    if (right == nullptr)
        right = left;

    if (! prepared)
    {
        std::fill (left, left + frames, 0.0f);
        if (stereo)
            std::fill (right, right + frames, 0.0f);
        result.frames = frames;
        return result;
    }

    const double releaseS = release.load (std::memory_order_relaxed);
    const bool programmeDependent = releaseMode.load (std::memory_order_relaxed) != 1;
    const double c = std::pow (10.0, ceiling.load (std::memory_order_relaxed) / 20.0);
    const double fixedCoeff = std::exp (-1.0 / (rate * releaseS));
    const uint32_t m = window;
    const uint32_t slots = m + 1;

    double g = gain;
    uint32_t pos = delayPos;
    uint32_t head = dequeHead;
    uint32_t length = dequeLength;
    uint64_t counter = sampleCounter;
    float peakL = 0.0f, peakR = 0.0f, minGain = 1.0f;
    double sumL = 0.0, sumR = 0.0;

    for (uint32_t i = 0; i < frames; ++i)
    {
        const float inL = sanitise (left[i]);
        const float inR = stereo ? sanitise (right[i]) : inL;

        const float outL0 = delayL[pos];
        const float outR0 = delayR[pos];
        delayL[pos] = inL;
        delayR[pos] = inR;
        if (++pos == m)
            pos = 0;

        // Drops peaks whose samples have already been output. The counter >= m test keeps the
        // unsigned subtraction from wrapping during the first m frames.
        while (length > 0 && counter >= m && dequeStamps[head] < counter - m)
        {
            head = head + 1 == slots ? 0 : head + 1;
            --length;
        }

        // The louder channel drives one gain for both, which preserves the stereo balance.
        const float a = std::max (std::abs (inL), std::abs (inR));
        while (length > 0)
        {
            const uint32_t tail = (head + length - 1) % slots;
            // Smaller or equal older peaks can go, as the new one outlasts them; what remains
            // falls strictly from head to tail.
            if (a < dequeValues[tail])
                break;
            --length;
        }
        const uint32_t slot = (head + length) % slots;
        dequeValues[slot] = a;
        dequeStamps[slot] = counter;
        ++length;

        const double p = dequeValues[head];
        const double target = p > c ? c / p : 1.0;
        if (g > target)
            g = target;
        else if (g < target)
        {
            // The release slows with deeper reduction: at a gain of 0.5 the time constant is 2.5
            // times the setting, so 0.05 s acts as 0.125 s, shrinking back as the gain recovers.
            const double k = programmeDependent ? std::exp (-1.0 / ((1.0 + 3.0 * (1.0 - g)) * releaseS * rate))
                                                : fixedCoeff;
            g = (g - target) * k + target;
        }

        const float gf = (float) g;
        const float outL = outL0 * gf;
        const float outR = outR0 * gf;
        left[i] = outL;
        if (stereo)
            right[i] = outR;
        ++counter;

        sumL += (double) outL * outL;
        sumR += (double) outR * outR;
        peakL = std::max (peakL, std::abs (outL));
        peakR = std::max (peakR, std::abs (outR));
        minGain = std::min (minGain, gf);
    }

    gain = g;
    delayPos = pos;
    dequeHead = head;
    dequeLength = length;
    sampleCounter = counter;

    result.frames = frames;
    result.peakL = peakL;
    result.peakR = peakR;
    result.minGain = minGain;
    result.sumSquaresL = sumL;
    result.sumSquaresR = sumR;
    return result;
}
