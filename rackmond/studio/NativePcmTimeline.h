#pragma once

#include "rackmond/dsp/NativeFrameRing.h"
#include "rackmond/studio/NativePcmAsset.h"
#include "rackmond/studio/NativeSourceRamp.h"
#include "rackmond/studio/NativeTransport.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

/** Plays decoded clips on the lanes of one Studio engine. The message thread publishes whole clip
    plans; the audio thread takes the newest one at the start of each chunk and, while the
    transport plays, mixes every clip that overlaps the chunk's timeline segments into its lane's
    stereo buffer. A clip's gain and pan changes glide over 30 ms.

    Hand-over: a plan is built into a free slot, whose in-use flag is set, before the slot pointer
    is queued (the queue's write index is stored with release order, loaded with acquire). The audio
    thread clears a slot's flag (release) once it has moved past it; `publish` reuses only slots
    whose flag it reads clear (acquire), so a plan is deleted on the message thread, never while
    the audio thread can reach it. */
class NativePcmTimeline
{
public:
    static constexpr uint32_t maxFrames = NativeTransport::maxChunkFrames;
    static constexpr size_t maxLanes = 64;
    static constexpr size_t maxClips = 1024;
    static constexpr int64_t maxPosition = NativeTransport::maxPosition;

    /** One clip as published. */
    struct Clip
    {
        uint64_t clipId = 0;
        uint64_t laneId = 0;
        /** Timeline frame of the clip's first frame, 0..2^61-1. */
        int64_t start = 0;
        /** First frame of the asset that plays. */
        uint64_t sourceOffset = 0;
        /** At least 1; start + length and source offset + length stay within their ranges. */
        uint64_t length = 0;
        /** Linear, 0..4. */
        float gain = 1.0f;
        bool muted = false;
        bool reversed = false;
        /** -1..1. */
        float pan = 0.0f;
        /** 0 stereo pan, 1 mono pan. */
        uint8_t panMode = 0;
        std::shared_ptr<const NativePcmAsset> asset;
    };

    /** One lane's clip signal for the current chunk. */
    struct Lane
    {
        uint64_t laneId = 0;
        std::array<float, maxFrames> left {};
        std::array<float, maxFrames> right {};
    };

    NativePcmTimeline() = default;
    NativePcmTimeline (const NativePcmTimeline&) = delete;
    NativePcmTimeline& operator= (const NativePcmTimeline&) = delete;

    /** The gain matrix of a clip's gain, pan and pan mode. */
    static NativeSourceRamp::Matrix gainMatrix (float gain, float pan, uint8_t panMode);

    // ---- Message thread -------------------------------------------------------------------------
    /** Drops every plan and ramp and makes one silent lane per id; false for a rate outside
        8,000..192,000, no lanes, more than 64, a lane id 0 or one given twice. Only while no chunk
        renders. */
    bool prepare (double sampleRate, const std::vector<uint64_t>& laneIds);
    /** Queues a complete clip plan; false, changing nothing, when unprepared, the revision is not
        above the last published one, there are more than 1024 clips, a clip breaks a rule, or the
        queue is full. */
    bool publish (uint64_t revision, const std::vector<Clip>& clips);

    // ---- Audio thread ---------------------------------------------------------------------------
    /** Silences the chunk's frames of every lane, takes the newest plan and mixes the chunk's clips
        into the lanes; false, with the lanes silent, for an unprepared timeline or an invalid
        block. */
    bool render (const NativeTransport::Block& block);
    /** The lanes in configuration order, read after `render`. */
    const std::vector<Lane>& lanes() const { return laneBuffers; }

    // ---- Any thread -----------------------------------------------------------------------------
    /** Revision of the plan the audio thread uses; 0 before any. */
    uint64_t planRevisionInUse() const { return revisionInUse.load (std::memory_order_relaxed); }

private:
    struct Entry
    {
        Clip clip;
        uint32_t laneIndex = 0;
        NativeSourceRamp::Matrix matrix {};
        std::shared_ptr<NativeSourceRamp> ramp;
    };

    struct Plan
    {
        uint64_t revision = 0;
        /** Sorted by start. */
        std::vector<Entry> entries;
    };

    struct Slot
    {
        std::unique_ptr<Plan> plan;
        std::atomic<bool> inUse { false };
    };

    bool validClip (const Clip& clip) const;
    bool validBlock (const NativeTransport::Block& block) const;
    void mixEntry (Entry& entry, const NativeTransport::Block& block, uint32_t outputOffset, int64_t position,
                   uint32_t frames);

    // Message thread.
    std::map<uint64_t, std::shared_ptr<NativeSourceRamp>> clipRamps;
    uint64_t lastPublished = 0;

    // Set by prepare while no chunk renders; read by both threads.
    bool prepared = false;
    double sampleRate = 0.0;
    uint32_t rampFrames = 1;

    // The hand-over.
    std::array<Slot, 8> slots;
    NativeFrameRing<Slot*, 8> queue;
    std::atomic<uint64_t> revisionInUse { 0 };

    // Audio thread (lane ids are set by prepare).
    Slot* current = nullptr;
    std::vector<Lane> laneBuffers;
};
