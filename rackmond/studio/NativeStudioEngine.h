#pragma once

#include "rackmond/dsp/NativeFrameRing.h"
#include "rackmond/limiter/NativeOutputLimiter.h"
#include "rackmond/studio/NativeMixerGraph.h"
#include "rackmond/studio/NativePcmTimeline.h"
#include "rackmond/studio/NativeRecordingTimeline.h"
#include "rackmond/studio/NativeSendEffects.h"
#include "rackmond/studio/NativeSourceRamp.h"
#include "rackmond/studio/NativeStereoMeter.h"
#include "rackmond/studio/NativeStudioRawBlock.h"
#include "rackmond/studio/NativeTransport.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

/** One prepared Studio engine for one rate and one fixed list of 1..64 lanes. Per chunk of at most
    2048 frames it advances the transport, files every frame on the recording timeline, renders the
    clips, builds each lane from its live input and its clips (a 10 ms crossfade between them),
    hands armed lanes' recorded runs to the take recorder, mixes the lanes through the mixer graph,
    limits and meters the result.

    Hand-over: routing snapshots travel through an 8-slot single-producer ring (copied whole into
    the slot before the write index is stored with release order; the audio thread copies every
    queued slot out after an acquire load). The applied routes revision and the lost-lane mask are
    atomics the audio thread stores and control threads load (relaxed: single values). */
class NativeStudioEngine
{
public:
    static constexpr uint32_t maxLanes = 64;
    static constexpr uint32_t maxInputs = 64;
    static constexpr uint32_t maxChunkFrames = NativeTransport::maxChunkFrames;

    /** One chunk's device inputs: channel pointers (entries may be null), their count and the
        mask of channels that may be used (bit c for channel c). */
    struct Input
    {
        const float* const* channels = nullptr;
        uint32_t count = 0;
        uint64_t activeMask = 0;
    };

    /** One lane's input route. */
    struct Route
    {
        /** -1 none, else 0..63. */
        int32_t left = -1;
        /** -1 the same channel as the left, else 0..63; never without a left channel. */
        int32_t right = -1;
        bool armed = false;
        /** 0 clips only, 1 input while armed and stopped or recording, 2 input always. */
        uint32_t monitor = 0;
        /** 0..1.5. */
        float gain = 1.0f;
        /** -1..1. */
        float pan = 0.0f;
    };

    /** The routing snapshot, one route per lane index. */
    struct Routes
    {
        /** Non-zero and above the last published. */
        uint64_t revision = 0;
        std::array<Route, maxLanes> lanes {};
    };

    /** One run of recorded frames of one lane, and where the engine hands such runs. */
    using RawBlock = NativeStudioRawBlock;
    using Recorder = NativeStudioRecorderHook;

    NativeStudioEngine();
    NativeStudioEngine (const NativeStudioEngine&) = delete;
    NativeStudioEngine& operator= (const NativeStudioEngine&) = delete;

    // ---- Message thread -------------------------------------------------------------------------
    /** Whether prepare would accept the rate, lanes and history; allocates nothing. */
    static bool accepts (double sampleRate, const std::vector<uint64_t>& laneIds, uint32_t historyFrames);
    /** Prepares every part for the rate and lanes (once per engine); false when any part refuses:
        a rate outside 8,000..192,000, a bad lane list, send effects that cannot be made, or a
        recording history above 1,048,576 frames. */
    bool prepare (double sampleRate, const std::vector<uint64_t>& laneIds, uint32_t historyFrames,
                  std::unique_ptr<NativeSendEffects> (*sendEffectsFactory)());
    /** Queues a routing snapshot; false, changing nothing, when unprepared, the revision is not
        above the last, a configured lane's route is out of range or the ring is full. */
    bool publishRoutes (const Routes& routes);

    // ---- Audio thread ---------------------------------------------------------------------------
    /** Renders one chunk of 0..2048 frames into the output buffers; false when the chunk fails
        (then every armed lane is lost). */
    bool process (const Input& input, uint32_t frames, uint64_t deviceGeneration, const Recorder* recorder);
    const float* outputLeft() const { return outLeft.data(); }
    const float* outputRight() const { return outRight.data(); }
    /** Whether the mixer rendered the last chunk. */
    bool mixerRendered() const { return mixerResult; }
    /** The highest transport revision whose frames have come out of the recording timeline
        unrecorded (so a stop has been heard). */
    uint64_t appliedTransportRevision() const { return appliedTransport; }

    // ---- The engine's parts (their own threads rules apply) -------------------------------------
    NativeTransport& transport() { return songClock; }
    NativePcmTimeline& timeline() { return clips; }
    NativeMixerGraph& mixer() { return graph; }
    NativeOutputLimiter& limiter() { return outputLimiter; }
    NativeStereoMeter& outputMeter() { return meter; }

    // ---- Any thread -----------------------------------------------------------------------------
    bool isPrepared() const { return prepared; }
    uint32_t laneCount() const { return lanes; }
    uint64_t routesRevision() const { return appliedRoutesRevision.load (std::memory_order_relaxed); }
    /** Slots of the recording timeline: a recording delay may be at most this less 2049. */
    uint32_t recordingHistoryFrames() const { return recording.slotCount(); }

    /** Lanes (bit i = lane index i) whose take recording was lost in the current record pass. */
    std::atomic<uint64_t> lostLaneMask { 0 };

private:
    struct Placement
    {
        int64_t position = 0;
        uint64_t revision = 0;
        uint64_t pass = 0;
        bool positioned = false;
        bool recording = false;
        bool placed = false;
    };

    struct Run
    {
        uint32_t start = 0;
        uint32_t frames = 0;
        int64_t position = 0;
        uint64_t pass = 0;
    };

    /** Input-mix ramp and monitor level of one lane. */
    struct LaneState
    {
        NativeSourceRamp mix;
        float monitorLevel = 0.0f;
        std::array<float, maxChunkFrames> left {}, right {};
    };

    bool failChunk();
    void loseArmedLanes();
    bool placeFrames (uint32_t frames, bool& anyRecording, uint64_t& recordingPass);
    void findRuns (uint32_t frames);
    void buildLane (uint32_t lane, const Input& input, uint32_t frames, uint64_t deviceGeneration,
                    const Recorder* recorder);

    NativeTransport songClock;
    std::unique_ptr<NativeTransport::Block> block = std::make_unique<NativeTransport::Block>();
    NativePcmTimeline clips;
    NativeMixerGraph graph;
    NativeOutputLimiter outputLimiter;
    NativeStereoMeter meter;
    std::array<float, maxChunkFrames> outLeft {}, outRight {};

    NativeRecordingTimeline recording;
    std::array<Placement, maxChunkFrames> placements {};
    std::array<Run, maxChunkFrames> runs {};
    uint32_t runCount = 0;

    NativeFrameRing<Routes, 8> routesRing;
    Routes applied;
    Routes recordingRoutes;
    uint64_t lastPublishedRoutes = 0;
    std::atomic<uint64_t> appliedRoutesRevision { 0 };

    uint32_t lanes = 0;
    std::array<uint64_t, maxLanes> laneIds {};
    std::vector<LaneState> laneStates;
    std::array<NativeMixerGraph::Source, maxLanes> sources {};

    uint64_t lostLanes = 0;
    uint64_t passInForce = 0;
    uint64_t lastPassSeen = 0;
    uint64_t keyInForce = 0;
    uint64_t appliedTransport = 0;
    uint32_t historyFrames = 0;
    uint32_t inputMixRampFrames = 1;
    float monitorFadeStep = 1.0f;

    bool prepared = false;
    bool mixerResult = false;
};
