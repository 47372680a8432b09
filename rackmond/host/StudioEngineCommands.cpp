/*
 * Carries out one text command for the native Studio engine and answers with a single
 * "studio_engine" JSON line that describes the whole state. studioEngineReply checks the
 * preconditions, mutes and ends the input take for a bare "stop" or "release", dispatches the
 * action, polls source loading and any recording in progress, then builds the reply. The shared
 * state lives in the MultiDeviceCallback, much of it in atomics. A refused or failed command still
 * gets the full reply, with the reason in its error field.
 */
#include "rackmond/host/StudioEngineCommands.h"

#include "rackmond/host/EngineOutput.h"
#include "rackmond/host/JsonEscape.h"
#include "rackmond/host/MasterBroadcast.h"
#include "rackmond/host/MasterInput.h"
#include "rackmond/host/MasterRecorder.h"
#include "rackmond/host/MultiDeviceCallback.h"
#include "rackmond/host/NativeTakeMonitor.h"
#include "rackmond/studio/NativeStudioCommands.h"

#include <charconv>
#include <cmath>
#include <sstream>

namespace
{
/** A JSON number in fixed notation, never an exponent; non-finite values as 0. */
std::string number (double value)
{
    if (! std::isfinite (value))
        return "0";
    // The largest double has 309 digits before the point, which fits.
    char text[400];
    const auto r = std::to_chars (text, text + sizeof (text), value, std::chars_format::fixed);
    return r.ec == std::errc() ? std::string (text, r.ptr) : std::string ("0");
}

const char* flag (bool value)
{
    return value ? "true" : "false";
}

// Skips white space, then tests for the end. It can leave the stream in its end or fail state, so
// a caller that wants to read on has to clear it first.
bool restIsBlank (std::istream& in)
{
    in >> std::ws;
    return in.eof();
}

bool isSourceAction (const std::string& action)
{
    return action == "asset_load" || action == "asset_status" || action == "clips" || action == "clips_mix";
}

// The gain counts as open until both the target and the current value are 0, so a fade still under
// way is not taken for silence.
bool outputGainOpen (const MultiDeviceCallback& cb)
{
    return cb.gainTarget.load() != 0.0f || cb.gainNow.load() != 0.0f;
}

/** Ends the input take for "stop" and "release": the lease rule first, then the capture's session
    detached, the lease ended whether or not it expired, the capture stopped, and a pending take
    keeps that result. */
void endInputTakeForStudio (MultiDeviceCallback& cb)
{
    NativeTakeMonitor::checkLease (cb.monitor, cb.inputCapture);
    cb.inputCapture.active.store (nullptr);
    cb.monitor.leaseOff();
    auto result = cb.inputCapture.stop();
    if (cb.inputTakePending)
    {
        cb.inputTakeResult = result;
        cb.inputTakePending = false;
    }
}

// Returns the first reason against activation, or an empty string when there is none. It changes
// nothing, and a null input, recorder or broadcast counts as not in use.
std::string activatePrecondition (const MultiDeviceCallback& cb, const MasterInput* input,
                                  const MasterRecorder* recorder, const MasterBroadcast* broadcast)
{
    if (cb.deviceStopped.load() || cb.deviceError.load() || cb.deviceRate.load() < 1)
        return "audio device is not running";
    bool legacy = (input != nullptr && input->mode() != 0) || (recorder != nullptr && recorder->hasFile())
               || (broadcast != nullptr && broadcast->isSending()) || cb.inputTakePending;
    // One occupied slot is enough to refuse.
    for (const auto& s : cb.slots)
        legacy = legacy || s.load() != nullptr;
    if (legacy)
        return "stop legacy tracks, streaming and captures before native Studio activation";
    if (outputGainOpen (cb))
        return "mute the device output before native Studio activation";
    return {};
}

// Takes exactly one number, 0 to mute or 1 to open the output. Both gain values are written only
// after every check has passed, so a refused command leaves the output as it was.
std::string outputControl (MultiDeviceCallback& cb, std::istream& in)
{
    int value = -1;
    if (! (in >> value) || (value != 0 && value != 1))
        return "invalid native output control";
    if (! restIsBlank (in))
        return "unexpected native output data";
    // Only opening has conditions: the output must be owned, an engine attached, neither the owned
    // nor the attached one failed, and the monitor active. Muting skips them and so cannot be
    // refused for the engine's state.
    if (value == 1)
    {
        auto* attached = cb.studioDriver.attached.load();
        const auto* owned = cb.studioDriver.owned.get();
        if (! cb.studioDriver.outputOwned.load() || attached == nullptr || owned == nullptr
            || owned->failure.load() != 0 || attached->failure.load() != 0 || ! cb.monitor.isActive())
            return "activate native Studio and enable input before audible output";
    }
    // The step goes in before the target: once the new target is visible, so is the step of 1,
    // which spans the whole way between 0 and 1.
    cb.gainStep.store (1.0f);
    cb.gainTarget.store (value == 1 ? 1.0f : 0.0f);
    return {};
}

// Routes the action and returns its error text, empty on success. The stream must stand just after
// the action word for "output" and "take_start", which read their arguments from it; the other
// commands get the full text, action word included.
std::string dispatch (MultiDeviceCallback& cb, const std::string& action, std::istream& in, const std::string& text)
{
    if (action == "output")
        return outputControl (cb, in);
    if (action == "take_start")
        return cb.startStudioTake (in);
    if (isSourceAction (action))
    {
        // Source commands use the timeline of the owned engine, so without one there is nothing to
        // pass on.
        if (cb.studioDriver.owned == nullptr)
            return "Configure native engine before loading sources";
        return applyNativeStudioSourceCommand (cb.studioSources, cb.studioDriver.owned->engine.timeline(), text);
    }
    const std::string error = applyNativeStudioCommand (cb.studioDriver, text, cb.studioRate(),
                                                        cb.deviceGeneration.load(), &cb.studioSession,
                                                        createNativeSendProcessors);
    // The sources are reset to the current rate and device generation only after a configure that
    // worked; a failed one leaves the loaded assets in place.
    if (error.empty() && action == "configure")
        cb.studioSources.reset (cb.studioRate(), cb.deviceGeneration.load());
    return error;
}

void writeDeviceTiming (std::ostream& out, const MultiDeviceCallback& cb)
{
    const auto timing = cb.deviceTiming.read();
    const uint64_t generation = cb.deviceGeneration.load();
    // A timing read under another generation belongs to an earlier device setup. With a timing of
    // generation 3 and a device at 4, the reply says valid false and zeros rather than outdated
    // latencies.
    if (timing.valid && timing.deviceGeneration == generation)
        out << "{\"valid\":true,\"generation\":" << generation << ",\"sampleRate\":" << number (timing.sampleRate)
            << ",\"blockFrames\":" << timing.block << ",\"inputFrames\":" << timing.inputLatency
            << ",\"outputFrames\":" << timing.outputLatency << "}";
    else
        out << "{\"valid\":false,\"generation\":0,\"sampleRate\":0,\"blockFrames\":0,\"inputFrames\":0,\"outputFrames\":0}";
}

// Writes one entry for each path of the take and joins the finished results to it by laneId. A
// lane without a result yet has only its id and paths, so a reader must treat "complete" and the
// fields after it as optional.
void writeTake (std::ostream& out, const MultiDeviceCallback& cb)
{
    out << "\"take\":{\"id\":\"" << jsonEscape (cb.studioTakeId) << "\",\"pending\":"
        << flag (cb.studioSession.state.load() != NativeStudioRecordingSession::idle) << ",\"lanes\":[";
    bool first = true;
    for (const auto& path : cb.studioTakePaths)
    {
        out << (first ? "" : ",") << "{\"lane\":" << path.laneId << ",\"audioPath\":\""
            << jsonEscape (path.audioPath.toStdString()) << "\",\"journalPath\":\""
            << jsonEscape (path.journalPath.toStdString()) << "\"";
        first = false;
        for (const auto& c : cb.studioCompleted)
        {
            if (c.laneId != path.laneId)
                continue;
            out << ",\"complete\":" << flag (c.complete) << ",\"failure\":" << c.failure
                << ",\"sampleRate\":" << c.sampleRate << ",\"channels\":2,\"acceptedFrames\":" << c.acceptedFrames
                << ",\"writtenFrames\":" << c.writtenFrames << ",\"journalFrames\":" << c.journalFrames
                << ",\"recordingDelayFrames\":" << c.recordingDelayFrames << ",\"recordingTimingKey\":\""
                << c.recordingTimingKey << "\"";
            // The first result for a lane is used; going on could write the same keys twice into
            // one object.
            break;
        }
        out << "}";
    }
    out << "]}";
}

// Builds the reply from the state after the command has run. Without an owned engine, failure and
// latency start at 0.
std::string replyLine (MultiDeviceCallback& cb, uint64_t requestId, const std::string& action,
                       const std::string& error)
{
    auto& driver = cb.studioDriver;
    auto* owned = driver.owned.get();
    int32_t failure = owned != nullptr ? owned->failure.load() : 0;
    uint64_t latency = 0;
    if (owned != nullptr)
    {
        auto& limiter = owned->engine.limiter();
        // The limiter's look-ahead delays the sound only once it is prepared, so until then the
        // mixer's latency stands alone.
        latency = owned->engine.mixer().processingLatency() + (limiter.isPrepared() ? limiter.lookAhead() : 0);
    }
    // An owned output with no engine attached is reported as failure 5 unless the owned engine has
    // a failure of its own, which takes precedence.
    if (failure == 0 && driver.outputOwned.load() && driver.attached.load() == nullptr)
        failure = 5;
    const uint64_t generation = cb.deviceGeneration.load();
    const uint64_t frame = cb.outputSamples.load();
    const int32_t rate = cb.deviceRate.load();
    // A fifth of a second in frames, but at least 1: 48000 Hz gives 9600, and a rate of 0 gives 1.
    const uint64_t meterWindow = rate / 5 < 2 ? 1 : (uint64_t) (rate / 5);

    std::ostringstream out;
    out << "studio_engine {\"requestId\":" << requestId << ",\"version\":1,\"error\":\"" << jsonEscape (error)
        << "\",\"selected\":" << flag (driver.outputOwned.load())
        << ",\"outputMuted\":" << flag (cb.gainTarget.load() == 0.0f && cb.gainNow.load() == 0.0f)
        << ",\"failure\":" << failure
        << ",\"processingLatencyFrames\":" << latency
        << ",\"generation\":" << generation << ",\"deviceFrame\":" << frame << ",\"deviceTiming\":";
    writeDeviceTiming (out, cb);
    writeNativeStudioStatus (out, driver, generation, frame, meterWindow, action == "analysis_status");
    out << ",\"sourceLoading\":" << cb.studioSources.loadingId.load() << ",\"sourceError\":\""
        << jsonEscape (cb.studioSources.lastError) << "\",\"assets\":[";
    bool first = true;
    for (const auto& [id, asset] : cb.studioSources.assets)
    {
        // An entry can hold a null asset; it is still listed, with 0 frames and rate 0.
        out << (first ? "" : ",") << "{\"id\":" << id << ",\"frames\":" << (asset != nullptr ? asset->frames() : 0)
            << ",\"sampleRate\":" << number (asset != nullptr ? asset->sampleRate : 0.0) << "}";
        first = false;
    }
    out << "],";
    writeTake (out, cb);
    out << "}";
    return out.str();
}
} // namespace

