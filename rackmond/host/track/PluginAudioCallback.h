#pragma once

#include "rackmond/host/core/HostPlayHead.h"
#include "rackmond/host/stages/HostComp.h"
#include "rackmond/host/stages/HostEq.h"
#include "rackmond/host/stages/HostVerb.h"
#include "rackmond/host/stages/BandLevelMeter.h"
#include "rackmond/host/stages/StageOrder.h"
#include "rackmond/host/track/TrackBroadcast.h"
#include "rackmond/host/track/TrackLead.h"
#include "rackmond/host/track/TrackRecorder.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

class HostJsonWriter;

/** One note of the schedule: sample positions on the track's timeline, in a generation. */
struct ScheduledNote
{
    long long start = 0;
    long long end = 1;
    int note = 0;
    int velocity = 100;
    unsigned generation = 0;
    bool sounding = false;
};

/** Renders one plug-in track: live and scheduled MIDI into the instrument, up to eight effects,
    the built-in stages, gain and constant-power pan, meters and counters. It drives a per-track
    engine's own device and is rendered by the shared engine, the lead and the PCM stream.
    All storage is made by the constructor and `prepare`; nothing on the render path allocates. */
class PluginAudioCallback final : public juce::AudioIODeviceCallback
{
public:
    /** Longest block rendered in one go; longer device blocks are rendered in pieces this long. */
    static constexpr int maxRenderFrames = 2048;
    static constexpr int liveRingSize = 1024;
    static constexpr int scheduleCapacity = 1024;
    static constexpr int effectSlots = 8;

    PluginAudioCallback();
    ~PluginAudioCallback() override;

    // ---- Device thread: the per-track engine's own device -------------------------------------
    /** Renders the device block (in pieces of at most maxRenderFrames) at the live position. */
    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                           int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    /** Prepares at the device's current rate and buffer size (before its callbacks start). */
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    /** Releases the plug-ins' resources. */
    void audioDeviceStopped() override;

    // ---- Render thread: whichever one thread renders the track (device, lead, PCM stream) -----
    /** Renders one block in place; position is the block's first sample, or -1 for live. */
    void renderInto (juce::AudioBuffer<float>& buffer, long long position);
    /** Moves queued notes into the pending list and emits the note events that fall in this block. */
    void dispatchSched (juce::MidiBuffer& midiOut, int frames, long long position);
    /** Hands a rendered block to the track's broadcast queue with its first frame's position. */
    void pushBroadcast (const juce::AudioBuffer<float>& block, long long position);

    // ---- Message or start-up thread, while no thread renders the track ------------------------
    /** Stores rate and block, asks the next render to silence every note, empties the pending
        list, sizes the scratch buffers and prepares the plug-ins. */
    void prepare (double sampleRate, int blockSize);

    // ---- Command reader thread: the one producer of the live ring and the schedule queue ------
    /** Appends one raw MIDI message to the live ring; false (counted in midiDropped) when full. */
    bool pushLiveMessage (juce::uint8 status, juce::uint8 data1, juce::uint8 data2);
    /** Queues one note; counted in queued, or in dropped when the queue is full. */
    void scheduleNote (unsigned generation, long long start, long long end, int note, int velocity);

    // ---- Command reader thread: the statistics replies -----------------------------------------
    /** The "sched_stats" object's members, written into the object open in `w`; resets
        renderMaxUs and g_leadLoopMaxUs. */
    void writeSchedStatsMembers (HostJsonWriter& w);
    /** The "track_meters" object; reads and zeroes every meter. */
    std::string metersJson();
    /** "[c0,c1,c2,c3,c4,c5]" of six per-cause counters, as the next value in `w`. */
    static void writeCauseArray (HostJsonWriter& w, const std::atomic<uint64_t>* counters);
    /** The last min(16, misses) traced misses, oldest first, as the next value in `w`. */
    void writeMissTrace (HostJsonWriter& w) const;

