#pragma once

#include <array>
#include <cstdint>

/** One complete analysis window of an EQ device: 4096 consecutive frames of its input and output,
    stamped with where and when they were captured. */
struct NativeAnalysisWindow
{
    /** Frames in one window. */
    static constexpr std::uint32_t frames = 4096;

    /** Device id of the EQ. */
    std::uint64_t device = 0;
    /** The owner's stream generation when captured. */
    std::uint64_t generation = 0;
    /** Rack revision installed when the window completed. */
    std::uint64_t revision = 0;
    /** Stream frame just after the window's last sample. */
    std::uint64_t endFrame = 0;
    /** Rate of the rack. */
    double sampleRate = 0;
    /** Input left, input right, output left, output right. */
    std::array<std::array<float, frames>, 4> samples {};
};
