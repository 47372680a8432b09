/*
 * Mixes one device's output: each block renders the published tracks, adds the effect buses and
 * the master stages, and copies the finished result to the device. The slots are the meeting point
 * of the threads: the message thread fills them, the reader thread empties them, and the device
 * and lead threads read them without a lock. A renderer taken out of its slot may be in use until
 * both leave checks pass. Device starts size the buffers and prepare the tracks before blocks use
 * them, and a start, stop or error also fails a running take or studio session.
 */
#include "rackmond/host/device/MultiDeviceCallback.h"

#include "rackmond/base/NativeRealtime.h"
#include "rackmond/base/NativeRenderThreads.h"
#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/host/device/NativeTakeMonitor.h"
#include "rackmond/host/master/MasterBroadcast.h"
#include "rackmond/host/master/MasterInput.h"
#include "rackmond/host/master/MasterLimiter.h"
#include "rackmond/host/master/MasterRecorder.h"
#include "rackmond/host/track/PluginAudioCallback.h"
#include "rackmond/studio/NativeStudioDriverSession.h"

#include <chrono>
#include <cmath>
#include <iostream>
#include <new>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace
{
/** Waits (off the audio thread) until done() holds, at most timeoutMs; true when it did. */
template <typename Done>
bool waitFor (Done done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    // Tested before the deadline, so a timeout of 0 still gets one try. The steady clock keeps a
    // change of the system time from stretching or cutting the wait.
    while (! done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }
    return true;
}

void addInto (float* dest, const float* source, int frames, float level)
{
    if (level == 1.0f)
        juce::FloatVectorOperations::add (dest, source, frames);
    else
        juce::FloatVectorOperations::addWithMultiply (dest, source, level, frames);
}
} // namespace

MultiDeviceCallback::MultiDeviceCallback() = default;

MultiDeviceCallback::~MultiDeviceCallback()
{
    // Ends the capture while the other members still exist.
    inputCapture.stop();
}

// ---- Message thread -------------------------------------------------------------------------------

bool MultiDeviceCallback::publish (PluginAudioCallback* renderer)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    for (auto& s : slots)
    {
        // Set anew for each slot, because a failed exchange overwrites it with the slot's
        // occupant. False means that all slots are taken and the renderer will not be heard.
        PluginAudioCallback* empty = nullptr;
        if (s.compare_exchange_strong (empty, renderer))
            return true;
    }
    return false;
}

void MultiDeviceCallback::setMasterGain (double gain, double rampMs)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // "nan" must not mute the master: a gain that is no number changes nothing.
    if (! std::isfinite (gain))
        return;
    const double target = juce::jlimit (0.0, 1.0, gain);
    double rate = sampleRate.load();
    if (! (rate > 0.0))
        rate = 48000.0;
    // The step is the gain change per sample for a full 0 to 1 sweep: 10 ms at 48000 Hz is 480
    // samples, so 1/480, and a move from 1.0 to 0.5 takes 240 samples. A ramp of 0 or less gives
    // step 1, which reaches any target in one sample.
    const double step = rampMs > 0.0 ? 1.0 / juce::jmax (rampMs * 0.001 * rate, 1.0) : 1.0;
    // Stored before the target: finishDeviceOutput loads them the other way round, so a block that
    // sees the new target does not ramp to it with the previous step.
    gainStep.store ((float) step);
    gainTarget.store ((float) target);
}

double MultiDeviceCallback::studioRate() const
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    const auto timing = deviceTiming.read();
    // A timing record counts only for the current device generation. While a start has moved the
    // generation but not yet written its record, the plain sample rate answers instead, or 0.0 if
    // no device rate is set.
    if (timing.valid && timing.deviceGeneration == deviceGeneration.load())
        return timing.sampleRate;
    return deviceRate.load() > 0 ? sampleRate.load() : 0.0;
}

