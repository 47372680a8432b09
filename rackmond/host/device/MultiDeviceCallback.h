#pragma once

#include "rackmond/host/device/NativeMonitor.h"
#include "rackmond/host/device/RendererLeaveMark.h"
#include "rackmond/host/device/TrackRenderPool.h"
#include "rackmond/host/stages/HostDelay.h"
#include "rackmond/host/stages/HostVerb.h"
#include "rackmond/studio/NativeDeviceTiming.h"
#include "rackmond/studio/NativeStudioDriver.h"
#include "rackmond/studio/NativeStudioRecordingSession.h"
#include "rackmond/studio/NativeStudioSources.h"
#include "rackmond/studio/NativeTakeCapture.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class MasterInput;
class MasterLimiter;
class MasterRecorder;
class MasterBroadcast;
class PluginAudioCallback;

/** The shared engine's one device callback. Each block runs, in order: the native Studio engine
    when it owns the output (then only the master gain and counters follow), else the input take,
    the published track renderers (summed into the output and by their sends into the two buses),
    the master input, bus reverb and delay, master limiter, recorder and broadcaster, the input
    monitor, and last the ramped master gain, the output meter and the block counters. It also publishes the device timing record. */
class MultiDeviceCallback final : public juce::AudioIODeviceCallback
{
public:
    static constexpr int slotCount = 64;
    /** Scratch and bus buffers hold at least this many frames. */
    static constexpr int minScratchFrames = 4096;

    MultiDeviceCallback();
    ~MultiDeviceCallback() override;

    // ---- Device thread (start, stop and error may also come from the message thread) ----------
    /** One device block in the fixed order. */
    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                           int numOutputs, int frames,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    /** Resets the gain, sizes the scratch, prepares buses, master objects and every published
        renderer (each only once the lead thread is out of it) and publishes the timing record. */
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    /** Stale timing, failed Studio engine and input take, devErrGen + 1, rate and block 0. */
    void audioDeviceStopped() override;
    /** As a stop, but sets deviceError and keeps rate and block. */
    void audioDeviceError (const juce::String& message) override;

    // ---- Message thread ---------------------------------------------------------------------------
    /** Stores the renderer in the first empty slot; false when all 64 are taken. */
    bool publish (PluginAudioCallback* renderer);
    /** Sets the master gain target (clamped to 0..1) reached over rampMs (0 or less: at once);
        a non-finite gain is ignored. */
    void setMasterGain (double gain, double rampMs);

    // ---- Reader thread ----------------------------------------------------------------------------
    /** Empties the renderer's slot; false when it was not published. */
    bool unpublish (PluginAudioCallback* renderer);

    // ---- Reader or message thread: leaving renderers that were unpublished -------------------------
    using LeaveMark = RendererLeaveMark;
    LeaveMark markUnpublished() const;
    /** No device block that may have seen the unpublished renderers still runs: two more blocks,
        a stop or error since the mark, or no device running. Once it has held, no block reaches
        those renderers again. */
    bool deviceHasLeft (const LeaveMark& mark) const;
    /** The lead thread is out of the renderer: the pass that may have seen it has ended and it is
        not being produced. Once it has held, the lead thread never enters the renderer again. */
    bool leadHasLeft (const LeaveMark& mark, const PluginAudioCallback& renderer) const;
    /** Wait up to timeoutMs for the device or the lead thread to leave; true when it did. */
    bool waitForDeviceToLeave (const LeaveMark& mark, int timeoutMs) const;
    bool waitForLeadToLeave (const LeaveMark& mark, const PluginAudioCallback& renderer, int timeoutMs) const;
    /** The renderer in a slot, or null (also read by the lead thread). */
    PluginAudioCallback* slot (int index) const { return slots[(size_t) index].load(); }
    /** Name, type and access mode of the running device ("asio", "exclusive" or "shared"). */
    juce::String deviceNameText() const;
    juce::String deviceTypeText() const;
    juce::String accessModeText() const;

    std::array<std::atomic<PluginAudioCallback*>, slotCount> slots {};
    std::atomic<uint64_t> callbackCount { 0 };
    std::atomic<bool> deviceStopped { false };
    std::atomic<bool> deviceError { false };
    std::atomic<int32_t> deviceRate { 0 };
    std::atomic<uint32_t> deviceBlock { 0 };
    std::atomic<uint64_t> outputSamples { 0 };
    std::atomic<int32_t> deviceErrorGeneration { 0 };
    /** Lead length in frames, written by the lead thread. */
    std::atomic<int64_t> leadFrames { 0 };
    /** Set at a device start and at every block, cleared by a stop or error: while clear, no block
        runs and none will until the next start. */
    std::atomic<bool> deviceRunning { false };
    /** Set when a device start could not size its buffers: blocks then play silence. */
    std::atomic<bool> startFailed { false };

    // Master gain: written by the message thread, applied by the device thread.
    std::atomic<float> gainTarget { 1.0f };
    std::atomic<float> gainStep { 1.0f };
    std::atomic<float> gainNow { 1.0f };

    std::atomic<double> sampleRate { 44100.0 };
    std::atomic<int> blockSize { 512 };
    /** Render workers the next device start runs beside the device thread: 0 renders every track
        on the device thread; below 0, one fewer than the cores (at most TrackRenderPool::maxWorkers),
        of which a block wakes only those its work pays for. */
    std::atomic<int> renderWorkers { -1 };
    /** Set by main: at its first block after every start, a device thread that is not real-time
        is handed to the real-time helper (NativeRealtime) and named "rackmond-audio". */
    std::atomic<bool> realtimeDeviceThread { false };
    /** Render workers running, and the tracks they have rendered so far. */
    int renderWorkerCount() const noexcept { return renderPool.workerCount(); }
    uint64_t tracksRenderedOnWorkers() const noexcept { return renderPool.jobsOnWorkers(); }
    /** Blocks the render pool ran, and the threads that rendered in them, summed over those blocks. */
    uint64_t pooledBlocks() const noexcept { return renderPool.blocksRun(); }
    uint64_t threadsThatRendered() const noexcept { return renderPool.threadsThatRendered(); }
    /** Render workers woken, and their delays from a block's hand-out summed, in nanoseconds. */
    uint64_t workerWakes() const noexcept { return renderPool.wakesMeasured(); }
    int64_t workerWakeDelays() const noexcept { return renderPool.wakeDelaysSummed(); }

