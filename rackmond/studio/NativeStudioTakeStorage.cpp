/*
 * Lends slots of a fixed table under one mutex. `lend` prefers a free slot that already has
 * buffers and remembers the first bare one as a fallback, so memory grows only when every set of
 * buffers made so far is out.
 */
#include "rackmond/studio/NativeStudioTakeStorage.h"

NativeStudioTakeStorage::Loan NativeStudioTakeStorage::lend (uint64_t laneId, uint64_t deviceGeneration)
{
    const std::lock_guard<std::mutex> hold (lock);
    Slot* empty = nullptr;
    for (auto& slot : slots)
    {
        if (slot.lent)
            continue;
        if (slot.buffers != nullptr)
        {
            slot.buffers->queue.reset (laneId, deviceGeneration);
            slot.lent = true;
            return { slot.buffers.get(), true };
        }
        if (empty == nullptr)
            empty = &slot;
    }
    if (empty == nullptr)
        return {};
    // Allocated before `lent` is set: if this throws, the slot stays bare and free for a later
    // call.
    empty->buffers = std::make_unique<LaneBuffers> (laneId, deviceGeneration);
    empty->lent = true;
    return { empty->buffers.get(), false };
}

void NativeStudioTakeStorage::giveBack (LaneBuffers* buffers)
{
    const std::lock_guard<std::mutex> hold (lock);
    for (auto& slot : slots)
        if (slot.buffers.get() == buffers)
            slot.lent = false;
}

size_t NativeStudioTakeStorage::kept() const
{
    const std::lock_guard<std::mutex> hold (lock);
    size_t count = 0;
    for (const auto& slot : slots)
        count += slot.buffers != nullptr ? 1 : 0;
    return count;
}
