#include "rackmond/studio/NativeAlignmentDelay.h"

#include "rackmond/base/NativeThreadCheck.h"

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
    NATIVE_ASSERT_MESSAGE_THREAD();
    maxDelay = (uint32_t) std::ceil (1.1 * rate);
    length = maxDelay + 1;
    bufferLeft.assign (length, 0.0f);
    bufferRight.assign (length, 0.0f);
    writeIndex = filled = 0;
    target = 0;
    fade.prepare (rate);
}

uint32_t NativeAlignmentDelay::largestInEffect() const
{
    const uint32_t now = std::max (target, fade.current);
    return crossfading() ? std::max (now, fade.previous) : now;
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
    NATIVE_ASSERT_AUDIO_THREAD();
    if (length == 0)
    {
        left = right = 0.0f;
        return;
    }
    const double t = fade.step (target);
    bufferLeft[writeIndex] = finiteOrZero (left);
    bufferRight[writeIndex] = finiteOrZero (right);
    const double pl = read (bufferLeft, fade.previous), cl = read (bufferLeft, fade.current);
    const double pr = read (bufferRight, fade.previous), cr = read (bufferRight, fade.current);
    left = (float) (pl + (cl - pl) * t);
    right = (float) (pr + (cr - pr) * t);

    writeIndex = writeIndex + 1 == length ? 0 : writeIndex + 1;
    filled = std::min (filled + 1, maxDelay);
}

void NativeAlignmentDelay::process (float* left, float* right, uint32_t frames)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    if (length == 0)
    {
        std::fill_n (left, frames, 0.0f);
        std::fill_n (right, frames, 0.0f);
        return;
    }
    uint32_t i = 0;
    for (; i < frames && (crossfading() || target != fade.current); ++i)
        tick (left[i], right[i]);
    if (i == frames)
        return;
    // Settled: the crossfade weight is 1, so each output is the sample at the current delay. All
    // the block's inputs go in first: a slot written in this block is read again at most d frames
    // later and overwritten only a whole buffer later, and no block is that long.
    const uint32_t n = frames - i;
    const uint32_t start = writeIndex;
    for (uint32_t done = 0; done < n;)
    {
        const uint32_t run = std::min (n - done, length - writeIndex);
        for (uint32_t k = 0; k < run; ++k)
        {
            bufferLeft[writeIndex + k] = finiteOrZero (left[i + done + k]);
            bufferRight[writeIndex + k] = finiteOrZero (right[i + done + k]);
        }
        done += run;
        writeIndex = writeIndex + run == length ? 0 : writeIndex + run;
    }
    // Frame k reads d behind its own slot, which it may only once d samples have been written.
    const uint32_t d = fade.current;
    const uint32_t silent = d > filled ? std::min (n, d - filled) : 0;
    std::fill_n (left + i, silent, 0.0f);
    std::fill_n (right + i, silent, 0.0f);
    uint32_t from = start + silent >= d ? start + silent - d : start + silent + length - d;
    if (from >= length)
        from -= length;
    for (uint32_t done = silent; done < n;)
    {
        const uint32_t run = std::min (n - done, length - from);
        std::copy_n (bufferLeft.data() + from, run, left + i + done);
        std::copy_n (bufferRight.data() + from, run, right + i + done);
        done += run;
        from = from + run == length ? 0 : from + run;
    }
    filled = (uint32_t) std::min<uint64_t> ((uint64_t) filled + n, maxDelay);
}
