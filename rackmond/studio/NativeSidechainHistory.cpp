/*
 * Stores a track's latest input in a stereo ring for later delayed reading. `capture` writes at
 * the shared index and counts the valid frames up to the ring's size, and readers combine that
 * index and count to find past samples. `prepare` must come first, since without a buffer
 * `capture` keeps the history empty.
 */
#include "rackmond/studio/NativeSidechainHistory.h"

#include "rackmond/base/NativeThreadCheck.h"

#include <algorithm>
#include <cmath>

void NativeSidechainHistory::prepare (double rate)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // At 48 kHz this is 153,600 + 2049 = 155,649 frames.
    length = (uint32_t) std::ceil (3.2 * rate) + 2049;
    bufferLeft.assign (length, 0.0f);
    bufferRight.assign (length, 0.0f);
    writeIndex = filled = lastFrames = 0;
    active = false;
}

void NativeSidechainHistory::capture (const float* leftIn, const float* rightIn, uint32_t frames, bool activeIn)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    lastFrames = frames;
    // An empty chunk leaves the stored history and the active flag as they were.
    if (frames == 0)
        return;
    if (! activeIn || length == 0 || (leftIn == nullptr && rightIn == nullptr))
    {
        // The old samples stay in the buffers, but a fill count of 0 marks them as no longer part
        // of the history.
        active = false;
        writeIndex = filled = 0;
        return;
    }
    // At most two runs: up to the end of the buffer, then from its start.
    const auto store = [] (const float* in, float* out, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            out[i] = std::isfinite (in[i]) ? in[i] : 0.0f;
    };
    for (uint32_t done = 0; done < frames;)
    {
        // With 155,649 frames and the index at 155,000, a 1024-frame chunk is stored as 649 frames
        // and then 375 from the start.
        const uint32_t n = std::min (frames - done, length - writeIndex);
        float* l = bufferLeft.data() + writeIndex;
        float* r = bufferRight.data() + writeIndex;
        if (leftIn != nullptr)
            store (leftIn + done, l, n);
        else
            std::fill_n (l, n, 0.0f);
        // The left run has to be stored first: a missing right channel copies it, already cleared
        // of non-finite values.
        if (rightIn != nullptr)
            store (rightIn + done, r, n);
        else
            std::copy_n (l, n, r);
        done += n;
        writeIndex = writeIndex + n == length ? 0 : writeIndex + n;
    }
    filled = std::min<uint64_t> ((uint64_t) filled + frames, length);
    active = true;
}
