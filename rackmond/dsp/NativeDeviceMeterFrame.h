#pragma once

#include <cstdint>

/** What every 50 ms meter frame of a rack device carries, in field order: where the frame ends in
    the device's stream and the input and output peaks (linear magnitudes). */
struct NativeDeviceMeterFrame
{
    std::uint64_t deviceId = 0;
    std::uint64_t generation = 0;
    /** The stream frame just after the frame's last sample. */
    std::uint64_t endFrame = 0;
    /** The rate truncated to an integer. */
    std::uint32_t sampleRate = 0;
    /** Samples in the frame. */
    std::uint32_t frames = 0;
    /** The device's latency at the frame's end. */
    std::uint32_t latencyFrames = 0;
    double inputPeakLeft = 0;
    double inputPeakRight = 0;
    double outputPeakLeft = 0;
    double outputPeakRight = 0;
};

/** A compressor's frame: the gain reductions are in dB (positive = reduction). */
struct NativeCompressorMeterFrame : NativeDeviceMeterFrame
{
    double gainReductionLeft = 0;
    double gainReductionRight = 0;
    double detectorPeak = 0;
};

/** A tune device's frame. Notes are MIDI numbers, NaN = none. */
struct NativeTuneMeterFrame : NativeDeviceMeterFrame
{
    /** The end frame of the block whose pitch state the frame carries. */
    std::uint64_t pitchFrame = 0;
    double detected = 0;
    double target = 0;
    double corrected = 0;
    double confidence = 0;
    /** The instance's fault flag. */
    bool failed = false;
};
