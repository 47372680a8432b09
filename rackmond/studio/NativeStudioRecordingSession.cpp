#include "rackmond/studio/NativeStudioRecordingSession.h"

#include "rackmond/base/HostTakeId.h"
#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/studio/NativeStudioCommands.h"
#include "rackmond/studio/NativeStudioDriverSession.h"
#include "rackmond/studio/NativeStudioTakeQueue.h"
#include "rackmond/studio/NativeTakeFile.h"
#include "rackmond/studio/NativeTakeThread.h"

#include <juce_core/juce_core.h>

#include <algorithm>

namespace
{
constexpr int64_t maxRecordingDelayFrames = 1048576;
// The engine's history must hold the delay and one more device block of up to 2048 frames.
constexpr int64_t historyReserveFrames = 2049;

/** The engine was configured with this lane. */
bool configuredLane (const NativeStudioDriver::Session& engine, uint64_t lane)
{
    const size_t configured = std::min<size_t> (engine.laneCount, engine.laneIds.size());
    const auto first = engine.laneIds.begin(), last = first + (std::ptrdiff_t) configured;
    return std::find (first, last, lane) != last;
}
} // namespace

NativeStudioRecordingSession::~NativeStudioRecordingSession()
{
    abandonPreparation.store (true);
    waitPrepared();
    {
        const std::lock_guard<std::mutex> hold (preparationLock);
        preparerQuits = true;
    }
    preparationChanged.notify_all();
    preparer.join();
    // The files object removes what the preparation made.
    preparingFiles.reset();
    // A rejected start not yet collected keeps its files, as a take that recorded does.
    if (rejectedFiles != nullptr)
        rejectedFiles->markHandedOver();
}

std::string NativeStudioRecordingSession::startTake (std::istream& in, NativeStudioDriver& driver, const Device& device,
                                                     std::function<void()> prepared)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    std::string id;
    uint32_t count = 0;
    in >> id >> count;
    auto* engine = driver.owned.get();
    if (! in || ! HostTakeId::isValid (id) || count < 1 || engine == nullptr || count > engine->laneCount)
        return "invalid native take identity or lane count";

    std::vector<uint64_t> lanes;
    for (uint32_t i = 0; i < count; ++i)
    {
        uint64_t lane = 0;
        if (! (in >> lane))
            return "invalid native take lane";
        if (! configuredLane (*engine, lane) || std::find (lanes.begin(), lanes.end(), lane) != lanes.end())
            return "invalid or duplicate native take lane";
        lanes.push_back (lane);
    }

    NativeTransport::Command command;
    if (! readNativeStudioTransport (in, command) || ! command.playing || ! command.recording)
        return "invalid recording transport";

    if (! take.id.empty() && id == take.id)
        return {};
    if (state.load() != idle)
        return "another native take is pending";
    if (! device.refusal.empty())
        return device.refusal;

    const auto& timing = device.timing;
    // The engine was configured with the rate the device published, so the two are one double.
    if (! timing.valid || timing.deviceGeneration != device.generation || device.rate < 1
        || timing.sampleRate != engine->sampleRate)
        return "current device timing is unavailable";
    const uint64_t latencyWord = engine->engine.mixer().recordingTimingWord();
    constexpr uint64_t validBit = NativeMixerGraph::timingValidBit, settledBit = NativeMixerGraph::timingSettledBit;
    if ((latencyWord & validBit) == 0 || (latencyWord & settledBit) == 0)
        return "wait for native playback latency to settle before recording";

    auto& limiter = engine->engine.limiter();
    const int64_t delay = (int64_t) (latencyWord & 0xffffffffULL) + (limiter.isPrepared() ? (int64_t) limiter.lookAhead() : 0)
                        + (int64_t) timing.inputLatency + (int64_t) timing.outputLatency;
    if (timing.inputLatency < 0 || timing.outputLatency < 0 || delay > maxRecordingDelayFrames
        || delay + historyReserveFrames > (int64_t) engine->engine.recordingHistoryFrames())
        return "native recording timing is unavailable or exceeds the prepared history";
    command.recordingDelayFrames = (int32_t) delay;
    command.recordingTimingKey = latencyWord & ~settledBit;

    const auto folder = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                            .getChildFile ("TovelSession")
                            .getChildFile ("native-takes");
    if (folder.createDirectory().failed())
        return "cannot create native take directory";

    // A lane's files are named by a new UUID in lower-case hex; the names are built here rather
    // than through juce::String and juce::File, which cost more than the take's own checks.
    std::string stem = folder.getFullPathName().toStdString();
    stem += '/';
    const size_t nameAt = stem.size();
    std::vector<NativeStudioTakeFiles::Path> paths;
    paths.reserve (lanes.size());
    for (const uint64_t lane : lanes)
    {
        const juce::Uuid uuid;
        const uint8_t* bytes = uuid.getRawData();
        stem.resize (nameAt);
        for (size_t i = 0; i < 16; ++i)
        {
            stem += "0123456789abcdef"[bytes[i] >> 4];
            stem += "0123456789abcdef"[bytes[i] & 15];
        }
        paths.push_back ({ lane, stem + ".wav", stem + ".tvq" });
    }

    // The id is recorded only once the take has really started: a retry after a failed start
    // must try again, not answer success with nothing recording.
    take.id.clear();
    take.paths = paths;
    take.completed.clear();

    // The files and writers are made on the session's own thread: the engine's other words (the
    // input monitor's heartbeats among them) go on meanwhile.
    Start start { id, command, (uint32_t) device.rate, device.generation };
    if (! prepare (std::make_unique<NativeStudioTakeFiles> (std::move (paths)), std::move (start), std::move (prepared)))
    {
        failTakeLanes (NativeStudioLaneQueue::storage, device);
        return "cannot create native take files; creation rolled back";
    }
    return {};
}

