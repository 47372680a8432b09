// The studio_engine "take_start" action: the checks and the lane files of a multi-lane studio take.
#include "rackmond/host/device/MultiDeviceCallback.h"

#include "rackmond/host/core/CommandFields.h"
#include "rackmond/studio/NativeStudioCommands.h"
#include "rackmond/studio/NativeStudioDriverSession.h"
#include "rackmond/studio/NativeStudioTakeFiles.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

namespace
{
// Bounds the summed delay, which keeps the later narrowing to int32_t lossless.
constexpr int64_t maxRecordingDelayFrames = 1048576;
// The engine's history must hold the delay and one more device block of up to 2048 frames.
constexpr int64_t historyReserveFrames = 2049;
} // namespace

// Reads the take id, a lane count, that many lane ids and the transport, checks them against the
// engine and device, then queues the lane files for creation. An empty return means accepted, not
// yet recording: finishStudioTakeStart begins the take once the files are made.
std::string MultiDeviceCallback::startStudioTake (std::istream& in, std::function<void()> prepared)
{
    std::string id;
    uint32_t count = 0;
    in >> id >> count;
    auto* engine = studioDriver.owned.get();
    if (! in || ! CommandFields::isTakeId (id) || count < 1 || engine == nullptr || count > engine->laneCount)
        return "invalid native take identity or lane count";

    // The smaller of the two sizes keeps the search inside laneIds even when laneCount is larger.
    const size_t configured = std::min<size_t> (engine->laneCount, engine->laneIds.size());
    const auto firstId = engine->laneIds.begin();
    const auto endId = firstId + (std::ptrdiff_t) configured;
    std::vector<uint64_t> lanes;
    for (uint32_t i = 0; i < count; ++i)
    {
        uint64_t lane = 0;
        if (! (in >> lane))
            return "invalid native take lane";
        // Each lane must be configured and named once: with lanes 3 and 5 configured, "3 3" fails
        // at the second 3 and "3 4" at the 4.
        if (std::find (firstId, endId, lane) == endId || std::find (lanes.begin(), lanes.end(), lane) != lanes.end())
            return "invalid or duplicate native take lane";
        lanes.push_back (lane);
    }

    NativeTransport::Command command;
    if (! readNativeStudioTransport (in, command) || ! command.playing || ! command.recording)
        return "invalid recording transport";

    // A repeated request for the take already started succeeds without starting another. This
    // comes before the idle test, which would refuse the repeat while that take is still running.
    if (! studioTake.studioTakeId.empty() && id == studioTake.studioTakeId)
        return {};
    if (studioSession.state.load() != NativeStudioRecordingSession::idle)
        return "another native take is pending";
    if (const auto why = studioTakeRefusal(); ! why.empty())
        return why;

    // The timing must come from the device generation current now; latencies measured on an
    // earlier device would misplace the recording.
    const auto timing = deviceTiming.read();
    const uint64_t generation = deviceGeneration.load();
    const int32_t rate = deviceRate.load();
    // The engine was configured with the rate the device published, so the two are one double.
    if (! timing.valid || timing.deviceGeneration != generation || rate < 1 || timing.sampleRate != engine->sampleRate)
        return "current device timing is unavailable";
    const uint64_t latencyWord = engine->engine.mixer().recordingTimingWord();
    constexpr uint64_t validBit = NativeMixerGraph::timingValidBit, settledBit = NativeMixerGraph::timingSettledBit;
    if ((latencyWord & validBit) == 0 || (latencyWord & settledBit) == 0)
        return "wait for native playback latency to settle before recording";

    auto& limiter = engine->engine.limiter();
    // The low 32 bits of the word are the mixer's latency in frames. For example, 256 from the
    // mixer, 64 of limiter look-ahead, 128 input and 192 output give 640, which needs 640 + 2049 =
    // 2689 frames of history. The sum is 64-bit so that it cannot overflow before the range check.
    const int64_t delay = (int64_t) (latencyWord & 0xffffffffULL) + (limiter.isPrepared() ? (int64_t) limiter.lookAhead() : 0)
                        + (int64_t) timing.inputLatency + (int64_t) timing.outputLatency;
    // Each device latency is tested by itself, because a negative one could hide in a positive
    // sum.
    if (timing.inputLatency < 0 || timing.outputLatency < 0 || delay > maxRecordingDelayFrames
        || delay + historyReserveFrames > (int64_t) engine->engine.recordingHistoryFrames())
        return "native recording timing is unavailable or exceeds the prepared history";
    command.recordingDelayFrames = (int32_t) delay;
    // The settled bit is dropped from the key, so a change of that bit alone does not make a
    // different key.
    command.recordingTimingKey = latencyWord & ~settledBit;

    const auto folder = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                            .getChildFile ("TovelSession")
                            .getChildFile ("native-takes");
    if (folder.createDirectory().failed())
        return "cannot create native take directory";

    std::vector<StudioTakePath> paths;
    std::vector<NativeStudioTakeFiles::Path> filePaths;
    for (const uint64_t lane : lanes)
    {
        // A fresh UUID for each take and lane keeps new files from meeting those of earlier takes;
        // the audio and its journal share the name.
        const juce::String name = juce::Uuid().toString();
        const auto audio = folder.getChildFile (name + ".wav").getFullPathName();
        const auto journal = folder.getChildFile (name + ".tvq").getFullPathName();
        paths.push_back ({ lane, audio, journal });
        filePaths.push_back ({ lane, audio.toStdString(), journal.toStdString() });
    }

    // The id is recorded only once the take has really started: a retry after a failed start
    // must try again, not answer success with nothing recording.
    studioTake.studioTakeId.clear();
    // Stored before prepare is called, since failStudioTakePaths builds its results from these
    // paths.
    studioTake.studioTakePaths = std::move (paths);
    studioTake.studioCompleted.clear();
    studioTake.studioTakeRejected = false;

    // The files and writers are made on the session's own thread: the engine's other words (the
    // input monitor's heartbeats among them) go on meanwhile.
    NativeStudioRecordingSession::Start start { id, command, (uint32_t) rate, generation };
    if (! studioSession.prepare (std::make_unique<NativeStudioTakeFiles> (std::move (filePaths)), std::move (start),
                                 std::move (prepared)))
    {
        failStudioTakePaths (NativeStudioLaneQueue::storage);
        return "cannot create native take files; creation rolled back";
    }
    return {};
}

