#include "rackmond/studio/NativeStudioTakeStorage.h"

NativeStudioLaneQueue* NativeStudioTakeStorage::lend (uint64_t laneId, uint64_t deviceGeneration)
{
    const std::lock_guard<std::mutex> hold (lock);
    Slot* empty = nullptr;
    for (auto& slot : slots)
    {
        if (slot.lent)
            continue;
        if (slot.queue != nullptr)
        {
            slot.queue->reset (laneId, deviceGeneration);
            slot.lent = true;
            return slot.queue.get();
        }
        if (empty == nullptr)
            empty = &slot;
    }
    if (empty == nullptr)
        return nullptr;
    empty->queue = std::make_unique<NativeStudioLaneQueue> (laneId, deviceGeneration);
    empty->lent = true;
    return empty->queue.get();
}

void NativeStudioTakeStorage::giveBack (NativeStudioLaneQueue* queue)
{
    const std::lock_guard<std::mutex> hold (lock);
    for (auto& slot : slots)
        if (slot.queue.get() == queue)
            slot.lent = false;
}

size_t NativeStudioTakeStorage::kept() const
{
    const std::lock_guard<std::mutex> hold (lock);
    size_t count = 0;
    for (const auto& slot : slots)
        count += slot.queue != nullptr ? 1 : 0;
    return count;
}
