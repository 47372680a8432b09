/*
 * Runs studio_engine requests against the shared device callback and turns each into one status
 * line carrying the request id and an error text. A table of host words decides whether the host
 * refuses a request, mutes the output first, acts itself or passes the text to the Studio engine.
 * Two routes lead in: studioEngineReply blocks until a take start has its files and returns the
 * line, while the handle functions run on the message thread and print it. On that second route a
 * take start finishes in a later message, and requests arriving meanwhile queue in
 * g_studioRequests until it is answered.
 */
#include "rackmond/host/protocol/StudioEngineCommands.h"

#include "rackmond/base/HostJsonWriter.h"
#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/host/core/EngineOutput.h"
#include "rackmond/host/core/HostSampleGuard.h"
#include "rackmond/host/device/MultiDeviceCallback.h"
#include "rackmond/host/device/NativeTakeMonitor.h"
#include "rackmond/host/master/MasterBroadcast.h"
#include "rackmond/host/master/MasterInput.h"
#include "rackmond/host/master/MasterRecorder.h"
#include "rackmond/studio/NativeStudioCommands.h"
#include "rackmond/studio/NativeStudioDriverSession.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <sstream>
#include <string_view>

#include <juce_events/juce_events.h>

namespace
{
// Consumes white space and tests for the end of the text, so trailing blanks count as nothing. It
// moves the stream: a caller that still needs the arguments must rewind, as runStudioRequest does.
bool restIsBlank (std::istream& in)
{
    in >> std::ws;
    return in.eof();
}

// Both the target and the present gain must be 0 for the output to count as muted. With a target
// of 0 and a present gain of 0.3 the fade is still running, so this returns true.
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
    // With no take pending the result is dropped and the previous inputTakeResult stays as it was.
    if (cb.inputTake.inputTakePending)
    {
        cb.inputTake.inputTakeResult = result;
        cb.inputTake.inputTakePending = false;
    }
}

// Returns the first reason that blocks "activate", or an empty string. The checks run from the
// device, through everything else that uses it, to the output gain, so a caller clearing them one
// by one meets them in that order.
std::string activatePrecondition (const MultiDeviceCallback& cb, const MasterInput* input,
                                  const MasterRecorder* recorder, const MasterBroadcast* broadcast)
{
    if (cb.deviceStopped.load() || cb.deviceError.load() || cb.deviceRate.load() < 1)
        return "audio device is not running";
    // A null master object counts as not in use; a pending input take blocks activation as well.
    bool legacy = (input != nullptr && input->mode() != 0) || (recorder != nullptr && recorder->hasFile())
               || (broadcast != nullptr && broadcast->isSending()) || cb.inputTake.inputTakePending;
    // One published track in any slot is enough to refuse.
    for (const auto& s : cb.slots)
        legacy = legacy || s.load() != nullptr;
    if (legacy)
        return "stop legacy tracks, streaming and captures before native Studio activation";
    if (outputGainOpen (cb))
        return "mute the device output before native Studio activation";
    return {};
}

// Handles "output 0" and "output 1". Muting needs no precondition, while opening the output needs
// an attached, failure-free engine that owns the output and an active input monitor. A refused
// request leaves the gain untouched.
std::string outputControl (MultiDeviceCallback& cb, std::istream& in)
{
    int value = -1;
    // The stream test comes first because a failed read can leave 0 in value, which would
    // otherwise pass as a request to mute.
    if (! (in >> value) || (value != 0 && value != 1))
        return "invalid native output control";
    if (! restIsBlank (in))
        return "unexpected native output data";
    if (value == 1)
    {
        // Loaded once into a local, so the null test and the failure read below use the same
        // pointer even if the atomic changes in between.
        auto* attached = cb.studioDriver.attached.load();
        const auto* owned = cb.studioDriver.owned.get();
        if (! cb.studioDriver.outputOwned.load() || attached == nullptr || owned == nullptr
            || owned->failure.load() != 0 || attached->failure.load() != 0 || ! cb.monitor.isActive())
            return "activate native Studio and enable input before audible output";
    }
    // The step is stored before the target, so a thread that sees the new target and then reads
    // the step does not find the old one.
    cb.gainStep.store (1.0f);
    cb.gainTarget.store (value == 1 ? 1.0f : 0.0f);
    return {};
}

