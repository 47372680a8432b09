#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

/** The clip timeline of a Studio session. */
struct NativePcmTimeline
{
    /** Clips placed on the timeline. */
    uint32_t clipCount = 0;
};

/** The Studio engine's send effects (its reverb and delay buses). */
class NativeSendEffects
{
public:
    virtual ~NativeSendEffects() = default;
};

/** Builds the Studio engine's send effects. */
std::unique_ptr<NativeSendEffects> createNativeSendProcessors();

/** The native Studio engine's types that the host hands blocks to. */
struct NativeStudioEngine
{
    /** One device block as the recorder sees it. */
    struct RawBlock
    {
        uint64_t laneId = 0;
        const float* const* channels = nullptr;
        int channelCount = 0;
        int frames = 0;
        uint64_t deviceFrame = 0;
    };

    /** Where the engine pushes recorded blocks: the host's studio lane table and its callback,
        which finds the block's lane and queues the block; false when no lane matches. */
    struct Recorder
    {
        void* context = nullptr;
        bool (*callback) (void* context, const RawBlock& block) = nullptr;
    };
};

/** The shared engine's hold on the native Studio engine: whether it is selected, which session
    renders, and whether the Studio owns the device output. */
class NativeStudioDriver
{
public:
    /** One configured Studio engine. */
    struct Session
    {
        /** First failure: 1 device restart/stop/error or rate/generation change, 2 frame gap,
            3 buffer layout, 4 unprepared or failed block; 0 none. Set only from 0. */
        std::atomic<int32_t> failure { 0 };
        uint32_t laneCount = 0;
        std::vector<uint64_t> laneIds;
        /** Bit 63 valid, bit 62 settled, bits 32-61 a counter, bits 0-31 frames. */
        std::atomic<uint64_t> latencyWord { 0 };
        bool limiterEnabled = false;
        uint32_t limiterLookaheadFrames = 0;
        uint32_t historyFrames = 0;
        int32_t processingLatencyFrames = 0;
        NativePcmTimeline timeline;

        /** Latches a failure code when none is set yet; true when this one was stored. */
        bool latchFailure (int32_t code);
    };

    // ---- Audio thread ---------------------------------------------------------------------------
    /** 0: no engine and the output not owned (the host renders); 1: the engine rendered the block;
        2: the output is owned but silent (outputs zeroed). */
    int32_t process (const float* const* inputs, int numInputs, uint64_t routedInputMask, float* const* outputs,
                     int numOutputs, int frames, double rate, uint64_t deviceGeneration, uint64_t deviceFrame,
                     NativeStudioEngine::Recorder* recorder);

    // ---- Shared with the message and reader threads ---------------------------------------------
    /** While set the shared engine ignores master_input, master and master_gain. */
    bool selected = false;
    /** The session that renders; null when none. */
    std::atomic<Session*> attached { nullptr };
    /** Raised around an access to the attached session from outside the audio thread. */
    std::atomic<int32_t> inCallback { 0 };
    /** While set the Studio owns the device output. */
    std::atomic<bool> outputOwned { false };
    std::unique_ptr<Session> owned;
};

/** Applies one Studio request ("configure", "activate", "stop", "release", "status", ...); an
    error text, empty on success. */
std::string applyNativeStudioCommand (NativeStudioDriver& driver, const std::string& request, double rate,
                                      uint64_t deviceGeneration, class NativeStudioRecordingSession* session,
                                      const std::function<std::unique_ptr<NativeSendEffects>()>& sendEffects);

/** Appends the engine's part of the studio_engine reply. */
void writeNativeStudioStatus (std::ostream& out, const NativeStudioDriver& driver, uint64_t deviceGeneration,
                              uint64_t deviceFrame, uint64_t meterWindowFrames, bool pluginMeters);

/** The transport a Studio take records with. */
struct NativeTransport
{
    struct Command
    {
        uint64_t revision = 0;
        bool playing = false;
        bool locate = false;
        bool loop = false;
        bool recording = false;
        int64_t position = 0;
        int64_t loopStart = 0;
        int64_t loopEnd = 0;
        double tempo = 120.0;
        uint32_t beatsPerBar = 4;
        uint32_t beatUnit = 4;
        int32_t recordingDelayFrames = -1;
        uint64_t recordingTimingKey = 0;
    };
};

/** Reads revision, playing, locate, position, loop, loop start, loop end, tempo, beats per bar,
    beat unit and recording (flags as 0 or 1); false when a field is missing or unreadable. */
bool readNativeStudioTransport (std::istream& in, NativeTransport::Command& command);

/** The outcome of a recorded Studio lane. */
struct NativeStudioRecorder
{
    /** A lane handed to the recorder. */
    struct Lane
    {
        uint64_t laneId = 0;
    };
    struct Completed
    {
        uint64_t laneId = 0;
        bool complete = false;
        uint32_t failure = 0;
        uint64_t laneIdAgain = 0;
        uint64_t deviceGeneration = 0;
        uint64_t acceptedFrames = 0;
        uint64_t writtenFrames = 0;
        uint64_t journalFrames = 0;
        uint32_t sampleRate = 0;
        uint32_t channels = 2;
        int32_t recordingDelayFrames = -1;
        uint64_t recordingTimingKey = 0;
        std::vector<std::pair<uint64_t, uint64_t>> retainedRegions;
    };
};

/** A multi-lane Studio take in progress. */
class NativeStudioRecordingSession
{
public:
    enum State : uint32_t { idle = 0, recording = 1, stopping = 2, finalizing = 3 };

    /** Hands the prepared lanes to the recorder and publishes the recording transport; false when
        refused. */
    bool begin (NativeStudioDriver& driver, std::vector<NativeStudioRecorder::Lane> lanes,
                const NativeTransport::Command& transport);
    /** Collects finished lanes into `completed`; true once every lane is collected (then idle). */
    bool poll (NativeStudioDriver& driver, std::vector<NativeStudioRecorder::Completed>& completed);

    std::atomic<uint32_t> state { idle };

private:
    std::vector<NativeStudioRecorder::Lane> lanes;
};