bool NativeStudioRecordingSession::prepare (std::unique_ptr<NativeStudioTakeFiles> files, Start start,
                                            std::function<void()> prepared)
{
    if (state.load() != idle || files == nullptr)
        return false;
    {
        const std::lock_guard<std::mutex> hold (preparationLock);
        if (preparationBusy)
            return false;
    }
    // Kept for the session's later takes: a new thread per take costs more than waking this one.
    if (! preparer.joinable() && ! preparer.start ([this] { runPreparations(); }))
        return false;
    preparingFiles = std::move (files);
    preparingStart = std::move (start);
    prepareEnded.store (false);
    abandonPreparation.store (false);
    state.store (preparing);
    auto* made = preparingFiles.get();
    const auto& s = preparingStart;
    auto preparation = [this, made, rate = s.sampleRate, generation = s.deviceGeneration,
                        delay = s.command.recordingDelayFrames, key = s.command.recordingTimingKey,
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
    };
    {
        const std::lock_guard<std::mutex> hold (preparationLock);
        nextPreparation = std::move (preparation);
        preparationBusy = true;
    }
    preparationChanged.notify_all();
    return true;
}

void NativeStudioRecordingSession::runPreparations()
{
    std::unique_lock<std::mutex> hold (preparationLock);
    for (;;)
    {
        preparationChanged.wait (hold, [this] { return preparerQuits || nextPreparation != nullptr; });
        if (nextPreparation == nullptr)
            return;
        auto preparation = std::move (nextPreparation);
        nextPreparation = nullptr;
        hold.unlock();
        preparation();
        // Its callback goes before the preparation counts as ended.
        preparation = nullptr;
        hold.lock();
        preparationBusy = false;
        preparationChanged.notify_all();
    }
}

void NativeStudioRecordingSession::waitPrepared()
{
    std::unique_lock<std::mutex> hold (preparationLock);
    preparationChanged.wait (hold, [this] { return ! preparationBusy; });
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

std::string NativeStudioRecordingSession::finishTakeStart (NativeStudioDriver& driver, const Device& device)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    Start start;
    auto files = takePrepared (start);
    if (files == nullptr)
        return "native recording start rejected; poll for finalization";
    if (! files->isPrepared())
    {
        failTakeLanes (NativeStudioLaneQueue::storage, device);
        return files->rollback() ? "cannot create native take files; creation rolled back"
                                 : "cannot create native take files; partial paths retained for recovery";
    }
    // The device, the engine or the lease may have gone while the files were made.
    std::string refusal = device.refusal;
    if (refusal.empty() && (device.generation != start.deviceGeneration || device.rate != (int32_t) start.sampleRate))
        refusal = "current device timing is unavailable";
    if (! refusal.empty())
    {
        failTakeLanes (NativeStudioLaneQueue::lostLane, device);
        return refusal;
    }

    bool begun = false;
    try
    {
        begun = begin (driver, std::move (files->lanes), start.command);
    }
    catch (...)
    {
        if (state.load() == idle)
            failTakeLanes (NativeStudioLaneQueue::lostLane, device);
        else
            files->markHandedOver();
        throw;
    }
    if (state.load() == idle)
    {
        // The files object removes the lane files when it goes out of scope.
        failTakeLanes (NativeStudioLaneQueue::lostLane, device);
        return "native recording start rejected; poll for finalization";
    }
    if (! begun)
    {
        rejectedFiles = std::move (files);
        return "native recording start rejected; poll for finalization";
    }
    files->markHandedOver();
    take.id = start.takeId;
    return {};
}

void NativeStudioRecordingSession::pollTake (NativeStudioDriver& driver)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (state.load() == idle || ! poll (driver, take.completed) || rejectedFiles == nullptr)
        return;
    // The collection deleted the writers: the files object now removes what they left.
    rejectedFiles.reset();
}

bool NativeStudioRecordingSession::begin (NativeStudioDriver& driver, std::vector<NativeStudioRecorder::Lane>&& prepared,
                                          const NativeTransport::Command& command)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    auto* engine = driver.owned.get();
    if (state.load() != idle || ! driver.selected.load() || driver.attached.load() == nullptr || engine == nullptr
        || engine->failure.load() != 0 || ! command.playing || ! command.recording)
        return false;
    for (const auto& lane : prepared)
        if (! configuredLane (*engine, lane.laneId))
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
    NATIVE_ASSERT_MESSAGE_THREAD();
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
    NATIVE_ASSERT_MESSAGE_THREAD();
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

void NativeStudioRecordingSession::failTakeLanes (NativeStudioLaneQueue::Failure code, const Device& device)
{
    std::vector<NativeStudioRecorder::Completed> failed;
    failed.reserve (take.paths.size());
    for (const auto& path : take.paths)
    {
        NativeStudioRecorder::Completed c;
        c.laneId = path.laneId;
        c.complete = false;
        c.failure = (uint32_t) code;
        c.writerLaneId = path.laneId;
        c.deviceGeneration = device.generation;
        c.sampleRate = (uint32_t) std::max (0, device.rate);
        c.channels = 2;
        c.recordingDelayFrames = -1;
        c.recordingTimingKey = 0;
        failed.push_back (std::move (c));
    }
    take.completed = std::move (failed);
}