NativeStudioRecordingSession::Device MultiDeviceCallback::studioTakeDevice() const
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    NativeStudioRecordingSession::Device device;
    auto* engine = studioDriver.owned.get();
    auto* attachedSession = studioDriver.attached.load();
    // The engine is checked before the monitor, so its refusal wins when both apply. The timing,
    // generation and rate are filled in even for a refused device.
    if (! studioDriver.outputOwned.load() || engine == nullptr || attachedSession == nullptr
        || attachedSession->failure.load() != 0 || engine->failure.load() != 0)
        device.refusal = "native engine is not running";
    else if (! monitor.isActive())
        device.refusal = "enable owned input monitoring before recording";
    device.timing = deviceTiming.read();
    device.generation = deviceGeneration.load();
    device.rate = deviceRate.load();
    return device;
}

// ---- Reader thread --------------------------------------------------------------------------------

bool MultiDeviceCallback::unpublish (PluginAudioCallback* renderer)
{
    // Without this test a null renderer would match the first empty slot and be reported as
    // removed.
    if (renderer == nullptr)
        return false;
    for (auto& s : slots)
    {
        PluginAudioCallback* expected = renderer;
        // Empties the slot only if it still holds this renderer. After true, take the mark and
        // wait for the device and the lead thread before destroying the renderer.
        if (s.compare_exchange_strong (expected, nullptr))
            return true;
    }
    return false;
}

// Why these checks are enough: the device thread stores deviceRunning and then loads the slots in
// every block, the reader empties a slot and then loads deviceRunning (all sequentially
// consistent). A block that saw the renderer therefore either ends before the mark is taken, or
// raises callbackCount when it ends; a stop or error handler runs under the device manager's
// callback lock, so no block is inside the renderer once it has moved the generation. The lead
// thread likewise raises leadInPass before it loads the slots, and counts the pass after it.
MultiDeviceCallback::LeaveMark MultiDeviceCallback::markUnpublished() const
{
    return { callbackCount.load(), deviceErrorGeneration.load(), leadHandOver.leadPasses.load() };
}

bool MultiDeviceCallback::deviceHasLeft (const LeaveMark& mark) const
{
    // Two more blocks are needed because the first may be the one that was running at the mark:
    // from 100, that block raises the count to 101, and 102 can only come from a block that began
    // after it. A stopped device, or a stop or error since the mark, settles it at once.
    return ! deviceRunning.load() || deviceErrorGeneration.load() != mark.errorGeneration
        || callbackCount.load() >= mark.callbacks + 2;
}

bool MultiDeviceCallback::leadHasLeft (const LeaveMark& mark, const PluginAudioCallback& renderer) const
{
    // A changed pass count means the pass seen at the mark is over, and a later one finds the slot
    // empty. The renderer's own flag is read as well, so the renderer must stay alive until this
    // returns true.
    return (! leadHandOver.leadInPass.load() || leadHandOver.leadPasses.load() != mark.leadPasses)
           && ! renderer.lead.leadProducing.load();
}

bool MultiDeviceCallback::waitForDeviceToLeave (const LeaveMark& mark, int timeoutMs) const
{
    // False means the time ran out and the device may still be using the renderer.
    return waitFor ([&] { return deviceHasLeft (mark); }, timeoutMs);
}

bool MultiDeviceCallback::waitForLeadToLeave (const LeaveMark& mark, const PluginAudioCallback& renderer,
                                              int timeoutMs) const
{
    return waitFor ([&] { return leadHasLeft (mark, renderer); }, timeoutMs);
}

juce::String MultiDeviceCallback::deviceNameText() const
{
    // A start replaces name, type and mode together under this lock. Each getter locks separately,
    // so two calls around a device change can return texts of different devices.
    const std::lock_guard<std::mutex> lock (namesLock);
    return deviceName;
}

juce::String MultiDeviceCallback::deviceTypeText() const
{
    const std::lock_guard<std::mutex> lock (namesLock);
    return deviceType;
}

juce::String MultiDeviceCallback::accessModeText() const
{
    const std::lock_guard<std::mutex> lock (namesLock);
    return accessMode;
}

// ---- Device thread --------------------------------------------------------------------------------

