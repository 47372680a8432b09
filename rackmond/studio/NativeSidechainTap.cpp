/*
 * Renders a key signal from a ring of past audio. A render first checks whether the source
 * changed, which jumps the fade to the new delay, then reads the history's state once and blends
 * two delayed reads for each frame. Prepare has to run first: until then the maximum delay is 0
 * and any longer delay is refused.
 */
#include "rackmond/studio/NativeSidechainTap.h"

#include "rackmond/base/NativeThreadCheck.h"

#include <algorithm>
#include <cmath>

void NativeSidechainTap::prepare (double rate)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    device = keyLane = 0;
    maxDelay = (uint32_t) std::ceil (3.2 * rate);
    requested = 0;
    fade.prepare (rate);
}

bool NativeSidechainTap::render (const NativeSidechainHistory* history, uint64_t deviceId, uint64_t keyLaneId,
                                 uint32_t frames, uint32_t delay, float* left, float* right)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    if (delay > maxDelay)
        return false;
    if (deviceId != device || keyLaneId != keyLane)
    {
        device = deviceId;
        keyLane = keyLaneId;
        fade.jump (delay);
    }
    requested = delay;
    const bool readable = history != nullptr && history->isActive();
    const uint32_t captured = readable ? history->lastCaptureFrames() : 0;
    const uint32_t length = readable ? history->size() : 0;
    const uint32_t filled = readable ? history->filledFrames() : 0;
    // Frame i of the last capture sits at base + i; a delay d reads d frames before that.
    const uint32_t base = readable ? history->writePosition() + length - captured : 0;

    const auto sampleAt = [&] (uint32_t i, uint32_t d, bool rightChannel) -> double {
        // The left side is the frame's age: captured 64, i 0 and d 200 give 263, so at least 264
        // filled frames are needed. Passing also keeps base + i - d from wrapping below zero while
        // filled is at most length.
        if ((uint64_t) d + (captured - 1 - i) >= filled)
            return 0.0;
        uint32_t index = base + i - d;
        while (index >= length)
            index -= length;
        return rightChannel ? history->right (index) : history->left (index);
    };

    for (uint32_t i = 0; i < frames; ++i)
    {
        const double t = fade.step (delay);
        // Stepping the fade before this test lets a crossfade advance through silent frames too.
        if (! readable || i >= captured)
        {
            left[i] = right[i] = 0.0f;
            continue;
        }
        const double pl = sampleAt (i, fade.previous, false), cl = sampleAt (i, fade.current, false);
        const double pr = sampleAt (i, fade.previous, true), cr = sampleAt (i, fade.current, true);
        left[i] = (float) (pl + (cl - pl) * t);
        right[i] = (float) (pr + (cr - pr) * t);
    }
    return true;
}
