#pragma once

#include "rackmond/studio/NativeDelayCrossfade.h"
#include "rackmond/studio/NativeSidechainHistory.h"

#include <cstdint>

/** Reads one compressor's key from another lane's history, delayed by the latency the keyed
    signal has at that compressor; a change of delay crossfades over 20 ms, a change of device or
    key lane starts over at the new delay. Audio thread only, except prepare. */
class NativeSidechainTap
{
public:
    // ---- Message thread (the mixer's prepare) ---------------------------------------------------
    /** No device or key lane, all delays 0, maximum delay ceil(3.2 × rate). */
    void prepare (double sampleRate);

    // ---- Audio thread ---------------------------------------------------------------------------
    /** Renders `frames` key frames into left and right (zeros without an active history); false,
        touching nothing, when the delay exceeds the maximum. */
    bool render (const NativeSidechainHistory* history, uint64_t deviceId, uint64_t keyLaneId, uint32_t frames,
                 uint32_t delay, float* left, float* right);

    uint32_t maximumDelay() const { return maxDelay; }

private:
    uint64_t device = 0, keyLane = 0;
    uint32_t maxDelay = 0;
    uint32_t requested = 0;
    NativeDelayCrossfade fade;
};
