#pragma once

#include <array>
#include <cstdint>

/** The gain state of one clip id, shared by the successive clip plans that hold the clip so a
    gain or pan change glides from where the previous plan left it. Matrices are in the order
    left-from-left, left-from-right, right-from-left, right-from-right. Written by the audio thread
    only; the message thread only shares the pointer into the next plan. */
struct NativeSourceRamp
{
    using Matrix = std::array<double, 4>;

    /** The matrix at device frame `frame`. */
    Matrix at (uint64_t frame) const
    {
        if (frames == 0 || frame >= startFrame + frames)
            return target;
        if (frame <= startFrame)
            return start;
        const double k = (double) (frame - startFrame) / (double) frames;
        return { start[0] + (target[0] - start[0]) * k, start[1] + (target[1] - start[1]) * k,
                 start[2] + (target[2] - start[2]) * k, start[3] + (target[3] - start[3]) * k };
    }

    Matrix start { 1.0, 0.0, 0.0, 1.0 };
    Matrix target { 1.0, 0.0, 0.0, 1.0 };
    uint64_t startFrame = 0;
    /** Length of the glide; 0 = no glide. */
    uint32_t frames = 0;
    bool initialised = false;
};