void MultiDeviceCallback::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                                           float* const* outputs, int numOutputs, int frames,
                                                           const juce::AudioIODeviceCallbackContext&)
{
    const NativeAudioThreadScope audioThread;
    deviceRunning.store (true);
    // The cheap load comes first so that ordinary blocks skip the exchange; the exchange then lets
    // one block per device start do the work.
    if (freshDeviceThread.load (std::memory_order_relaxed) && freshDeviceThread.exchange (false))
        deviceThreadStarted();
    if (outputs == nullptr)
        numOutputs = 0;
    frames = juce::jmax (0, frames);
    // Cleared first, so an early return leaves silence wherever nothing else was written. Devices
    // may pass null for a channel, hence the tests here and below.
    for (int ch = 0; ch < numOutputs; ++ch)
        if (outputs[ch] != nullptr)
            juce::FloatVectorOperations::clear (outputs[ch], frames);

    // Asked once, so the whole block follows one answer. Without the lease the studio driver gets
    // an input mask of 0, which routes no input to it.
    const bool leaseCovers = monitor.leaseCovers (frames);
    auto recorder = studioSession.recorder.endpoint();
    // A result other than 0 ends the block here: no track is rendered, and the device gets what is
    // in its own buffers.
    if (studioDriver.process (inputs, numInputs, leaseCovers ? monitor.routedInputMask.load() : 0, outputs,
                              numOutputs, frames, sampleRate.load(), deviceGeneration.load(), outputSamples.load(),
                              &recorder)
        != 0)
    {
        monitor.skipBlock (frames);
        // Every way out of the callback passes through here, because the sample and block counts
        // must advance even for a silent block; deviceHasLeft waits on the latter.
        finishDeviceOutput (outputs, numOutputs, frames);
        return;
    }
    if (! leaseCovers)
        failInputTake (NativeTakeCapture::leaseEnded);
    // A start that could not size the buffers, or a block longer than they are: silence.
    if (startFailed.load() || frames > scratchFrames)
    {
        monitor.skipBlock (frames);
        finishDeviceOutput (outputs, numOutputs, frames);
        return;
    }

    // outputSamples has not been advanced yet, so it gives the position of this block's first
    // frame.
    inputCapture.process (inputs, numInputs, frames, (uint32_t) juce::jmax (0, deviceRate.load()),
                          deviceGeneration.load(), outputSamples.load());
    // Read before the tracks are rendered and handed to mixInto afterwards, so a change in between
    // waits for the next block.
    const uint32_t inputMode = masterInput != nullptr ? masterInput->mode() : 0;
    verbBus.clear (0, frames);
    delayBus.clear (0, frames);

    // The block is made in the engine's own buffer and reaches the device's only when it is done:
    // a device that reads its buffer while a late block is still being written (JACK after an
    // overrun) finds the limited output of a block, never the mix before the limiter.
    const int mainOutputs = juce::jmin (2, numOutputs);
    outputMix.clear (0, frames);
    float* const* mix = outputMix.getArrayOfWritePointers();
    int64_t anchor = -1;
    int tracks = 0;
    for (auto& s : slots)
    {
        auto* track = s.load();
        if (track == nullptr)
            continue;
        // The anchor is the position of the first playing track in slot order, or -1 when none
        // plays. It is taken before rendering, which moves the positions on.
        if (anchor < 0 && track->head.playing.load())
            anchor = track->head.position.load();
        // The slots are read once per block, so rendering and mixing use the same tracks even if
        // one is unpublished in between.
        blockTracks[(size_t) tracks++] = track;
    }
    if (renderPool.workerCount() > 0 && tracks > 1)
    {
        // Rendered side by side, summed in slot order as each is ready: the same additions as one
        // after another.
        blockFrames = frames;
        // The pool's jobs receive only this object and an index, so the rest of the block's data
        // reaches them through members, set before the run.
        blockOutputs = mix;
        blockMainOutputs = mainOutputs;
        renderPool.run (tracks, &MultiDeviceCallback::renderJob, &MultiDeviceCallback::mixJob, this);
    }
    else
    {
        // All tracks share one scratch pair here, so each must be mixed before the next is
        // rendered.
        for (int i = 0; i < tracks; ++i)
        {
            renderTrack (*blockTracks[(size_t) i], frames, trackScratch.getArrayOfWritePointers());
            mixTrack (*blockTracks[(size_t) i], trackScratch.getArrayOfReadPointers(), mix, mainOutputs, frames);
        }
    }

    if (masterInput != nullptr)
        masterInput->mixInto (mix, mainOutputs, frames, anchor, inputMode);

    // These views refer to the bus memory without allocating and limit the effects to this block's
    // frames, not the full buffer capacity.
    juce::AudioBuffer<float> verbView (verbBus.getArrayOfWritePointers(), 2, frames);
    juce::AudioBuffer<float> delayView (delayBus.getArrayOfWritePointers(), 2, frames);
    busVerb.process (verbView);
    busDelay.process (delayView);
    // With a mono output only the left effect return is heard.
    for (int ch = 0; ch < mainOutputs; ++ch)
    {
        addInto (mix[ch], verbView.getReadPointer (ch), frames, 1.0f);
        addInto (mix[ch], delayView.getReadPointer (ch), frames, 1.0f);
    }

    if (masterLimiter != nullptr && mainOutputs > 0)
        masterLimiter->process (mix[0], mainOutputs > 1 ? mix[1] : nullptr, (uint32_t) frames);
    // The recorder and the broadcast take the limited mix before the input monitor and the master
    // gain are applied, so neither of those reaches a recording or a stream from here.
    if (masterRecorder != nullptr)
        masterRecorder->push (mix, mainOutputs, frames, anchor);
    if (masterBroadcast != nullptr)
        masterBroadcast->push (mix, mainOutputs, frames);
    monitor.mix (inputs, numInputs, mix, mainOutputs, frames);
    finishDeviceOutput (mix, mainOutputs, frames);
    // Channels past the first two keep the silence written at the top.
    for (int ch = 0; ch < mainOutputs; ++ch)
        if (outputs[ch] != nullptr)
            juce::FloatVectorOperations::copy (outputs[ch], mix[ch], frames);
}

