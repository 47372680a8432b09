#pragma once

#include "rackmond/studio/NativeDelayCrossfade.h"

#include <cstdint>
#include <vector>

/** The latency compensation of one mixer node: a stereo delay of up to ceil(1.1 × rate) frames
    whose length changes crossfade over 20 ms between the old and the new tap, so a rack that adds
    or drops latency elsewhere never makes this path click. */
class NativeAlignmentDelay
{
public:
    // ---- Message thread (the mixer's prepare) ---------------------------------------------------
    /** Allocates and zeroes the buffers for a rate; all delays 0, no crossfade. */
    void prepare (double sampleRate);

    // ---- Audio thread ---------------------------------------------------------------------------
    /** Delays one frame in place (non-finite input becomes 0); with no buffer both become 0. */
    void tick (float& left, float& right);
    /** Ticks `frames` frames in place. */
    void process (float* left, float* right, uint32_t frames);
    /** The delay to move to; the caller keeps it within maximumDelay(). */
    void setTarget (uint32_t frames) { target = frames; }

    // ---- Any thread, read by the mixer ----------------------------------------------------------
    uint32_t maximumDelay() const { return maxDelay; }
    uint32_t targetDelay() const { return target; }
    uint32_t currentDelay() const { return fade.current; }
    bool crossfading() const { return fade.running(); }
    /** The longest delay any sample can have now: target, current and, while crossfading, the
        delay being left. */
    uint32_t largestInEffect() const;

private:
    float read (const std::vector<float>& line, uint32_t delay) const;

    std::vector<float> bufferLeft, bufferRight;
    uint32_t maxDelay = 0;
    uint32_t length = 0;
    uint32_t writeIndex = 0;
    uint32_t filled = 0;
    uint32_t target = 0;
    NativeDelayCrossfade fade;
};
