#pragma once

#include "rackmond/dsp/NativeChainSettings.h"
#include "rackmond/dsp/NativeDeviceChain.h"
#include "rackmond/dsp/NativeFrameRing.h"
#include "rackmond/studio/NativeAlignmentDelay.h"
#include "rackmond/studio/NativeSendEffects.h"
#include "rackmond/studio/NativeSendSettings.h"
#include "rackmond/studio/NativeSidechainHistory.h"
#include "rackmond/studio/NativeSidechainTap.h"
#include "rackmond/studio/NativeStereoMeter.h"
#include "rackmond/studio/NativeStudioRenderPool.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

/** Mixes the lanes of one Studio engine: a track node per lane, send A (reverb), send B (delay)
    and the master, each with its insert rack, fader ramp, alignment delay and meter. Every path
    from a lane input to the output is delayed to the same total (the largest track rack latency,
    then the larger send rack latency, then the master rack's), so lanes stay sample-aligned
    whatever their racks add, and the graph publishes that total and whether it has settled.

    Hand-over: mixes and send settings travel through 8-slot single-producer rings (a snapshot is
    copied whole into its slot, then the write index is stored with release order; the audio thread
    loads it with acquire order and copies the slot out before releasing the read index). Racks
    have their own rings. The applied mix revision, the processing latency and the recording timing
    word are atomics the audio thread stores (relaxed: each is one self-contained value). */
class NativeMixerGraph
{
public:
    static constexpr uint32_t maxLanes = 64;
    static constexpr uint32_t maxFrames = 2048;
    static constexpr uint32_t sendAStrip = 64, sendBStrip = 65, masterStrip = 66;
    static constexpr uint32_t stripCount = 67;
    /** The recording timing word: bit 63 valid, bit 62 settled, bits 32..61 the change counter,
        bits 0..31 the processing latency in frames. */
    static constexpr uint64_t timingValidBit = uint64_t (1) << 63;
    static constexpr uint64_t timingSettledBit = uint64_t (1) << 62;
    static constexpr uint32_t maxChangeCounter = (uint32_t (1) << 30) - 1;

    /** One fader strip. */
    struct Strip
    {
        /** Linear, 0..1.5. */
        float gain = 1.0f;
        /** -1 left .. 1 right. */
        float pan = 0.0f;
        /** Post-fader send levels, 0..1 (always 0 on the bus and master strips). */
        float sendA = 0.0f;
        float sendB = 0.0f;
        bool mute = false;
        /** Track strips only. */
        bool solo = false;
    };

    /** One complete mix: strips 0..63 for the track nodes by lane index, then send A, send B and
        the master. */
    struct Mix
    {
        uint64_t revision = 0;
        std::array<Strip, stripCount> strips {};
    };

    /** One lane's input for a chunk; right may be null (then it is the left). Active: the samples
        carry a usable signal, which feeds the lane's sidechain history. */
    struct Source
    {
        uint64_t laneId = 0;
        const float* left = nullptr;
        const float* right = nullptr;
        bool active = false;
    };

    /** A node's fader: a 2×2 matrix (left-from-left, left-from-right, right-from-left,
        right-from-right) and the two send levels, gliding linearly to their targets. */
    struct Ramp
    {
        using Matrix = std::array<float, 4>;

        /** Moves one frame towards the target and mixes one frame in place (non-finite inputs
            count as 0, results are clamped to ±1,000,000). */
        void tick (float& left, float& right);
        /** Ramps a block from `inLeft`/`inRight` into `outLeft`/`outRight`; while the ramp moves
            it leaves each frame's send levels in `levelA`/`levelB` and returns true, otherwise the
            levels stay as they are for the whole block and it returns false. */
        bool process (const float* inLeft, const float* inRight, float* outLeft, float* outRight, uint32_t frames,
                      float* levelA, float* levelB);
        /** Glides to new values over `frames` frames, unless they equal the target exactly. */
        void retarget (const Matrix& newMatrix, float newSendA, float newSendB, uint32_t frames);

        Matrix matrix { 1.0f, 0.0f, 0.0f, 1.0f };
        float sendA = 0.0f, sendB = 0.0f;
        Matrix targetMatrix { 1.0f, 0.0f, 0.0f, 1.0f };
        float targetSendA = 0.0f, targetSendB = 0.0f;
        uint32_t framesRemaining = 0;
    };

    /** One mixer node: a lane's track, a send bus or the master. */
    struct Node
    {
        /** 0 for the send and master nodes. */
        uint64_t laneId = 0;
        uint64_t seenRackRevision = 0, seenInstallCount = 0;
        uint32_t seenRackLatency = 0;
        NativeDeviceChain rack;
        NativeAlignmentDelay delay;
        /** Allocated for track nodes only. */
        NativeSidechainHistory history;
        /** Tap i serves rack slot i. */
        std::array<NativeSidechainTap, NativeDeviceChain::slotCount> taps;
        Ramp ramp;
        NativeStereoMeter meter;
        /** Track node: its post-fader output; send node: first the bus sum, then its post-fader
            return; master: its bus sum. */
        std::array<float, maxFrames> busLeft {}, busRight {};
        /** Where this node's sidechain keys are rendered, and its send levels per frame while
            they glide: its own, so that lanes render on any thread at once. */
        std::array<float, maxFrames> keyLeft {}, keyRight {};
        std::array<float, maxFrames> levelA {}, levelB {};
        /** This chunk: the rack ran, and the send levels glide (levelA/levelB hold them). */
        bool rackRan = false;
        bool sendsMove = false;
        /** How long its rack and fader took this chunk. */
        int64_t renderNanoseconds = 0;
    };