// Reports the timing only when it belongs to the present device generation. Timing taken at
// generation 4 while the device is at 5 gives valid false and 0 for every number, so figures of an
// earlier device are not shown as current.
void writeDeviceTiming (HostJsonWriter& w, const MultiDeviceCallback& cb)
{
    const auto timing = cb.deviceTiming.read();
    const uint64_t generation = cb.deviceGeneration.load();
    const bool valid = timing.valid && timing.deviceGeneration == generation;
    w.beginObject().key ("valid").boolean (valid).key ("generation").integer (valid ? generation : 0);
    if (valid)
        w.key ("sampleRate").decimal (finiteOrZero (timing.sampleRate));
    else
        w.key ("sampleRate").integer (0);
    w.key ("blockFrames").integer (valid ? timing.block : 0);
    w.key ("inputFrames").integer (valid ? timing.inputLatency : 0);
    w.key ("outputFrames").integer (valid ? timing.outputLatency : 0);
    w.endObject();
}

// Lists each lane of the take with its paths, then adds figures from one of two sources: the
// recorder's live progress while the lane is unfinished, or its completed entry afterwards. A lane
// with neither shows only its id and paths.
void writeTake (HostJsonWriter& w, const MultiDeviceCallback& cb)
{
    const auto& take = cb.studioSession.take;
    w.beginObject().key ("id").text (take.id);
    w.key ("pending").boolean (cb.studioSession.state.load() != NativeStudioRecordingSession::idle);
    w.key ("lanes").beginArray();
    for (const auto& path : take.paths)
    {
        w.beginObject()
            .key ("lane").integer (path.laneId)
            .key ("audioPath").text (path.audio.native())
            .key ("journalPath").text (path.journal.native());
        // While the take runs, a lane's failure shows the moment its writer meets it.
        NativeStudioRecorder::Progress progress;
        // A finished lane skips the live progress; otherwise "failure" and "writtenFrames" would
        // appear twice in the same object.
        const bool done = std::any_of (take.completed.begin(), take.completed.end(),
                                       [&] (const auto& c) { return c.laneId == path.laneId; });
        if (! done && cb.studioSession.recorder.progress (path.laneId, progress))
            w.key ("failure").integer (progress.failure).key ("writtenFrames").integer (progress.writtenFrames);
        for (const auto& c : take.completed)
        {
            if (c.laneId != path.laneId)
                continue;
            w.key ("complete").boolean (c.complete)
                .key ("failure").integer (c.failure)
                .key ("sampleRate").integer (c.sampleRate)
                .key ("channels").integer (2)
                .key ("acceptedFrames").integer (c.acceptedFrames)
                .key ("writtenFrames").integer (c.writtenFrames)
                .key ("journalFrames").integer (c.journalFrames)
                .key ("recordingDelayFrames").integer (c.recordingDelayFrames)
                .key ("recordingTimingKey").text (std::to_string (c.recordingTimingKey));
            // Only the first completed entry of a lane is written, which keeps the object's keys
            // unique.
            break;
        }
        w.endObject();
    }
    w.endArray().endObject();
}

