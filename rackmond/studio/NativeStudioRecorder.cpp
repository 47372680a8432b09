#include "rackmond/studio/NativeStudioRecorder.h"

#include "rackmond/base/NativeThreadCheck.h"

#include <algorithm>
#include <chrono>
#include <thread>

NativeStudioRecorder::~NativeStudioRecorder()
{
    deactivate();
    while (inUse.load (std::memory_order_seq_cst) != 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    owned.reset();
}

bool NativeStudioRecorder::start (std::vector<Lane>&& lanes)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // A hook inside at this moment is no reason to refuse: with nothing owned it can only hold
    // null, and it may see the new session as soon as it is published.
    if (owned != nullptr || active.load (std::memory_order_seq_cst) != nullptr)
        return false;
    if (lanes.empty() || lanes.size() > maxLanes)
        return false;
    for (size_t i = 0; i < lanes.size(); ++i)
    {
        const auto& lane = lanes[i];
        if (lane.laneId == 0 || lane.writer == nullptr)
            return false;
        const auto later = lanes.begin() + (std::ptrdiff_t) i + 1;
        if (std::any_of (later, lanes.end(), [&] (const Lane& other) { return other.laneId == lane.laneId; }))
            return false;
    }
    owned = std::make_unique<Session> (std::move (lanes));
    active.exchange (owned.get(), std::memory_order_seq_cst);
    return true;
}

NativeStudioRecorderHook NativeStudioRecorder::endpoint()
{
    return { this, &NativeStudioRecorder::record };
}

bool NativeStudioRecorder::progress (uint64_t laneId, Progress& out) const
{
    if (owned != nullptr)
        for (const auto& lane : *owned)
            if (lane.laneId == laneId)
            {
                out = { lane.writer->failure(), lane.writer->writtenFrames() };
                return true;
            }
    return false;
}

void NativeStudioRecorder::fail (uint32_t code)
{
    if (owned != nullptr)
        for (auto& lane : *owned)
            lane.writer->fail (code);
}

void NativeStudioRecorder::fail (uint64_t laneId, uint32_t code)
{
    if (owned != nullptr)
        for (auto& lane : *owned)
            if (lane.laneId == laneId)
                lane.writer->fail (code);
}

bool NativeStudioRecorder::collect (std::vector<Completed>& out)
{
    if (active.load (std::memory_order_seq_cst) != nullptr || inUse.load (std::memory_order_seq_cst) != 0)
        return false;
    if (owned == nullptr)
    {
        out.clear();
        return true;
    }
    std::vector<Completed> done;
    done.reserve (owned->size());
    for (auto& lane : *owned)
    {
        // Its route was not armed, or the take ended before its first frame was placed.
        if (lane.writer->acceptedFrames() == 0)
            lane.writer->fail (NativeStudioLaneQueue::lostLane);
        // Every lane finalizes (and syncs) at once rather than one after another.
        lane.writer->requestStop();
    }
    for (auto& lane : *owned)
    {
        auto& writer = *lane.writer;
        writer.stop();
        Completed c;
        static_cast<NativeStudioTakeWriter::Result&> (c) = writer.result();
        c.laneId = lane.laneId;
        done.push_back (std::move (c));
    }
    while (! owned->empty())
        owned->pop_back();
    owned.reset();
    out = std::move (done);
    return true;
}

bool NativeStudioRecorder::record (void* context, const NativeStudioRawBlock& block)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    auto& self = *static_cast<NativeStudioRecorder*> (context);
    self.inUse.fetch_add (1, std::memory_order_seq_cst);
    bool taken = false;
    if (Session* session = self.active.load (std::memory_order_seq_cst))
        for (auto& lane : *session)
            if (lane.laneId == block.laneId)
            {
                taken = lane.writer->push (block);
                break;
            }
    // The one way out, so the count always comes back down.
    self.inUse.fetch_sub (1, std::memory_order_seq_cst);
    return taken;
}
