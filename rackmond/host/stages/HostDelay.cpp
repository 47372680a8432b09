/*
 * Runs a stereo feedback delay in place over two circular lines that share one write index. The
 * setter holds values to their ranges and raises a flag; the block routine turns them into a
 * sample count, a filter coefficient and a feedback gain before its loop. The lines must be sized
 * first, since empty ones make processing return at once.
 */
#include "rackmond/host/stages/HostDelay.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/host/core/HostSampleGuard.h"

#include <algorithm>
#include <cmath>

namespace
{
// NaN lands on the lower bound.
float holdTo (double v, double lo, double hi) noexcept
{
    return (float) (v > lo ? (v < hi ? v : hi) : lo);
}
} // namespace

void HostDelay::prepare (double rate)
{
    sampleRate = rate > 0.0 ? rate : 48000.0;
    // The extra sample makes room for the longest delay: 2 s at 48000 Hz is 96000 samples in a
    // line of 96001.
    const size_t length = (size_t) (int) (2.0 * sampleRate) + 1;
    left.assign (length, 0.0f);
    right.assign (length, 0.0f);
    writeIndex = 0;
    lowL = lowR = 0.0f;
    pending.store (true);
}

void HostDelay::release()
{
    left = {};
    right = {};
    writeIndex = 0;
}

void HostDelay::setParameters (double time, double fb, double tone) noexcept
{
    timeSeconds.store (holdTo (time, 0.01, 2.0));
    feedbackValue.store (holdTo (fb, 0.0, 0.95));
    toneHz.store (holdTo (tone, 200.0, 20000.0));
    pending.store (true, std::memory_order_release);
}

void HostDelay::process (juce::AudioBuffer<float>& buffer) noexcept
{
    NATIVE_ASSERT_AUDIO_THREAD();
    const int length = (int) left.size();
    const int channels = buffer.getNumChannels();
    if (length < 2 || channels < 1)
        return;

    if (pending.exchange (false, std::memory_order_acquire))
    {
        const double samples = sampleRate * timeSeconds.load (std::memory_order_relaxed) + 0.5;
        // 0.28 s at 48000 Hz gives 13440.5, cut to 13440. The upper limit lets a single addition
        // of length bring a negative read index back into the line.
        delay = std::clamp ((int) samples, 1, length - 1);
        // A tone of 4000 Hz at 48000 Hz gives about 0.41, the share of the remaining distance the
        // filter moves per sample.
        lowPass = (float) (1.0 - std::exp (-2.0 * juce::MathConstants<double>::pi * toneHz.load (std::memory_order_relaxed) / sampleRate));
        feedbackInUse = feedbackValue.load (std::memory_order_relaxed);
    }
    if (! bothFinite (lowL, lowR))
        lowL = lowR = 0.0f;

    float* inL = buffer.getWritePointer (0);
    float* inR = channels > 1 ? buffer.getWritePointer (1) : inL;
    const int frames = buffer.getNumSamples();
    for (int i = 0; i < frames; ++i)
    {
        int r = writeIndex - delay;
        if (r < 0)
            r += length;
        const float yL = left[(size_t) r];
        const float yR = right[(size_t) r];
        lowL += lowPass * (yL - lowL);
        lowR += lowPass * (yR - lowR);
        // A non-finite sum would otherwise circulate in the lines for good.
        const float xL = inL[i];
        const float xR = inR[i];
        left[(size_t) writeIndex] = finiteOrZero (lowL * feedbackInUse + xL);
        right[(size_t) writeIndex] = finiteOrZero (lowR * feedbackInUse + xR);
        // In mono inR is inL, so both inputs had to be read before this write.
        inL[i] = yL;
        if (inR != inL)
            inR[i] = yR;
        if (++writeIndex >= length)
            writeIndex = 0;
    }
}
