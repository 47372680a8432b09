#pragma once

#include <cstddef>
#include <cstdint>

/** The block queue of one Studio take lane: `Samples` stereo frames and `Placements` block
    records between the recorder hook and the lane's writer thread. */
template <size_t Samples, size_t Placements>
struct NativeStudioTakeQueue
{
    static constexpr size_t sampleCapacity = Samples;
    static constexpr size_t placementCapacity = Placements;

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
};

/** The queue every Studio take lane uses. */
using NativeStudioLaneQueue = NativeStudioTakeQueue<262144, 8192>;