std::string studioEngineReply (MultiDeviceCallback& cb, MasterInput* masterInput, MasterRecorder* masterRecorder,
                               MasterBroadcast* masterBroadcast, uint64_t requestId, const std::string& text)
{
    std::istringstream in (text);
    std::string action;
    in >> action;
    // The first pass only finds out whether the action stands alone. Clearing and rewinding the
    // stream and reading the word again then leaves it just after the action, where dispatch
    // expects it.
    const bool nothingAfter = restIsBlank (in);
    in.clear();
    in.seekg (0);
    in >> action;

    std::string error;
    if (action == "release" && cb.studioSession.state.load() != NativeStudioRecordingSession::idle)
        error = "finalize the pending native take before releasing the engine";
    if (action == "activate")
        error = activatePrecondition (cb, masterInput, masterRecorder, masterBroadcast);
    // When both release checks fail, this message replaces the one about the pending take.
    if (action == "release" && outputGainOpen (cb))
        error = "mute the device output before releasing native Studio ownership";

    if (error.empty())
    {
        try
        {
            // Only the bare word mutes here; with text after it, the command goes straight to
            // dispatch.
            if ((action == "stop" || action == "release") && nothingAfter)
            {
                // Mute at once, whether or not the Studio engine is running.
                cb.gainStep.store (1.0f);
                cb.gainTarget.store (0.0f);
                endInputTakeForStudio (cb);
            }
            error = dispatch (cb, action, in, text);
            // Polling also happens when dispatch returned an error, and before the reply is built,
            // so the reply shows the newest loading and take results.
            cb.studioSources.poll (cb.studioRate(), cb.deviceGeneration.load());
            if (cb.studioSession.state.load() != NativeStudioRecordingSession::idle)
                cb.studioSession.poll (cb.studioDriver, cb.studioCompleted);
        }
        catch (...)
        {
            // The exception becomes error text so the request still gets its reply. Whatever was
            // done before the throw, such as the mute, stays done.
            error = "native Studio configuration failed";
        }
    }
    return replyLine (cb, requestId, action, error);
}

void handleStudioEngineCommand (MultiDeviceCallback& callback, MasterInput* masterInput,
                                MasterRecorder* masterRecorder, MasterBroadcast* masterBroadcast, uint64_t requestId,
                                const std::string& text)
{
    printLine (studioEngineReply (callback, masterInput, masterRecorder, masterBroadcast, requestId, text));
}