void MultiDeviceCallback::deviceThreadStarted() noexcept
{
    // The pool is told of every new device thread, whether or not real-time scheduling was asked
    // for.
    renderPool.deviceThreadChanged();
    if (! realtimeDeviceThread.load())
        return;
    // Only handed over: the helper asks the system, so this block never waits on it.
    NativeRealtime::requestDeviceThread();
    // Named so that it can be told apart in top and /proc (JACK's thread carries the process's
    // name); never the main thread, whose name is the process's.
    if (gettid() != getpid())
        prctl (PR_SET_NAME, "rackmond-audio", 0, 0, 0);
}

void MultiDeviceCallback::renderJob (void* self, int job)
{
    // Each job writes only its own track's pair of planes, job 3 using planes 6 and 7, so jobs can
    // run side by side.
    auto& callback = *static_cast<MultiDeviceCallback*> (self);
    callback.renderTrack (*callback.blockTracks[(size_t) job], callback.blockFrames,
                          callback.slotPlanes + 2 * job);
}

void MultiDeviceCallback::mixJob (void* self, int job)
{
    // Adds into the shared mix and buses, so two of these must not run at the same time.
    auto& callback = *static_cast<MultiDeviceCallback*> (self);
    callback.mixTrack (*callback.blockTracks[(size_t) job], callback.slotPlanes + 2 * job, callback.blockOutputs,
                       callback.blockMainOutputs, callback.blockFrames);
}

