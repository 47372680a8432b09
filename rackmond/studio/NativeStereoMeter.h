#pragma once

#include <array>
#include <atomic>
#include <cstdint>

/** One meter reading of a stereo block. */
struct NativeMeterFrame
{
    uint64_t generation = 0;
    uint64_t endFrame = 0;
    uint32_t frames = 0;
    float pkL = 0.0f, pkR = 0.0f, rmsL = 0.0f, rmsR = 0.0f;
};

/** A single-producer, single-consumer ring of 256 meter frames: the audio thread publishes, one
    reader takes. The writer publishes `writeIndex` (release) after the frame; the reader publishes
    `readIndex` after copying it out. Full when (write + 1) % 256 == read. */
class NativeStereoMeter
{
public:
    static constexpr uint32_t capacity = 256;

    // ---- Audio thread ---------------------------------------------------------------------------
    /** Appends the peak and RMS of a block (null channel: 0; non-finite samples count as 0); a frame
        count outside 1..2048 is ignored; a full ring counts a drop. True when appended. */
    bool publish (const float* left, const float* right, int frames, uint64_t generation, uint64_t endFrame);

    // ---- Reader thread --------------------------------------------------------------------------
    /** Takes the oldest frame; false when the ring is empty. */
    bool pop (NativeMeterFrame& out);

    std::atomic<uint32_t> readIndex { 0 };
    std::atomic<uint32_t> writeIndex { 0 };
    std::atomic<uint32_t> dropped { 0 };

private:
    std::array<NativeMeterFrame, capacity> frames {};
};
