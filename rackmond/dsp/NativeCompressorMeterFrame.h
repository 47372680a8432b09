#pragma once

#include <cstdint>

/** One 50 ms meter frame of a compressor, in field order. Peaks are linear magnitudes; the
    gain reductions are in dB (positive = reduction). */
struct NativeCompressorMeterFrame
{
    std::uint64_t deviceId = 0;
    std::uint64_t generation = 0;
    /** The stream frame just after the frame's last sample. */
    std::uint64_t endFrame = 0;
    /** The rate truncated to an integer. */
    std::uint32_t sampleRate = 0;
    /** Samples in the frame. */
    std::uint32_t frames = 0;
    /** The compressor's latency at the frame's end. */
    std::uint32_t latencyFrames = 0;
    double inputPeakLeft = 0;
    double inputPeakRight = 0;
    double outputPeakLeft = 0;
    double outputPeakRight = 0;
    double gainReductionLeft = 0;
    double gainReductionRight = 0;
    double detectorPeak = 0;
};