void MultiDeviceCallback::mixTrack (const PluginAudioCallback& track, const float* const* planes, float* const* outputs,
                                    int mainOutputs, int frames)
{
    // A track with its monitor off is still rendered, so it keeps its place, but it reaches
    // neither the mix nor the effect buses.
    if (! track.monitor.load())
        return;
    for (int ch = 0; ch < mainOutputs; ++ch)
        if (outputs[ch] != nullptr)
            addInto (outputs[ch], planes[ch], frames, 1.0f);
    const float a = track.sendA.load();
    const float b = track.sendB.load();
    // Both sides are sent even when the output is mono, since the buses are always stereo.
    for (int ch = 0; ch < 2; ++ch)
    {
        if (a > 0.0f)
            addInto (verbBus.getWritePointer (ch), planes[ch], frames, a);
        if (b > 0.0f)
            addInto (delayBus.getWritePointer (ch), planes[ch], frames, b);
    }
}

void MultiDeviceCallback::renderTrack (PluginAudioCallback& track, int frames, float* const* planes)
{
    juce::AudioBuffer<float> view (planes, 2, frames);
    const long long position = track.head.position.load();
    if (track.lead.leadOn.load())
    {
        // Reads what the lead thread rendered for this position, then moves the head by adding to
        // it, so a position change made meanwhile is not overwritten by a stale value.
        track.lead.read (view, position, frames);
        if (track.head.playing.load())
            track.head.position.fetch_add (frames);
        return;
    }
    // The lead thread may have taken the track a moment ago: then this block of it is silent,
    // never rendered on two threads at once.
    int32_t expected = PluginAudioCallback::ownerFree;
    if (! track.renderOwner.compare_exchange_strong (expected, PluginAudioCallback::ownerDevice))
    {
        view.clear();
        return;
    }
    // A renderer takes at most maxRenderFrames at a time. Were that 4096, a block of 10000 would
    // go as 4096, 4096 and 1808. The owner flag is held across all pieces, so the lead thread
    // cannot step in between them.
    for (int offset = 0; offset < frames; offset += PluginAudioCallback::maxRenderFrames)
    {
        const int n = juce::jmin (PluginAudioCallback::maxRenderFrames, frames - offset);
        juce::AudioBuffer<float> piece (planes, 2, offset, n);
        track.lead.renderDirect (piece);
    }
    track.renderOwner.store (PluginAudioCallback::ownerFree);
}

void MultiDeviceCallback::finishDeviceOutput (float* const* outputs, int numOutputs, int frames)
{
    const float target = gainTarget.load();
    // At a steady gain of 1 the samples are left untouched. Otherwise the gain moves by at most
    // one step per frame, is clamped so it cannot overshoot, and is the same for all channels of a
    // frame.
    if (gainCurrent != 1.0f || target != 1.0f)
    {
        const float step = gainStep.load();
        for (int i = 0; i < frames; ++i)
        {
            if (gainCurrent < target)
                gainCurrent = juce::jmin (target, gainCurrent + step);
            else if (gainCurrent > target)
                gainCurrent = juce::jmax (target, gainCurrent - step);
            for (int ch = 0; ch < numOutputs; ++ch)
                if (outputs[ch] != nullptr)
                    outputs[ch][i] *= gainCurrent;
        }
        gainNow.store (gainCurrent);
    }
    // Taken after the gain, so the monitor captures the level that goes to the device.
    monitor.captureOutput (outputs, numOutputs, frames);
    outputSamples.fetch_add ((uint64_t) frames);
    // By now the block is done with every renderer, which is what a waiter on this count needs to
    // know.
    callbackCount.fetch_add (1);
}

// ---- Device start, stop and error -------------------------------------------------------------------

