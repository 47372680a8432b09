#include "rackmond/studio/NativeStudioRecordingSession.h"

#include "rackmond/studio/NativeStudioDriverSession.h"
#include "rackmond/studio/NativeStudioTakeQueue.h"
#include "rackmond/studio/NativeTakeFile.h"
#include "rackmond/studio/NativeTakeThread.h"

#include <algorithm>

NativeStudioRecordingSession::~NativeStudioRecordingSession()
{
    abandonPreparation.store (true);
    waitPrepared();
    // The files object removes what the preparation made.
    preparingFiles.reset();
}

bool NativeStudioRecordingSession::prepare (std::unique_ptr<NativeStudioTakeFiles> files, Start start,
                                            std::function<void()> prepared)
{
    if (state.load() != idle || files == nullptr || preparer.joinable())
        return false;
    preparingFiles = std::move (files);
    preparingStart = std::move (start);
    prepareEnded.store (false);
    abandonPreparation.store (false);
    state.store (preparing);
    auto* made = preparingFiles.get();
    const auto& s = preparingStart;
    const bool started = preparer.start ([this, made, rate = s.sampleRate, generation = s.deviceGeneration,
                                                             delay = s.command.recordingDelayFrames,
                                                             key = s.command.recordingTimingKey,
                                                             prepared = std::move (prepared)] {
        // An engine that quits meanwhile stops it at the next file.
        const auto open = [this] (const std::filesystem::path& path) -> std::unique_ptr<NativeTakeSink> {
            if (abandonPreparation.load())
                return nullptr;
            return NativeTakeFile::create (path);
        };
        try
        {
            made->prepareWithoutThreads (open, rate, generation, delay, key, &storage);
        }
        catch (...)
        {
            // Out of memory for a lane: the take start finds the files not prepared.
        }
        prepareEnded.store (true);
        if (prepared && ! abandonPreparation.load())
            prepared();
    });
    if (! started)
    {
        // Nothing was made yet: the files object has nothing to remove.
        preparingFiles.reset();
        state.store (idle);
        return false;
    }
    return true;
}

void NativeStudioRecordingSession::waitPrepared()
{
    if (preparer.joinable())
        preparer.join();
}

std::unique_ptr<NativeStudioTakeFiles> NativeStudioRecordingSession::takePrepared (Start& start)
{
    if (state.load() != preparing || ! prepareEnded.load())
        return nullptr;
    waitPrepared();
    start = std::move (preparingStart);
    state.store (idle);
    return std::move (preparingFiles);
}

bool NativeStudioRecordingSession::begin (NativeStudioDriver& driver, std::vector<NativeStudioRecorder::Lane>&& prepared,
                                          const NativeTransport::Command& command)
{
    auto* engine = driver.owned.get();
    if (state.load() != idle || ! driver.selected.load() || driver.attached.load() == nullptr || engine == nullptr
        || engine->failure.load() != 0 || ! command.playing || ! command.recording)
        return false;
    const size_t configured = std::min<size_t> (engine->laneCount, engine->laneIds.size());
    const auto first = engine->laneIds.begin(), last = first + (std::ptrdiff_t) configured;
    for (const auto& lane : prepared)
        if (std::find (first, last, lane.laneId) == last)
            return false;

    if (! recorder.start (std::move (prepared)))
    {
        // Deleting the writers finalizes the still empty files, which the caller then removes.
        prepared.clear();
        return false;
    }
    if (! engine->publishTransport (command))
    {
        recorder.fail (NativeStudioLaneQueue::lostLane);
        recorder.deactivate();
        state.store (finalizing);
        return false;
    }
    state.store (recording);
    return true;
}

void NativeStudioRecordingSession::startWriters()
{
    if (recorder.owned == nullptr)
        return;
    // A thread that cannot start fails its lane at once; the others record.
    for (const auto& lane : *recorder.owned)
        (void) lane.writer->startThread();
    // Only then the rings' pages: bringing them in holds up the making of threads.
    for (const auto& lane : *recorder.owned)
        lane.writer->requestReady();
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
    if (now == idle || now == preparing)
        return false;
    if (now != finalizing)
    {
        auto* engine = driver.owned.get();
        // Without an allocation the engine cannot render the take either: it counts as detached.
        const bool failed = engine != nullptr && engine->failure.load() != 0;
        const bool detached = engine == nullptr || driver.attached.load() == nullptr;
        if (failed || detached)
            recorder.fail (NativeStudioLaneQueue::lostLane);
        else if (now == recording || engine->appliedTransportRevision.load() < stopRevision)
            return false;
        else
            failLostLanes (*engine);
        recorder.deactivate();
        state.store (finalizing);
    }
    if (! recorder.collect (out))
        return false;
    state.store (idle);
    stopRevision = 0;
    return true;
}

void NativeStudioRecordingSession::failLostLanes (const NativeStudioDriver::Session& engine)
{
    // The mask counts the engine's configured lanes, not the take's.
    const uint64_t lost = engine.engine.lostLaneMask.load();
    const size_t count = std::min<size_t> ({ engine.laneCount, engine.laneIds.size(), 64 });
    for (size_t i = 0; i < count; ++i)
        if ((lost >> i) & 1u)
            recorder.fail (engine.laneIds[i], NativeStudioLaneQueue::lostLane);
}
