#pragma once

#include <cstdint>

/** One 50 ms meter frame of a tune device, in field order. Notes are MIDI numbers, NaN = none. */
struct NativeTuneMeterFrame
{
    std::uint64_t deviceId = 0;
    std::uint64_t generation = 0;
    /** The stream frame just after the frame's last sample. */
    std::uint64_t endFrame = 0;
    /** The end frame of the block whose pitch state the frame carries. */
    std::uint64_t pitchFrame = 0;
    std::uint32_t sampleRate = 0;
    /** Samples in the frame. */
    std::uint32_t frames = 0;
    /** The device latency. */
    std::uint32_t latencyFrames = 0;
    double inputPeakLeft = 0;
    double inputPeakRight = 0;
    double outputPeakLeft = 0;
    double outputPeakRight = 0;
    double detected = 0;
    double target = 0;
    double corrected = 0;
    double confidence = 0;
    /** The instance's fault flag. */
    bool failed = false;
};