// Builds the status line by reading the state after the request has run, so the same fields are
// present whether it succeeded or failed. With no engine configured, failure and latency start
// from 0.
std::string replyLine (MultiDeviceCallback& cb, uint64_t requestId, bool pluginMeters, const std::string& error)
{
    auto& driver = cb.studioDriver;
    auto* owned = driver.owned.get();
    int32_t failure = owned != nullptr ? owned->failure.load() : 0;
    uint64_t latency = 0;
    if (owned != nullptr)
    {
        auto& limiter = owned->engine.limiter();
        // The limiter's look-ahead counts only once it is prepared: a mixer latency of 64 and a
        // look-ahead of 240 give 304 frames, or 64 before preparation.
        latency = owned->engine.mixer().processingLatency() + (limiter.isPrepared() ? limiter.lookAhead() : 0);
    }
    // A failure recorded by the engine itself takes precedence. Detached is reported only when
    // there is none and the output is owned with no engine attached.
    if (failure == 0 && driver.outputOwned.load() && driver.attached.load() == nullptr)
        failure = (int32_t) NativeStudioFailure::detached;
    const uint64_t generation = cb.deviceGeneration.load();
    const uint64_t frame = cb.outputSamples.load();
    const int32_t rate = cb.deviceRate.load();
    // A fifth of a second in frames, but at least 1: a rate of 48000 gives 9600, while a rate of 0
    // gives 1. Testing before the cast also keeps a negative rate from becoming a huge window.
    const uint64_t meterWindow = rate / 5 < 2 ? 1 : (uint64_t) (rate / 5);

    HostJsonWriter w;
    w.beginObject()
        .key ("requestId").integer (requestId)
        .key ("version").integer (1)
        .key ("error").text (error)
        .key ("selected").boolean (driver.outputOwned.load())
        .key ("outputMuted").boolean (cb.gainTarget.load() == 0.0f && cb.gainNow.load() == 0.0f)
        .key ("failure").integer (failure)
        .key ("processingLatencyFrames").integer (latency)
        .key ("generation").integer (generation)
        .key ("deviceFrame").integer (frame);
    writeDeviceTiming (w.key ("deviceTiming"), cb);
    writeNativeStudioStatus (w, driver, generation, frame, meterWindow, pluginMeters);
    w.key ("sourceLoading").integer (cb.studioSources.loadingId.load());
    w.key ("sourceError").text (cb.studioSources.lastError);
    w.key ("assets").beginArray();
    // An asset whose pointer is null is still listed, with 0 frames and a rate of 0.
    for (const auto& [id, asset] : cb.studioSources.assets)
        w.beginObject()
            .key ("id").integer (id)
            .key ("frames").integer (asset != nullptr ? asset->frames() : 0)
            .key ("sampleRate").decimal (asset != nullptr ? finiteOrZero (asset->sampleRate) : 0.0)
            .endObject();
    w.endArray();
    writeTake (w.key ("take"), cb);
    w.endObject();
    return "studio_engine " + w.str();
}

// ---- Words ----------------------------------------------------------------------------------------
// The words the host takes part in, one row each; every other word goes to the Studio engine as it
// is, with a plain status reply.

struct StudioHostRequest
{
    MultiDeviceCallback& cb;
    const MasterInput* input;
    const MasterRecorder* recorder;
    const MasterBroadcast* broadcast;
    // Stands just after the action word when act is called, so an action reads its arguments from
    // here; text still holds the whole request, word included.
    std::istream& in;
    const std::string& text;
    /** Set: a take start that begins preparing its files is answered later (this is called on the
        preparing thread once they are made); unset: the request waits for them. */
    std::function<void()> prepared;
};

// Passes the whole text rather than the stream, so it does not matter how far the stream has been
// read.
std::string engineAction (StudioHostRequest& r)
{
    auto& cb = r.cb;
    return applyNativeStudioCommand (cb.studioDriver, r.text, cb.studioRate(), cb.deviceGeneration.load(),
                                     &cb.studioSession, createNativeSendProcessors);
}

// Sources are placed on the configured engine's timeline, so without an engine the request ends
// here.
std::string sourceAction (StudioHostRequest& r)
{
    if (r.cb.studioDriver.owned == nullptr)
        return "Configure native engine before loading sources";
    return applyNativeStudioSourceCommand (r.cb.studioSources, r.cb.studioDriver.owned->engine.timeline(), r.text);
}

struct StudioHostWord
{
    std::string_view word;
    /** Why the host refuses the request before anything runs; null when it never does. */
    std::string (*refusal) (const StudioHostRequest& r);
    /** With nothing after the word: the output is muted and the input take ended first. */
    bool endsOutput;
    /** The host's own action; null hands the text to the Studio engine. */
    std::string (*act) (StudioHostRequest& r);
    /** The reply carries the analysis telemetry of the racks. */
    bool pluginMeters;
};