void MultiDeviceCallback::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    // Raised before the slots are read, since a start uses the renderers too: a reader
    // unpublishing now must not take the device for stopped.
    deviceRunning.store (true);
    freshDeviceThread.store (true);
    // Identifies this start, so that the timing write at the end can tell whether it has been
    // overtaken.
    const uint64_t start = deviceTiming.beginStart();
    deviceStopped.store (false);
    deviceError.store (false);
    const double rate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    const int block = device != nullptr ? device->getCurrentBufferSizeSamples() : 0;

    monitor.deviceStarted (rate);
    failStudioEngine (NativeStudioFailure::deviceChanged);
    failInputTake (NativeTakeCapture::deviceChanged);
    // The value before the addition is kept so that the timing record carries this start's own
    // generation: 4 here gives 5 there, which is what studioRate compares.
    const uint64_t previousDeviceGeneration = deviceGeneration.fetch_add (1);

    // Each start returns the master gain to full without a ramp, so a gain set earlier does not
    // carry over to a new device.
    gainTarget.store (1.0f);
    gainCurrent = 1.0f;
    gainNow.store (1.0f);
    sampleRate.store (rate);
    blockSize.store (block);
    deviceRate.store ((int32_t) rate);
    deviceBlock.store ((uint32_t) juce::jmax (0, block));
    {
        const juce::String name = device != nullptr ? device->getName() : juce::String();
        const juce::String type = device != nullptr ? device->getTypeName() : juce::String();
        // ASIO is tested first, and "shared" is the fallback, also for a missing device. "Windows
        // Audio (Exclusive Mode)" gives "exclusive", "ALSA" gives "shared".
        const juce::String mode = type.containsIgnoreCase ("ASIO")        ? "asio"
                                  : type.containsIgnoreCase ("Exclusive") ? "exclusive"
                                                                          : "shared";
        const std::lock_guard<std::mutex> lock (namesLock);
        deviceName = name;
        deviceType = type;
        accessMode = mode;
    }

    // Out of memory here must not reach the device manager: the engine then plays silence.
    try
    {
        const int capacity = juce::jmax (block, minScratchFrames);
        // Rounds up to a multiple of 4: 1021 becomes 1024 and 1024 stays. The result is never
        // below the announced block, so a block of that size fits.
        const int rounded = (capacity + 3) / 4 * 4;
        if (rounded != scratchFrames)
        {
            trackScratch.setSize (2, rounded);
            outputMix.setSize (2, rounded);
            verbBus.setSize (2, rounded);
            delayBus.setSize (2, rounded);
            slotScratch.setSize (2 * slotCount, rounded);
            // Set only after all five buffers have been resized, so it never promises more room
            // than they have.
            scratchFrames = rounded;
        }
        trackScratch.clear();
        outputMix.clear();
        verbBus.clear();
        delayBus.clear();
        slotScratch.clear();
        // Fetched after the resize, which may move the channel memory; the render jobs write
        // through these pointers.
        slotPlanes = slotScratch.getArrayOfWritePointers();
        busVerb.prepare (rate > 0.0 ? rate : 44100.0);
        busDelay.prepare (rate);
        if (masterInput != nullptr)
            masterInput->prepare (rate);
        if (masterLimiter != nullptr)
            masterLimiter->prepare (rate);
        if (masterRecorder != nullptr)
            masterRecorder->setSampleRate (rate > 0.0 ? rate : 48000.0);
        prepareRenderers (rate, block);
        startRenderWorkers();
        startFailed.store (false);
    }
    catch (const std::bad_alloc&)
    {
        // With no capacity every block that has frames takes the silent path, and the next start
        // sees a different size and allocates again.
        scratchFrames = 0;
        startFailed.store (true);
        std::cerr << "audio device start: out of memory" << std::endl;
    }

    const int inputLatency = device != nullptr ? device->getInputLatencyInSamples() : -1;
    const int outputLatency = device != nullptr ? device->getOutputLatencyInSamples() : -1;
    // Skipped by the record when another start, stop or error came in meanwhile.
    deviceTiming.write (rate, block, inputLatency, outputLatency, previousDeviceGeneration + 1, start);
}

void MultiDeviceCallback::startRenderWorkers()
{
    int workers = renderWorkers.load();
    // The engine's own choice wakes only the workers a block's work pays for; a count asked for
    // is used at every block.
    const bool sized = workers < 0;
    // A negative setting means the engine chooses the count itself.
    if (sized)
        workers = NativeRenderThreads::defaultWorkers (TrackRenderPool::maxWorkers);
    // Restarts the pool only when something changed. Going from a chosen 4 to a requested 4 counts
    // as a change, because the way workers are woken differs.
    if (workers != renderPool.workerCount() || sized != renderPool.sizedToWork())
        renderPool.start (workers, sized);
}

