#pragma once

#include "rackmond/dsp/NativeFrameRing.h"
#include "rackmond/dsp/NativeTune.h"
#include "rackmond/dsp/NativeDeviceMeterFrame.h"

#include <cstdint>

/** Collects 50 ms meter frames of one rack slot's tune device into a 32-entry ring. */
class NativeTuneMeterTap
{
public:
    // Audio thread, after the device's process.

    /** Accumulates one block: input peaks from the given inputs, output peaks from the instance's
        output buffers; a frame that is complete goes into the ring (dropped when it is full).
        A block that does not continue the last one restarts the frame. */
    void capture (const float* inLeft, const float* inRight, const NativeTune& tune, int frames, unsigned roundedRate,
                  std::uint64_t deviceId, std::uint64_t generation, std::uint64_t endFrame, bool metering);

    // Telemetry reader (one consumer thread).

    /** Takes the oldest frame; false when none is waiting. */
    bool popMeterFrame (NativeTuneMeterFrame& frame) { return ring.pop (frame); }

private:
    void clearAccumulation();

    NativeTuneMeterFrame accumulating {};
    std::uint32_t count = 0;
    std::uint64_t lastEndFrame = 0;
    NativeFrameRing<NativeTuneMeterFrame, 32> ring;
};
