#pragma once

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/studio/NativeStudioRawBlock.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

/** The block queue of one Studio take lane between the recorder hook (the one producer, on the
    audio thread) and the lane's writer thread (the one consumer): `Samples` interleaved stereo
    frames and `Placements` block records, both indexed by running counts modulo capacity.

    Hand-over: the producer writes the samples and the placement, then publishes them by storing
    the placement write count with release; the consumer loads it with acquire, copies the block,
    then frees the space by storing the sample read position and the placement read count with
    release, which the producer loads with acquire. The failure code moves only from 0, by
    compare-and-swap; the stop flag is set by the message thread once no producer can run. A queue
    is reset for another lane only while neither side can reach it; whoever then hands it to the
    producer and the consumer publishes the reset with them. */
template <size_t Samples, size_t Placements>
class NativeStudioTakeQueue
{
public:
    static constexpr size_t sampleCapacity = Samples;
    static constexpr size_t placementCapacity = Placements;
    static constexpr uint32_t maxBlockFrames = 2048;
    static constexpr int64_t maxTimelineEnd = (int64_t { 1 } << 61) - 1;

    /** Why a lane failed; latched once from none, the first code wins. */
    enum Failure : uint32_t
    {
        none = 0,
        /** Placements unread or too little free sample space. */
        overflow = 1,
        /** Missing channel, oversized block, position out of range or a non-finite sample. */
        badBlock = 2,
        /** Identity mismatch or lost lane; also a start the session rejected. */
        lostLane = 3,
        /** Device-frame discontinuity. */
        discontinuity = 4,
        /** A file could not be written, flushed or closed, or the lane files could not be made. */
        storage = 5,
        /** The retained region list could not grow. */
        placementOverflow = 6,
    };

    /** One accepted block. */
    struct Placement
    {
        /** The lane's running frame count at the block's first frame, which is also its frame
            offset in the audio data, since everything accepted is written in order. */
        uint64_t queueFrame = 0;
        uint64_t deviceFrame = 0;
        uint64_t passGeneration = 0;
        int64_t timelinePosition = 0;
        uint64_t frames = 0;
    };

    NativeStudioTakeQueue (uint64_t lane, uint64_t generation) : laneId (lane), deviceGeneration (generation) {}

    // ---- Owner, while no producer or consumer uses the queue ------------------------------------
    /** Empties the queue for a new lane, as if made anew; the rings keep their memory and pages. */
    void reset (uint64_t lane, uint64_t generation)
    {
        laneId = lane;
        deviceGeneration = generation;
        passGeneration = 0;
        nextDeviceFrame = 0;
        placementWrite.store (0, std::memory_order_relaxed);
        sampleWrite.store (0, std::memory_order_relaxed);
        placementRead.store (0, std::memory_order_relaxed);
        sampleRead.store (0, std::memory_order_relaxed);
        failureCode.store (none, std::memory_order_relaxed);
        stopped.store (false, std::memory_order_relaxed);
    }

    // ---- Audio thread (the producer) ------------------------------------------------------------
    /** Queues one block; false when it is refused, which fails the lane for good. */
    bool push (const NativeStudioRawBlock& block)
    {
        NATIVE_ASSERT_AUDIO_THREAD();
        if (stopped.load (std::memory_order_acquire) || failureCode.load (std::memory_order_relaxed) != none)
            return false;
        const uint64_t frames = block.frames;
        if (frames == 0)
            return true;
        const bool started = passGeneration != 0;
        if (block.laneId != laneId || block.deviceGeneration != deviceGeneration || block.recordPassGeneration == 0
            || (started && block.recordPassGeneration != passGeneration))
            return fail (lostLane);
        if (block.left == nullptr || block.right == nullptr || frames > maxBlockFrames || block.position < 0
            || block.position > maxTimelineEnd - (int64_t) frames)
            return fail (badBlock);
        if (block.deviceFrame > std::numeric_limits<uint64_t>::max() - frames
            || (started && block.deviceFrame != nextDeviceFrame))
            return fail (discontinuity);
        const uint64_t placement = placementWrite.load (std::memory_order_relaxed);
        const uint64_t sample = sampleWrite.load (std::memory_order_relaxed);
        if (placement - placementRead.load (std::memory_order_acquire) >= Placements
            || sampleRead.load (std::memory_order_acquire) + Samples - sample < frames)
            return fail (overflow);
        for (uint64_t i = 0; i < frames; ++i)
            if (! std::isfinite (block.left[i]) || ! std::isfinite (block.right[i]))
                return fail (badBlock);

        for (uint64_t i = 0; i < frames; ++i)
        {
            const size_t at = 2 * (size_t) ((sample + i) % Samples);
            ring[at] = block.left[i];
            ring[at + 1] = block.right[i];
        }
        placements[(size_t) (placement % Placements)] = Slot { sample, block.deviceFrame, block.recordPassGeneration,
                                                               block.position, frames };
        passGeneration = block.recordPassGeneration;
        nextDeviceFrame = block.deviceFrame + frames;
        sampleWrite.store (sample + frames, std::memory_order_relaxed);
        placementWrite.store (placement + 1, std::memory_order_release);
        return true;
    }

