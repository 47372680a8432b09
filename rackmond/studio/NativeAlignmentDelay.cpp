#include "rackmond/studio/NativeAlignmentDelay.h"

#include <algorithm>
#include <cmath>

namespace
{
float finiteOrZero (float x)
{
    return std::isfinite (x) ? x : 0.0f;
}
} // namespace

void NativeAlignmentDelay::prepare (double rate)
{
    maxDelay = (uint32_t) std::ceil (1.1 * rate);
    length = maxDelay + 1;
    bufferLeft.assign (length, 0.0f);
    bufferRight.assign (length, 0.0f);
    writeIndex = filled = 0;
    current = previous = target = 0;
    fadeLength = std::max<uint32_t> (1, (uint32_t) std::ceil (0.02 * rate));
    fadePosition = fadeLength;
}

uint32_t NativeAlignmentDelay::largestInEffect() const
{
    const uint32_t now = std::max (target, current);
    return crossfading() ? std::max (now, previous) : now;
}

float NativeAlignmentDelay::read (const std::vector<float>& line, uint32_t delay) const
{
    if (delay > filled)
        return 0.0f;
    const uint32_t index = writeIndex >= delay ? writeIndex - delay : writeIndex + length - delay;
    return line[index];
}

void NativeAlignmentDelay::tick (float& left, float& right)
{
    if (length == 0)
    {
        left = right = 0.0f;
        return;
    }
    if (! crossfading() && target != current)
    {
        previous = current;
        current = target;
        fadePosition = 0;
    }
    if (fadePosition < fadeLength)
        ++fadePosition;
    const double t = (double) fadePosition / (double) fadeLength;

    bufferLeft[writeIndex] = finiteOrZero (left);
    bufferRight[writeIndex] = finiteOrZero (right);
    const double pl = read (bufferLeft, previous), cl = read (bufferLeft, current);
    const double pr = read (bufferRight, previous), cr = read (bufferRight, current);
    left = (float) (pl + (cl - pl) * t);
    right = (float) (pr + (cr - pr) * t);

    writeIndex = writeIndex + 1 == length ? 0 : writeIndex + 1;
    filled = std::min (filled + 1, maxDelay);
}

void NativeAlignmentDelay::process (float* left, float* right, uint32_t frames)
{
    if (length == 0)
    {
        std::fill_n (left, frames, 0.0f);
        std::fill_n (right, frames, 0.0f);
        return;
    }
    uint32_t i = 0;
    for (; i < frames && (crossfading() || target != current); ++i)
        tick (left[i], right[i]);
    // Settled: the crossfade weight is 1, so each output is the sample at the current delay.
    const uint32_t d = current;
    for (; i < frames; ++i)
    {
        bufferLeft[writeIndex] = finiteOrZero (left[i]);
        bufferRight[writeIndex] = finiteOrZero (right[i]);
        left[i] = read (bufferLeft, d);
        right[i] = read (bufferRight, d);
        writeIndex = writeIndex + 1 == length ? 0 : writeIndex + 1;
        if (filled < maxDelay)
            ++filled;
    }
}