    // ---- Any control thread --------------------------------------------------------------------
    /** Asks the lead to restart at position (max 0) and records why. */
    void requestLeadReset (LeadResetCause cause, long long position);
    /** Sum of the reported latencies of the instrument and every effect slot. */
    int chainLatency() const;

    // ---- Hand-over with the message thread (effect swap, editor creation) ---------------------
    /** +1 on entry to renderInto, -1 on exit. */
    std::atomic<int> inRender { 0 };
    /** Renders finished so far: a swap that saw a render under way waits for this to move. */
    std::atomic<uint64_t> renderExits { 0 };
    /** Blocks that ran the plug-ins: a state set before one began has been heard once it ends. */
    std::atomic<uint64_t> chainRuns { 0 };
    /** Set while the message thread creates the instrument's editor: blocks render silent. */
    std::atomic<bool> editorOpening { false };
    /** The instrument and effect slots as the render thread sees them (owned by ServeState). */
    std::atomic<juce::AudioPluginInstance*> instrument { nullptr };
    std::array<std::atomic<juce::AudioPluginInstance*>, effectSlots> effects {};

    // ---- Parameters: single words written by the reader, read once per block ------------------
    std::atomic<float> gain { 1.0f };
    std::atomic<float> pan { 0.0f };
    std::atomic<float> sendA { 0.0f };
    std::atomic<float> sendB { 0.0f };
    std::atomic<bool> monitor { true };
    /** Built-in stage order: three 2-bit fields, 0 EQ, 1 compressor, 2 reverb, 3 none. */
    std::atomic<uint32_t> stageOrder { defaultStageOrder };
    /** Schedule generation set by "gen". */
    std::atomic<unsigned> generation { 0 };
    HostPlayHead head;

    // ---- Meters: raised by the render thread, read and zeroed by the reader -------------------
    struct Meters
    {
        // The track's output: peaks, sums of squares and the frames they cover.
        std::atomic<float> pkL { 0.0f }, pkR { 0.0f };
        std::atomic<double> sumSqL { 0.0 }, sumSqR { 0.0 };
        std::atomic<int64_t> meterFrames { 0 };
        // Before and after the built-in stages.
        std::atomic<float> inPk { 0.0f }, outPk { 0.0f };
        std::atomic<double> inSum { 0.0 }, outSum { 0.0 };
        std::atomic<int64_t> stageMeterFrames { 0 };
    };
    Meters meters;
    double specRate = 0.0;

    // ---- Built-in stages: settings from the reader, processing on the render thread -----------
    HostEq hostEq;
    HostComp hostComp;
    HostVerb hostVerb;
    BandLevelMeter spec;

    // ---- Leaving the renderer: the broadcast queue (render thread to broadcast thread) and the
    // recording (render thread to the record thread) ---------------------------------------------
    TrackBroadcast broadcast;
    TrackRecorder recorder;

    // ---- Counters, read by the statistics replies ----------------------------------------------
    std::atomic<uint64_t> midiDropped { 0 };
    std::atomic<int64_t> renderMaxUs { 0 };
    std::atomic<uint64_t> renderOverruns { 0 };
    std::atomic<uint64_t> queued { 0 }, dispatched { 0 }, late { 0 }, dropped { 0 }, flushed { 0 };

    // ---- Render settings, written by prepare ---------------------------------------------------
    double sampleRate = 44100.0;
    int blockSize = 512;
    /** Frames to render ahead of real time (per-track device callback). */
    std::atomic<int64_t> sprintPending { 0 };
    juce::AudioBuffer<float> sprintBuffer;