    // ---- Writer thread (the consumer) -----------------------------------------------------------
    /** Copies the oldest unread block's frames into `interleaved` (room for 2 × 2048 floats),
        frees its space and returns its placement; false when nothing is queued. */
    bool pop (Placement& out, float* interleaved)
    {
        const uint64_t read = placementRead.load (std::memory_order_relaxed);
        if (read == placementWrite.load (std::memory_order_acquire))
            return false;
        const Slot& slot = placements[(size_t) (read % Placements)];
        out = { slot.queueFrame, slot.deviceFrame, slot.passGeneration, slot.timelinePosition, slot.frames };
        for (uint64_t i = 0; i < out.frames; ++i)
        {
            const size_t at = 2 * (size_t) ((out.queueFrame + i) % Samples);
            interleaved[2 * i] = ring[at];
            interleaved[2 * i + 1] = ring[at + 1];
        }
        sampleRead.store (out.queueFrame + out.frames, std::memory_order_release);
        placementRead.store (read + 1, std::memory_order_release);
        return true;
    }

    // ---- Any thread -----------------------------------------------------------------------------
    /** Latches a failure code when none is set yet; false, so that push can return it. */
    bool fail (uint32_t code)
    {
        uint32_t expected = none;
        failureCode.compare_exchange_strong (expected, code);
        return false;
    }
    uint32_t failure() const { return failureCode.load(); }
    /** Frames accepted so far (final once no producer can run). */
    uint64_t acceptedFrames() const { return sampleWrite.load (std::memory_order_relaxed); }
    /** Blocks queued and not yet taken by the writer. */
    uint64_t unread() const
    {
        return placementWrite.load (std::memory_order_acquire) - placementRead.load (std::memory_order_acquire);
    }
    void stop() { stopped.store (true, std::memory_order_release); }

    /** Where the first `frames` stereo frames of the sample ring lie (the audio thread fills it
        from its start), and where the first `blocks` placements do: for bringing their pages in. */
    std::pair<const void*, size_t> sampleRingStart (size_t frames) const
    {
        return { ring.data(), std::min (frames, Samples) * 2 * sizeof (float) };
    }
    std::pair<const void*, size_t> placementRingStart (size_t blocks) const
    {
        return { placements.data(), std::min (blocks, Placements) * sizeof (Slot) };
    }
    bool isStopped() const { return stopped.load (std::memory_order_acquire); }

private:
    /** A placement as the ring keeps it: without initializers, like the sample ring. */
    struct Slot
    {
        uint64_t queueFrame, deviceFrame, passGeneration;
        int64_t timelinePosition;
        uint64_t frames;
    };

    // The lane the queue takes blocks of; set when made or reset.
    uint64_t laneId;
    uint64_t deviceGeneration;

    // Producer only.
    uint64_t passGeneration = 0;
    uint64_t nextDeviceFrame = 0;

    // Left as the allocator gives them (nothing is read before it is written), so that making a
    // queue writes none of their 2.3 MB: a 64-lane take would otherwise touch 150 MB as it starts.
    std::array<float, 2 * Samples> ring;
    std::array<Slot, Placements> placements;
    alignas (64) std::atomic<uint64_t> placementWrite { 0 };
    std::atomic<uint64_t> sampleWrite { 0 };
    alignas (64) std::atomic<uint64_t> placementRead { 0 };
    std::atomic<uint64_t> sampleRead { 0 };
    alignas (64) std::atomic<uint32_t> failureCode { none };
    std::atomic<bool> stopped { false };
};

/** The queue every Studio take lane uses. */
using NativeStudioLaneQueue = NativeStudioTakeQueue<262144, 8192>;