void MultiDeviceCallback::prepareRenderers (double rate, int block)
{
    // The lead thread may be inside a track's renderInto: hold it off, wait until it is out, and
    // take each track's render owner flag while preparing it.
    struct PauseLead
    {
        // A scope guard, so the lead thread is released even when preparing a track throws.
        std::atomic<int32_t>& pause;
        explicit PauseLead (std::atomic<int32_t>& p) : pause (p) { pause.fetch_add (1); }
        ~PauseLead() { pause.fetch_sub (1); }
    } pauseLead (leadHandOver.leadPause);
    // After a timeout the start goes on, since the owner flag taken below still guards each track.
    if (! waitFor ([this] { return ! leadHandOver.leadInPass.load(); }, 2000))
        std::cerr << "audio device start: the lead thread did not pause" << std::endl;
    for (auto& s : slots)
    {
        auto* track = s.load();
        if (track == nullptr)
            continue;
        const bool owned = waitFor (
            [track]
            {
                // Declared inside the lambda because a failed exchange overwrites it; otherwise
                // the next try would compare with the other owner.
                int32_t expected = PluginAudioCallback::ownerFree;
                return track->renderOwner.compare_exchange_strong (expected, PluginAudioCallback::ownerPrepare);
            },
            2000);
        if (! owned)
        {
            std::cerr << "audio device start: a track is still rendering; it is not prepared" << std::endl;
            continue;
        }
        try
        {
            track->prepare (rate, block);
        }
        catch (...)
        {
            // Released before the exception travels on to the device start; a flag left taken
            // would keep the track silent, as renderTrack could not claim it.
            track->renderOwner.store (PluginAudioCallback::ownerFree);
            throw;
        }
        track->renderOwner.store (PluginAudioCallback::ownerFree);
    }
}

void MultiDeviceCallback::audioDeviceStopped()
{
    stopOrError (false);
}

void MultiDeviceCallback::audioDeviceError (const juce::String&)
{
    stopOrError (true);
}

void MultiDeviceCallback::stopOrError (bool error)
{
    // The returned value is not needed: the call makes a start still in progress drop its timing
    // record.
    deviceTiming.beginStart();
    failStudioEngine (NativeStudioFailure::deviceChanged);
    monitor.deviceStopped();
    failInputTake (NativeTakeCapture::deviceChanged);
    (error ? deviceError : deviceStopped).store (true);
    // Moved before deviceRunning is cleared. A quick restart raises that flag again, but the new
    // generation still tells a waiting reader that the earlier callback has ended.
    deviceErrorGeneration.fetch_add (1);
    deviceRunning.store (false);
    // An error leaves the rate and block size as they were; only a stop sets them to 0.
    if (! error)
    {
        deviceRate.store (0);
        deviceBlock.store (0);
    }
}

void MultiDeviceCallback::failStudioEngine (NativeStudioFailure code)
{
    // Raised before the session is loaded and lowered after its last use, so that whoever detaches
    // the session can wait for the count to fall.
    studioDriver.inCallback.fetch_add (1);
    if (auto* session = studioDriver.attached.load())
        session->latchFailure (code);
    studioDriver.inCallback.fetch_sub (1);
}

void MultiDeviceCallback::failInputTake (uint32_t code)
{
    inputCapture.fail (code);
}

// ---- Input take record ----------------------------------------------------------------------------

void MultiDeviceCallback::finishInputTake()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // A second call does nothing, so the result of the first is kept.
    if (! inputTake.inputTakePending)
        return;
    // Checked before the capture stops, so a lease that has just run out can still count against
    // this take's result.
    NativeTakeMonitor::checkLease (monitor, inputCapture);
    inputTake.inputTakeResult = inputCapture.stop();
    inputTake.inputTakePending = false;
}
