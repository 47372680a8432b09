#include "rackmond/studio/NativeSidechainTap.h"

#include <algorithm>
#include <cmath>

void NativeSidechainTap::prepare (double rate)
{
    device = keyLane = 0;
    maxDelay = (uint32_t) std::ceil (3.2 * rate);
    current = previous = requested = 0;
    fadeLength = std::max<uint32_t> (1, (uint32_t) std::ceil (0.02 * rate));
    fadePosition = fadeLength;
}

bool NativeSidechainTap::render (const NativeSidechainHistory* history, uint64_t deviceId, uint64_t keyLaneId,
                                 uint32_t frames, uint32_t delay, float* left, float* right)
{
    if (delay > maxDelay)
        return false;
    if (deviceId != device || keyLaneId != keyLane)
    {
        device = deviceId;
        keyLane = keyLaneId;
        current = previous = delay;
        fadePosition = fadeLength;
    }
    requested = delay;
    const bool readable = history != nullptr && history->isActive();
    const uint32_t captured = readable ? history->lastCaptureFrames() : 0;
    const uint32_t length = readable ? history->size() : 0;
    const uint32_t filled = readable ? history->filledFrames() : 0;
    // Frame i of the last capture sits at base + i; a delay d reads d frames before that.
    const uint32_t base = readable ? history->writePosition() + length - captured : 0;

    const auto sampleAt = [&] (uint32_t i, uint32_t d, bool rightChannel) -> double {
        if ((uint64_t) d + (captured - 1 - i) >= filled)
            return 0.0;
        uint32_t index = base + i - d;
        while (index >= length)
            index -= length;
        return rightChannel ? history->right (index) : history->left (index);
    };

    for (uint32_t i = 0; i < frames; ++i)
    {
        if (fadePosition >= fadeLength && delay != current)
        {
            previous = current;
            current = delay;
            fadePosition = 0;
        }
        if (fadePosition < fadeLength)
            ++fadePosition;
        const double t = (double) fadePosition / (double) fadeLength;
        if (! readable || i >= captured)
        {
            left[i] = right[i] = 0.0f;
            continue;
        }
        const double pl = sampleAt (i, previous, false), cl = sampleAt (i, current, false);
        const double pr = sampleAt (i, previous, true), cr = sampleAt (i, current, true);
        left[i] = (float) (pl + (cl - pl) * t);
        right[i] = (float) (pr + (cr - pr) * t);
    }
    return true;
}