// A row may combine the steps. "release" has a refusal, then mutes and ends the input take, and
// with a null act its text still reaches the Studio engine. "stop" does the same without a
// refusal.
const StudioHostWord studioHostWords[] = {
    { "output", nullptr, false, [] (StudioHostRequest& r) { return outputControl (r.cb, r.in); }, false },
    { "take_start", nullptr, false,
      [] (StudioHostRequest& r) {
          return r.cb.studioSession.startTake (r.in, r.cb.studioDriver, r.cb.studioTakeDevice(), r.prepared);
      },
      false },
    { "asset_load", nullptr, false, sourceAction, false },
    { "asset_status", nullptr, false, sourceAction, false },
    { "clips", nullptr, false, sourceAction, false },
    { "clips_mix", nullptr, false, sourceAction, false },
    { "configure", nullptr, false,
      [] (StudioHostRequest& r) {
          const std::string error = engineAction (r);
          // The sources are reset only after the engine has accepted the configuration; a rejected
          // one leaves the loaded assets in place.
          if (error.empty())
              r.cb.studioSources.reset (r.cb.studioRate(), r.cb.deviceGeneration.load());
          return error;
      },
      false },
    { "activate",
      [] (const StudioHostRequest& r) { return activatePrecondition (r.cb, r.input, r.recorder, r.broadcast); }, false,
      nullptr, false },
    { "release",
      [] (const StudioHostRequest& r) -> std::string {
          if (outputGainOpen (r.cb))
              return "mute the device output before releasing native Studio ownership";
          if (r.cb.studioSession.state.load() != NativeStudioRecordingSession::idle)
              return "finalize the pending native take before releasing the engine";
          return {};
      },
      true, nullptr, false },
    { "stop", nullptr, true, nullptr, false },
    { "analysis_status", nullptr, false, nullptr, true },
};

// Compares the whole word, case included; null means the host has no part in it and the request
// goes to the engine.
const StudioHostWord* findStudioHostWord (const std::string& word)
{
    for (const auto& row : studioHostWords)
        if (row.word == word)
            return &row;
    return nullptr;
}

/** Runs one request: the host's refusal, its action, and the polls that follow every request; the
    error text. A take start whose files are now being made by a session told to call back
    (`prepared` set) ends in finishTakeStartLater instead. */
std::string runStudioRequest (StudioHostRequest& request)
{
    auto& cb = request.cb;
    std::string action;
    request.in >> action;
    const bool nothingAfter = restIsBlank (request.in);
    // Looking for the end of the text can leave the stream in a failed state, in which seekg does
    // nothing. It is therefore cleared and rewound, and the word read again, so that an action
    // finds its arguments next.
    request.in.clear();
    request.in.seekg (0);
    request.in >> action;

    const auto* row = findStudioHostWord (action);
    std::string error = row != nullptr && row->refusal != nullptr ? row->refusal (request) : std::string();
    // A refused request returns before the mute, the action and the polls, so it changes nothing
    // in the session or the sources.
    if (! error.empty())
        return error;
    try
    {
        // The mute applies only to the bare word: "stop" closes the output here, while "stop x"
        // goes straight to the engine with the gain unchanged.
        if (row != nullptr && row->endsOutput && nothingAfter)
        {
            // Mute at once, whether or not the Studio engine is running.
            cb.gainStep.store (1.0f);
            cb.gainTarget.store (0.0f);
            endInputTakeForStudio (cb);
        }
        error = row != nullptr && row->act != nullptr ? row->act (request) : engineAction (request);
        if (cb.studioSession.state.load() == NativeStudioRecordingSession::preparing)
        {
            // The caller sees the state still at preparing and withholds the reply; the polls are
            // left to finishTakeStartLater.
            if (request.prepared)
                return error;
            // Without a callback this blocks until the files are made. The text from
            // finishTakeStart then replaces the action's, and the writers start before the caller
            // builds its reply.
            cb.studioSession.waitPrepared();
            error = cb.studioSession.finishTakeStart (cb.studioDriver, cb.studioTakeDevice());
            cb.studioSession.startWriters();
        }
        cb.studioSources.poll (cb.studioRate(), cb.deviceGeneration.load());
        cb.studioSession.pollTake (cb.studioDriver);
    }
    catch (...)
    {
        // An exception from the action or a poll becomes this one text, and the remaining steps
        // are skipped. A mute already made stays in force.
        error = "native Studio configuration failed";
    }
    return error;
}

bool pluginMetersFor (const std::string& text)
{
    std::istringstream in (text);
    std::string action;
    in >> action;
    const auto* row = findStudioHostWord (action);
    return row != nullptr && row->pluginMeters;
}

// ---- The order of the replies (message thread) ---------------------------------------------------
// Requests are answered in the order they came. While a take start's files are being made, the
// family's later requests wait behind it; every other word of the engine goes on.

struct HeldStudioRequest
{
    // The three pointers are null for a request refused unread, which is answered before they
    // would be used.
    MasterInput* input;
    MasterRecorder* recorder;
    MasterBroadcast* broadcast;
    uint64_t requestId;
    std::string text;
    /** A request refused unread: answered with this error and nothing run. */
    std::string refusal;
};