    // ---- The lead: its ring, resets and misses, and the direct rendering around it -------------
    /** Who may call renderInto now: one thread at a time takes it by compare-and-swap from free. */
    enum RenderOwner : int32_t { ownerFree = 0, ownerDevice = 1, ownerLead = 2, ownerPrepare = 3 };
    std::atomic<int32_t> renderOwner { ownerFree };
    TrackLead lead { *this };
    /** The lead's misses, as the statistics replies read them. */
    TrackLead::LeadMisses& misses { lead.misses };
    /** Lead thread: renders up to maxBlocks blocks ahead into the ring; true when one was rendered. */
    bool leadProduce (int blockFrames, long long aheadFrames, int maxBlocks)
    {
        return lead.produce (blockFrames, aheadFrames, maxBlocks);
    }
    /** Device thread: fills frames from the ring for the block at position (missing frames silent). */
    void readLead (juce::AudioBuffer<float>& buffer, long long position, int frames) { lead.read (buffer, position, frames); }

private:
    // ---- Render thread helpers ------------------------------------------------------------------
    /** After a device block: up to two more blocks rendered ahead while a sprint is pending. */
    void runSprint (int numSamples);
    /** The block's MIDI: prepare's note-offs, the live ring, then the scheduled notes due. */
    void collectMidi (int frames, long long position);
    /** The instrument, then every effect slot in order. */
    void runPlugins (juce::AudioPluginInstance& inst, juce::AudioBuffer<float>& buffer);
    /** The built-in stages between the stage meters, then gain and pan. */
    void runMeteredStages (juce::AudioBuffer<float>& buffer);
    void takeLiveMessages (juce::MidiBuffer& midiOut);

    // Schedule steps of dispatchSched: queued records into `pending`, a generation change,
    // then the notes whose start or end falls in the block's window.
    void takeQueuedNotes();
    void flushOtherGenerations (juce::MidiBuffer& midiOut);
    void emitDueNotes (juce::MidiBuffer& midiOut, long long windowStart, long long windowEnd);
    /** Emits what of one note falls in the window; false once it has ended or was dropped. */
    bool emitNote (ScheduledNote& note, juce::MidiBuffer& midiOut, long long windowStart, long long windowEnd);
    void meterStages (const juce::AudioBuffer<float>& buffer, std::atomic<float>& peak, std::atomic<double>& sum);
    void applyGainAndPan (juce::AudioBuffer<float>& buffer);
    void meterOutput (const juce::AudioBuffer<float>& buffer);
    void noteElapsed (juce::int64 startTicks, int frames);

    // Built-in stages and recording: the track's EQ, compressor and reverb run here in the order of
    // stageOrder, the meter bank sees the stage input, and the recorder takes the finished block.
    void prepareBuiltInStages (double rate);
    void meterSpectrum (const juce::AudioBuffer<float>& buffer);
    void runBuiltInStages (juce::AudioBuffer<float>& buffer);
    void recordBlock (const juce::AudioBuffer<float>& buffer, long long recordPosition, int frames);

    // Live ring: the reader writes entries and publishes liveWrite (release) after the bytes; the
    // render thread reads up to liveWrite (acquire) and publishes liveRead. prepare never touches
    // the ring: it leaves a request that the render thread carries out.
    std::array<std::array<juce::uint8, 3>, liveRingSize> liveRing {};
    std::atomic<uint32_t> liveWrite { 0 };
    std::atomic<uint32_t> liveRead { 0 };
    std::atomic<uint32_t> liveDropTo { 0 };
    std::atomic<bool> allNotesOffPending { false };

    juce::MidiBuffer midi;
    juce::MidiBuffer effectMidi;

    // Schedule queue: the reader writes records and then finishes the FIFO write; the render
    // thread moves them into `pending`, which only it touches (and prepare, while nothing renders).
    juce::AbstractFifo schedFifo { scheduleCapacity };
    std::array<ScheduledNote, scheduleCapacity> schedRecords {};
    std::array<ScheduledNote, scheduleCapacity> pending {};
    int pendingCount = 0;
    unsigned appliedGeneration = 0;

    /** Channels for a device that gives the engine no output channels. */
    juce::AudioBuffer<float> deviceScratch;
};
