#pragma once

#include "rackmond/studio/NativeStudioTakeQueue.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

/** The lane queues of Studio takes, kept from one take to the next: a lane's 2.4 MB of rings are
    allocated and their pages brought in by the first take that needs that many lanes, and every
    later take only resets them, so that its start makes nothing but its files and headers. The
    queues stay until the storage goes; every writer given one must be gone before then.

    Lent by the take's preparing thread and given back by whichever thread deletes the writer,
    never the audio thread; the writer's thread has ended by then, and whoever hands the writer to
    the recorder hook publishes the reset with it. */
class NativeStudioTakeStorage
{
public:
    static constexpr size_t maxLanes = 64;

    NativeStudioTakeStorage() = default;
    NativeStudioTakeStorage (const NativeStudioTakeStorage&) = delete;
    NativeStudioTakeStorage& operator= (const NativeStudioTakeStorage&) = delete;

    /** A queue no writer holds, reset for the lane: one kept from an earlier take when there is
        one, else a new one kept from now on; null while all 64 are lent. Throws when a new one
        cannot be allocated. */
    NativeStudioLaneQueue* lend (uint64_t laneId, uint64_t deviceGeneration);
    /** A queue from `lend` that nothing uses any more. */
    void giveBack (NativeStudioLaneQueue* queue);
    /** How many queues are kept, lent or not. */
    size_t kept() const;

private:
    struct Slot
    {
        std::unique_ptr<NativeStudioLaneQueue> queue;
        bool lent = false;
    };

    mutable std::mutex lock;
    std::array<Slot, maxLanes> slots;
};
