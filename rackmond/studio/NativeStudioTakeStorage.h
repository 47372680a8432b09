#pragma once

#include "rackmond/studio/NativeStudioTakeQueue.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

/** The buffers of Studio take lanes, kept from one take to the next: a lane's 2.4 MB of rings are
    allocated and their pages brought in by the first take that needs that many lanes, and every
    later take only resets them, so that its start makes nothing but its files, headers and small
    writers. The buffers stay until the storage goes; every writer given some must be gone first.

    Lent by the take's preparing thread and given back by whichever thread deletes the writer,
    never the audio thread; the writer's thread has ended by then, and whoever hands the writer to
    the recorder hook publishes the reset with it. */
class NativeStudioTakeStorage
{
public:
    static constexpr size_t maxLanes = 64;

    /** What one lane's writer works in: its block queue, and the buffer each block is copied into
        before it is written, filled by each pop before it is read (so, like the rings, never
        zeroed). */
    struct LaneBuffers
    {
        LaneBuffers (uint64_t laneId, uint64_t deviceGeneration) : queue (laneId, deviceGeneration) {}

        NativeStudioLaneQueue queue;
        std::array<float, 2 * NativeStudioLaneQueue::maxBlockFrames> staging;
    };

    /** Lent buffers; `kept` when an earlier take had them, so that their pages are in already. */
    struct Loan
    {
        LaneBuffers* buffers = nullptr;
        bool kept = false;
    };

    NativeStudioTakeStorage() = default;
    NativeStudioTakeStorage (const NativeStudioTakeStorage&) = delete;
    NativeStudioTakeStorage& operator= (const NativeStudioTakeStorage&) = delete;

    /** Buffers no writer holds, their queue reset for the lane: ones kept from an earlier take
        when there are, else new ones kept from now on; none while all 64 are lent. Throws when
        new ones cannot be allocated. */
    Loan lend (uint64_t laneId, uint64_t deviceGeneration);
    /** Buffers from `lend` that nothing uses any more. */
    void giveBack (LaneBuffers* buffers);
    /** How many lanes' buffers are kept, lent or not. */
    size_t kept() const;

private:
    struct Slot
    {
        std::unique_ptr<LaneBuffers> buffers;
        bool lent = false;
    };

    mutable std::mutex lock;
    std::array<Slot, maxLanes> slots;
};