// Run both when the take is requested and again once its files exist, as the answer can change
// between the two. An empty string means no objection.
std::string MultiDeviceCallback::studioTakeRefusal() const
{
    auto* engine = studioDriver.owned.get();
    auto* attachedSession = studioDriver.attached.load();
    if (! studioDriver.outputOwned.load() || engine == nullptr || attachedSession == nullptr
        || attachedSession->failure.load() != 0 || engine->failure.load() != 0)
        return "native engine is not running";
    if (! monitor.isActive())
        return "enable owned input monitoring before recording";
    return {};
}

// Second half of the start: collects the prepared files, repeats the checks that may have gone
// stale and begins recording. Until markHandedOver is called the files object still owns the lane
// files, so every early return leaves their removal to it.
std::string MultiDeviceCallback::finishStudioTakeStart()
{
    NativeStudioRecordingSession::Start start;
    auto files = studioSession.takePrepared (start);
    if (files == nullptr)
        return "native recording start rejected; poll for finalization";
    if (! files->isPrepared())
    {
        failStudioTakePaths (NativeStudioLaneQueue::storage);
        return files->rollback() ? "cannot create native take files; creation rolled back"
                                 : "cannot create native take files; partial paths retained for recovery";
    }
    // The device, the engine or the lease may have gone while the files were made.
    std::string refusal = studioTakeRefusal();
    // The delay in the command was worked out for one device generation and rate, so a change in
    // either makes it invalid.
    if (refusal.empty() && (deviceGeneration.load() != start.deviceGeneration || deviceRate.load() != (int32_t) start.sampleRate))
        refusal = "current device timing is unavailable";
    if (! refusal.empty())
    {
        failStudioTakePaths (NativeStudioLaneQueue::lostLane);
        return refusal;
    }

    bool begun = false;
    try
    {
        begun = studioSession.begin (studioDriver, std::move (files->lanes), start.command);
    }
    catch (...)
    {
        // An idle session took nothing on, so the lanes are reported lost here. Otherwise it may
        // still be using the files, and they must not be removed as the exception unwinds.
        if (studioSession.state.load() == NativeStudioRecordingSession::idle)
            failStudioTakePaths (NativeStudioLaneQueue::lostLane);
        else
            files->markHandedOver();
        throw;
    }
    if (studioSession.state.load() == NativeStudioRecordingSession::idle)
    {
        // The files object removes the lane files when it goes out of scope.
        failStudioTakePaths (NativeStudioLaneQueue::lostLane);
        return "native recording start rejected; poll for finalization";
    }
    files->markHandedOver();
    // The session has the files but did not begin, so they cannot be deleted yet: the flag has
    // pollStudioTake do it after finalization. The take id stays empty, so a retry is not answered
    // as already started.
    if (! begun)
    {
        studioTake.studioTakeRejected = true;
        return "native recording start rejected; poll for finalization";
    }
    studioTake.studioTakeId = start.takeId;
    return {};
}

void MultiDeviceCallback::pollStudioTake()
{
    // The order matters: an idle session is not polled, and files are removed only when poll
    // returns true for a rejected take.
    if (studioSession.state.load() == NativeStudioRecordingSession::idle
        || ! studioSession.poll (studioDriver, studioTake.studioCompleted) || ! studioTake.studioTakeRejected)
        return;
    studioTake.studioTakeRejected = false;
    for (const auto& path : studioTake.studioTakePaths)
    {
        // The error_code overload does not throw, so one file that cannot be removed does not keep
        // the others from being tried.
        std::error_code ignored;
        std::filesystem::remove (path.audioPath.toStdString(), ignored);
        std::filesystem::remove (path.journalPath.toStdString(), ignored);
    }
}

// Gives a take that never recorded one failed result for each lane, in the form a finished take
// reports, so whoever reads studioCompleted sees every lane end. Any results already there are
// replaced.
void MultiDeviceCallback::failStudioTakePaths (NativeStudioLaneQueue::Failure code)
{
    std::vector<NativeStudioRecorder::Completed> failed;
    failed.reserve (studioTake.studioTakePaths.size());
    for (const auto& path : studioTake.studioTakePaths)
    {
        NativeStudioRecorder::Completed c;
        c.laneId = path.laneId;
        c.complete = false;
        c.failure = (uint32_t) code;
        c.writerLaneId = path.laneId;
        c.deviceGeneration = deviceGeneration.load();
        // Clamped at 0, since a negative rate would turn into a huge unsigned one.
        c.sampleRate = (uint32_t) juce::jmax (0, deviceRate.load());
        c.channels = 2;
        c.recordingDelayFrames = -1;
        c.recordingTimingKey = 0;
        failed.push_back (std::move (c));
    }
    studioTake.studioCompleted = std::move (failed);
}