struct StudioRequestOrder
{
    // True from the moment a take start is left preparing until its reply is printed; while it is
    // set, new requests go to held.
    bool takeStarting = false;
    uint64_t takeStartRequestId = 0;
    std::deque<HeldStudioRequest> held;
};

// Has no lock: the functions that touch it run on the message thread, which their entry points
// assert.
StudioRequestOrder g_studioRequests;

void runAndAnswer (MultiDeviceCallback& cb, const HeldStudioRequest& held);

// Completes the take start that runAndAnswer left open, answers it under the stored id, then works
// through the waiting requests.
void finishTakeStartLater (MultiDeviceCallback& cb)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    std::string error;
    try
    {
        error = cb.studioSession.finishTakeStart (cb.studioDriver, cb.studioTakeDevice());
        cb.studioSources.poll (cb.studioRate(), cb.deviceGeneration.load());
        cb.studioSession.pollTake (cb.studioDriver);
    }
    catch (...)
    {
        error = "native Studio configuration failed";
    }
    printLine (replyLine (cb, g_studioRequests.takeStartRequestId, false, error));
    // After the reply, which they would only delay: a thread that cannot start shows in status
    // as its lane's failure.
    cb.studioSession.startWriters();
    g_studioRequests.takeStarting = false;
    // Stops early if a waiting request is itself a take start. With a status word, "take_start"
    // and "stop" held, the first is answered, the second sets takeStarting again, and "stop" waits
    // for the next call.
    while (! g_studioRequests.takeStarting && ! g_studioRequests.held.empty())
    {
        // Moved out before the pop, which destroys the element, so the request stays valid while
        // it runs.
        const auto next = std::move (g_studioRequests.held.front());
        g_studioRequests.held.pop_front();
        runAndAnswer (cb, next);
    }
}

void runAndAnswer (MultiDeviceCallback& cb, const HeldStudioRequest& held)
{
    if (! held.refusal.empty())
    {
        printLine (replyLine (cb, held.requestId, false, held.refusal));
        return;
    }
    std::istringstream in (held.text);
    // The callback captures only cb, because the request and its stream are gone by the time it
    // runs; cb must outlive the posted message. Posting moves the finish from the preparing thread
    // to the message thread, and it cannot run before this function has returned and takeStarting
    // is set.
    StudioHostRequest request { cb, held.input, held.recorder, held.broadcast, in, held.text, [&cb] {
                                   juce::MessageManager::callAsync ([&cb] { finishTakeStartLater (cb); });
                               } };
    const std::string error = runStudioRequest (request);
    if (cb.studioSession.state.load() == NativeStudioRecordingSession::preparing)
    {
        g_studioRequests.takeStarting = true;
        g_studioRequests.takeStartRequestId = held.requestId;
        return;
    }
    printLine (replyLine (cb, held.requestId, pluginMetersFor (held.text), error));
}

void answerInOrder (MultiDeviceCallback& cb, HeldStudioRequest request)
{
    if (g_studioRequests.takeStarting)
        g_studioRequests.held.push_back (std::move (request));
    else
        runAndAnswer (cb, request);
}
} // namespace

// Bypasses the reply queue and leaves the callback empty, so a take start holds up the caller
// until its files are made.
std::string studioEngineReply (MultiDeviceCallback& cb, MasterInput* masterInput, MasterRecorder* masterRecorder,
                               MasterBroadcast* masterBroadcast, uint64_t requestId, const std::string& text)
{
    std::istringstream in (text);
    StudioHostRequest request { cb, masterInput, masterRecorder, masterBroadcast, in, text, {} };
    const std::string error = runStudioRequest (request);
    return replyLine (cb, requestId, pluginMetersFor (text), error);
}

void handleStudioEngineCommand (MultiDeviceCallback& callback, MasterInput* masterInput,
                                MasterRecorder* masterRecorder, MasterBroadcast* masterBroadcast, uint64_t requestId,
                                const std::string& text)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    answerInOrder (callback, { masterInput, masterRecorder, masterBroadcast, requestId, text, {} });
}

// Goes through the same queue as a normal request, so its error line does not overtake the reply
// of a take start still in progress.
void handleRefusedStudioEngineCommand (MultiDeviceCallback& callback, uint64_t requestId, const std::string& error)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    answerInOrder (callback, { nullptr, nullptr, nullptr, requestId, {}, error });
}
