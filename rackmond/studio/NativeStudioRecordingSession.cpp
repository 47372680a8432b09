#include "rackmond/studio/NativeStudioRecordingSession.h"

#include "rackmond/studio/NativeStudioTakeQueue.h"

#include <algorithm>

NativeStudioRecordingSession::~NativeStudioRecordingSession()
{
    lanes.clear();
}

bool NativeStudioRecordingSession::begin (NativeStudioDriver& driver, std::vector<NativeStudioRecorder::Lane>&& prepared,
                                          const NativeTransport::Command& command)
{
    auto* engine = driver.owned.get();
    if (state.load() != idle || ! driver.selected || driver.attached.load() == nullptr || engine == nullptr
        || engine->failure.load() != 0 || ! command.playing || ! command.recording)
        return false;
    const size_t configured = std::min<size_t> (engine->laneCount, engine->laneIds.size());
    const auto first = engine->laneIds.begin();
    for (const auto& lane : prepared)
        if (lane.writer == nullptr || std::find (first, first + (std::ptrdiff_t) configured, lane.laneId) == first + (std::ptrdiff_t) configured)
            return false;

    lanes = std::move (prepared);
    if (! engine->publishTransport (command))
    {
        failLanes (~0ULL, engine);
        state.store (finalizing);
        return false;
    }
    state.store (recording);
    return true;
}

bool NativeStudioRecordingSession::transport (NativeStudioDriver& driver, const NativeTransport::Command& command)
{
    if (state.load() != recording || driver.owned == nullptr || ! driver.owned->publishTransport (command))
        return false;
    if (! command.recording)
    {
        stopRevision = command.revision;
        state.store (stopping);
    }
    return true;
}

bool NativeStudioRecordingSession::poll (NativeStudioDriver& driver, std::vector<NativeStudioRecorder::Completed>& out)
{
    const uint32_t now = state.load();
    if (now == idle)
        return false;
    if (now != finalizing)
    {
        auto* engine = driver.owned.get();
        // With no allocation left the engine cannot render the take either: it counts as detached.
        const bool failed = engine != nullptr && engine->failure.load() != 0;
        const bool detached = engine == nullptr || driver.attached.load() == nullptr;
        if (failed || detached)
            failLanes (~0ULL, engine);
        else if (now == recording)
            return false;
        else
        {
            if (engine->appliedTransportRevision.load() < stopRevision)
                return false;
            failLanes (engine->engine.lostLaneMask.load(), engine);
        }
        state.store (finalizing);
    }
    collect (out);
    state.store (idle);
    stopRevision = 0;
    return true;
}

void NativeStudioRecordingSession::failLanes (uint64_t laneMask, const NativeStudioDriver::Session* engine)
{
    for (auto& lane : lanes)
    {
        bool lost = laneMask == ~0ULL || engine == nullptr;
        if (! lost)
        {
            // The mask counts the engine's configured lanes, not the take's.
            const auto& ids = engine->laneIds;
            const auto at = (size_t) (std::find (ids.begin(), ids.end(), lane.laneId) - ids.begin());
            lost = at >= 64 || ((laneMask >> at) & 1u) != 0;
        }
        if (lost && lane.writer != nullptr)
            lane.writer->fail (NativeStudioLaneQueue::lostLane);
    }
}

void NativeStudioRecordingSession::collect (std::vector<NativeStudioRecorder::Completed>& out)
{
    for (auto& lane : lanes)
    {
        NativeStudioRecorder::Completed c;
        c.laneId = lane.laneId;
        if (auto* w = lane.writer.get())
        {
            const bool closed = w->close();
            c.failure = w->failure();
            c.complete = closed && c.failure == 0;
            c.writerLaneId = w->laneId();
            c.deviceGeneration = w->deviceGeneration();
            c.acceptedFrames = w->acceptedFrames();
            c.writtenFrames = w->writtenFrames();
            c.journalFrames = w->journalFrames();
            c.sampleRate = w->sampleRate();
            c.recordingDelayFrames = w->recordingDelayFrames();
            c.recordingTimingKey = w->recordingTimingKey();
        }
        out.push_back (std::move (c));
    }
    lanes.clear();
}
