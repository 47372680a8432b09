#pragma once

#include "rackmond/studio/NativeMeterFrame.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <ostream>

class HostJsonWriter;

/** The lock-free ring between the audio thread, which meters each block into one frame, and one
    reader, which drains and folds the frames into a reading. Slots are indexed by running 64-bit
    counts modulo 256. The writer never waits: it overwrites the oldest frame, so a late reader
    still finds the newest ones. Ordering: the writer stores `started` (count + 1), the slot's
    fields (each a release store), then `published` (count + 1, release). The reader loads
    `published` (acquire), copies slots (acquire loads) and then loads `started`; a copied frame i
    is whole only while started <= i + 256 (the writer had not begun to reuse its slot). */
class NativeStereoMeter
{
public:
    static constexpr uint32_t capacity = 256;
    /** Frames a reader can find unread, and the most one reading folds. */
    static constexpr uint32_t usable = capacity - 1;

    // ---- Owner's prepare (neither the audio thread nor the reader running) ----------------------
    void reset();

    // ---- Audio thread ---------------------------------------------------------------------------
    /** Meters a block of 1..2048 frames: peak and RMS per channel (a null channel reads 0;
        non-finite samples count as 0). False, storing nothing, for any other frame count. */
    bool publish (const float* left, const float* right, int frames, uint64_t generation, uint64_t endFrame);

    // ---- Reader thread --------------------------------------------------------------------------
    /** Takes the oldest frame still held; false when none is unread. */
    bool pop (NativeMeterFrame& out);
    /** Drains the newest 255 unread frames and folds those of `generation` that ended at most
        `maxAge` frames before `deviceFrame` (and not after it): the largest peaks, the
        energy-weighted RMS, their frames and the latest end frame. */
    NativeMeterFrame read (uint64_t generation, uint64_t deviceFrame, uint64_t maxAge);

    /** Frames overwritten before the reader took them (counted by the reader). */
    std::atomic<uint64_t> dropped { 0 };

private:
    struct Slot
    {
        std::atomic<uint64_t> generation { 0 };
        std::atomic<uint64_t> endFrame { 0 };
        std::atomic<uint32_t> frames { 0 };
        std::atomic<float> pkL { 0.0f }, pkR { 0.0f }, rmsL { 0.0f }, rmsR { 0.0f };
    };

    NativeMeterFrame copyOf (uint64_t count) const;
    /** Moves the read count past frames the writer has already reused. */
    void skipOverwritten (uint64_t published);

    std::array<Slot, capacity> slots;
    std::atomic<uint64_t> started { 0 };
    std::atomic<uint64_t> published { 0 };
    uint64_t readCount = 0;
};

/** Writes a frame as one JSON object without spaces: "generation", "frames", "endFrame", "pkL",
    "pkR", "rmsL", "rmsR", the levels in the default notation (6 significant digits). */
void writeNativeStudioMeter (HostJsonWriter& w, const NativeMeterFrame& frame);
/** The same object appended to a stream, whatever the stream's number settings. */
void writeNativeStudioMeter (std::ostream& out, const NativeMeterFrame& frame);
