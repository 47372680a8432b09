#include "rackmond/studio/NativeSidechainHistory.h"

#include <algorithm>
#include <cmath>

void NativeSidechainHistory::prepare (double rate)
{
    length = (uint32_t) std::ceil (3.2 * rate) + 2049;
    bufferLeft.assign (length, 0.0f);
    bufferRight.assign (length, 0.0f);
    writeIndex = filled = lastFrames = 0;
    active = false;
}

void NativeSidechainHistory::capture (const float* leftIn, const float* rightIn, uint32_t frames, bool activeIn)
{
    lastFrames = frames;
    if (frames == 0)
        return;
    if (! activeIn || length == 0 || (leftIn == nullptr && rightIn == nullptr))
    {
        active = false;
        writeIndex = filled = 0;
        return;
    }
    for (uint32_t i = 0; i < frames; ++i)
    {
        const float l = leftIn != nullptr && std::isfinite (leftIn[i]) ? leftIn[i] : 0.0f;
        const float r = rightIn != nullptr ? (std::isfinite (rightIn[i]) ? rightIn[i] : 0.0f) : l;
        bufferLeft[writeIndex] = l;
        bufferRight[writeIndex] = r;
        writeIndex = writeIndex + 1 == length ? 0 : writeIndex + 1;
    }
    filled = std::min<uint64_t> ((uint64_t) filled + frames, length);
    active = true;
}
