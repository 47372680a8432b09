#pragma once

#include <cstdint>

/** One meter reading of a stereo block, or the fold of several. */
struct NativeMeterFrame
{
    /** The device generation the block belonged to. */
    uint64_t generation = 0;
    /** The device frame just after the block. */
    uint64_t endFrame = 0;
    uint32_t frames = 0;
    float pkL = 0.0f, pkR = 0.0f, rmsL = 0.0f, rmsR = 0.0f;
};
