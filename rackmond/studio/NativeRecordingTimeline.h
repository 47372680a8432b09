#pragma once

#include "rackmond/studio/NativeTransport.h"

#include <cstdint>
#include <vector>

/** Where the transport stood for every recent device frame: a ring of slots indexed by device
    frame modulo the slot count, so that recorded input, which arrives a round trip after the
    output it answers, is filed at the position that was heard. Audio thread only, except
    prepare; the capacity is fixed at prepare. */
class NativeRecordingTimeline
{
public:
    /** Room the ring keeps beyond the longest delay: one chunk and one frame. */
    static constexpr uint32_t chunkMargin = NativeTransport::maxChunkFrames + 1;
    /** Largest history a prepare accepts. */
    static constexpr uint32_t maxHistoryFrames = 1048576;

    struct Slot
    {
        uint64_t deviceFrame = 0;
        int64_t position = 0;
        uint64_t revision = 0;
        uint64_t recordPassGeneration = 0;
        /** The frame lay inside a segment. */
        bool positioned = false;
        bool recording = false;
        bool valid = false;
    };

    // ---- Message thread, while no chunk renders -------------------------------------------------
    /** Allocates max(ceil(5.25 × rate), historyFrames) + 2049 slots with the delay set to
        historyFrames; false (and invalid) for a rate outside 8,000..192,000 or a history above
        1,048,576 frames. */
    bool prepare (double sampleRate, uint32_t historyFrames, uint64_t key = 0);

    // ---- Audio thread ---------------------------------------------------------------------------
    /** Records one chunk; false when the block is malformed, not contiguous with the last one or
        of another key, and from then on for good. */
    bool append (const NativeTransport::Block& block, uint64_t key);
    /** Sets the delay the lookup applies; false, leaving it, when a chunk could no longer be
        looked up whole (delay + 2049 above the slot count). */
    bool setDelay (uint32_t frames);
    /** The slot of device frame - delay, or null when that frame is not (or no longer) held. */
    const Slot* lookup (uint64_t deviceFrame) const;

    uint32_t delay() const { return delayFrames; }
    uint32_t slotCount() const { return (uint32_t) slots.size(); }
    bool isValid() const { return valid; }
    bool hasAppended() const { return appended; }

private:
    bool acceptable (const NativeTransport::Block& block, uint64_t key) const;

    std::vector<Slot> slots;
    uint32_t delayFrames = 0;
    uint64_t streamKey = 0;
    uint64_t expectedDeviceFrame = 0;
    bool valid = false;
    bool appended = false;
};