    // Master objects owned by main; null ones are skipped. Set before the device starts.
    MasterInput* masterInput = nullptr;
    MasterLimiter* masterLimiter = nullptr;
    MasterRecorder* masterRecorder = nullptr;
    MasterBroadcast* masterBroadcast = nullptr;

    /** The input monitor; its lease also gates input takes and the Studio engine's inputs. */
    NativeMonitor monitor;
    NativeStudioDriver studioDriver;
    NativeDeviceTiming deviceTiming;
    NativeTakeCapture inputCapture;
    std::atomic<uint64_t> deviceGeneration { 0 };
    HostVerb busVerb;
    HostDelay busDelay;

    // ---- Studio takes and sources (message thread; studio_engine requests) -------------------------
    /** The device rate the Studio engine is configured with: the double the device start
        published (and the device thread hands the driver), so the two never differ by a rounding;
        0 while no device runs. */
    double studioRate() const;
    /** What a Studio take start is told of the device now: why no take may start (no healthy
        engine owns the output, or no input lease), the timing record, generation and rate. */
    NativeStudioRecordingSession::Device studioTakeDevice() const;

    NativeStudioSources studioSources;
    /** The Studio take and the record of the last one. */
    NativeStudioRecordingSession studioSession;

    // ---- Input take record (message thread) ---------------------------------------------------------
    /** When an input take is pending: runs the lease check (a used-up lease fails it with code 4),
        stops the capture, keeps its result and clears pending. */
    void finishInputTake();
    /** The last input take: message thread only; the capture itself is inputCapture's. */
    struct InputTake
    {
        /** Id of the last input take started; empty before the first. */
        std::string inputTakeId;
        /** File of that take. */
        juce::String inputTakePath;
        /** The take was started and not yet finished. */
        bool inputTakePending = false;
        /** Outcome of the last finished take (cleared when one starts). */
        NativeTakeCapture::Result inputTakeResult;
    };
    InputTake inputTake;
    /** Input channel the monitor was opened on; -1 none ("inputChannel"). */
    int32_t inputChannel = -1;

    // ---- Lead thread hand-over ----------------------------------------------------------------------
    /** A device start (device or message thread) and the lead thread, both sequentially consistent:
        the start raises leadPause and waits for leadInPass to clear; unloads watch leadPasses. */
    struct LeadHandOver
    {
        /** Raised while a device start prepares renderers: the lead thread renders nothing meanwhile. */
        std::atomic<int32_t> leadPause { 0 };
        /** Set by the lead thread while a pass runs; a device start waits for it to clear. */
        std::atomic<bool> leadInPass { false };
        /** Lead passes ended so far: a pass that began before a slot was emptied has ended once this moves. */
        std::atomic<uint64_t> leadPasses { 0 };
    };
    LeadHandOver leadHandOver;

private:
    // ---- Device thread ------------------------------------------------------------------------------
    /** The first block after a start: a new device thread, perhaps made real-time. */
    void deviceThreadStarted() noexcept;
    void renderTrack (PluginAudioCallback& track, int frames, float* const* planes);
    /** Job j of the pool: renders the block's track j into its own pair of slotScratch channels. */
    static void renderJob (void* self, int job);
    /** Job j finished, in slot order: mixes its channels into the block's outputs and buses. */
    static void mixJob (void* self, int job);
    /** Adds a rendered track to the outputs and, by its sends, to the buses (monitored tracks only). */
    void mixTrack (const PluginAudioCallback& track, const float* const* planes, float* const* outputs, int mainOutputs,
                   int frames);
    void finishDeviceOutput (float* const* outputs, int numOutputs, int frames);
    void stopOrError (bool error);
    void failStudioEngine (NativeStudioFailure code);
    void failInputTake (uint32_t code);
    /** Holds the lead thread off every renderer, then prepares them. */
    void prepareRenderers (double rate, int block);
    /** Starts the render workers renderWorkers asks for, unless they already run. */
    void startRenderWorkers();

    /** Device thread only: the gain applied to the last frame. */
    float gainCurrent = 1.0f;
    /** Raised by a start, taken by the next block. */
    std::atomic<bool> freshDeviceThread { false };

    // Device names: written by the start handler, read by the reader thread, never by the audio thread.
    mutable std::mutex namesLock;
    juce::String deviceName, deviceType, accessMode { "shared" };

    // Sized at device start (at least minScratchFrames frames), zeroed otherwise. slotScratch holds
    // two channels for each track of a block that the pool renders; outputMix is the block's two
    // main outputs until they are copied to the device.
    juce::AudioBuffer<float> trackScratch, outputMix, verbBus, delayBus, slotScratch;
    int scratchFrames = 0;

    // The block's published tracks in slot order, and its length: written by the device thread
    // before the pool runs, read by the jobs.
    std::array<PluginAudioCallback*, slotCount> blockTracks {};
    /** slotScratch's channels, taken at device start: jobs on several threads must not call into
        the buffer itself. */
    float* const* slotPlanes = nullptr;
    int blockFrames = 0;
    float* const* blockOutputs = nullptr;
    int blockMainOutputs = 0;
    TrackRenderPool renderPool;
};