    // ---- Message thread -------------------------------------------------------------------------
    /** Builds the nodes for a rate and lane list and, with a factory, the send effects; false for
        a rate outside 8,000..192,000, no lanes, more than 64, a lane id 0 or one given twice, or
        send effects that cannot be made or prepared. Only while no chunk is processed. */
    bool prepare (double sampleRate, const std::vector<uint64_t>& laneIds,
                  std::unique_ptr<NativeSendEffects> (*factory)());
    /** Queues a mix; false, changing nothing, when unprepared, the revision is not above the last,
        a strip is out of range (the bus and master strips carry no sends and no solo) or the ring
        is full. */
    bool publishMix (const Mix& mix);
    /** Queues send settings; false when unprepared, without send effects, out of range, the
        revision is 0 or not above the last, or the ring is full. */
    bool publishSends (const NativeSendSettings& settings);
    /** Publishes a lane's rack; false for an unknown lane, more than 8 devices or a refused publish. */
    bool setTrackChain (uint64_t laneId, const NativeChainSettings& settings);
    /** Renders the lanes' racks and faders on this many workers beside the audio thread (0: all on
        the audio thread); prepare starts NativeStudioRenderPool::defaultWorkers(). Lanes that took
        under 150 µs in all in the last chunk stay on the audio thread. Only while no chunk is
        processed. The output is the same whatever the count. */
    void setRenderWorkers (int workers) { lanePool.start (workers); }
    int renderWorkers() const { return lanePool.workerCount(); }
    /** Lane renders the workers have run. */
    uint64_t lanesRenderedOnWorkers() const { return lanePool.jobsOnWorkers(); }

    // ---- Audio thread ---------------------------------------------------------------------------
    /** Mixes one chunk of 0..2048 frames into the output; false (output zeroed) for a bad source
        list, a failing rack or a compensation beyond the delays' reach. `endFrame` is the device
        frame after the chunk; it and the generation stamp racks and meters. */
    bool process (const Source* sources, uint32_t count, int frames, uint64_t generation, uint64_t endFrame);
    /** Applies the newest queued mix to every node's fader. */
    void receiveMix();
    /** The sidechain lookup every rack gets: the key lane's history through the calling node's
        tap for the slot, delayed by the latency before the device plus the node's extra latency.
        Both pointers stay null without a key (the node's own lane, an unknown or inactive lane). */
    static bool resolveSidechain (void* context, uint32_t slot, uint64_t deviceId, uint64_t keyLaneId, uint32_t latency,
                                  int frames, const float*& left, const float*& right);
    const float* outputLeft() const { return outLeft.data(); }
    const float* outputRight() const { return outRight.data(); }

    // ---- Any thread -----------------------------------------------------------------------------
    uint64_t appliedMixRevision() const { return appliedMix.load (std::memory_order_relaxed); }
    /** Frames from a lane input to the graph output. */
    uint32_t processingLatency() const { return latencyFrames.load (std::memory_order_relaxed); }
    uint64_t recordingTimingWord() const { return timingWord.load (std::memory_order_relaxed); }
    bool isPrepared() const { return prepared; }

    // ---- Status (message thread): the nodes' racks and meters ----------------------------------
    size_t trackCount() const { return tracks.size(); }
    Node& track (size_t index) { return *tracks[index]; }
    /** The track node of a lane, or null. */
    Node* findTrack (uint64_t laneId);
    Node& sendA() { return *sendANode; }
    Node& sendB() { return *sendBNode; }
    Node& master() { return *masterNode; }

private:
    struct ResolverContext
    {
        NativeMixerGraph* graph;
        Node* node;
        uint32_t extraLatency;
    };

    std::unique_ptr<Node> makeNode (double sampleRate, uint64_t laneId, bool withHistory) const;
    bool runRack (Node& node, const float* left, const float* right, int frames, uint64_t generation, uint64_t endFrame,
                  uint32_t extraLatency);
    /** The rack output through the fader and the delay into the node's bus buffer; the send
        levels in effect per frame land in the node's levelA/levelB when `sendsMove` comes back true. */
    void stripNode (Node& node, uint32_t frames, bool& sendsMove);
    /** Pool job: lane `index`'s rack on its source and its fader into its bus buffer. */
    static void renderLane (void* graph, int index);
    void updateTiming (uint32_t frames);

    std::unique_ptr<NativeSendEffects> sendEffects;
    NativeFrameRing<NativeSendSettings, 8> sendsRing;
    uint64_t lastPublishedSends = 0;
    bool sendsEnabled = false;

    std::vector<std::unique_ptr<Node>> tracks;
    std::unique_ptr<Node> sendANode, sendBNode, masterNode;
    /** Track node index per chunk for each source, and the source per track node. */
    std::array<const Source*, maxLanes> nodeSources {};

    std::array<float, maxFrames> outLeft {}, outRight {};
    uint32_t sidechainMaxDelay = 0;
    /** The chunk the lane jobs render: set by process before the pool runs. */
    struct LaneChunk
    {
        int frames = 0;
        uint64_t generation = 0, endFrame = 0;
    } laneChunk;
    NativeStudioRenderPool lanePool;
    /** The lanes' render time in the last chunk: below handOutNanoseconds, handing the lanes out
        costs more than it saves, so they render on the audio thread. */
    int64_t laneNanoseconds = 0;
    static constexpr int64_t handOutNanoseconds = 150000;

    NativeFrameRing<Mix, 8> mixRing;
    std::atomic<uint64_t> appliedMix { 0 };
    std::atomic<uint32_t> latencyFrames { 0 };
    std::atomic<uint64_t> timingWord { 0 };
    uint32_t changeCounter = 0;
    bool timingValid = true;
    uint32_t settleCountdown = 0;
    uint32_t settleMargin = 0;
    uint64_t lastPublishedMix = 0;
    uint32_t rampFrames = 1;
    bool prepared = false;
};
