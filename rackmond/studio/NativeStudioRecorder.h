#pragma once

#include "rackmond/studio/NativeStudioTakeWriter.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

/** The lanes of a running Studio take and what each lane left behind. */
struct NativeStudioRecorder
{
    /** One prepared lane: its id and the writer that owns its files. */
    struct Lane
    {
        uint64_t laneId = 0;
        std::unique_ptr<NativeStudioTakeWriter> writer;
    };

    /** The outcome of one lane of a take. */
    struct Completed
    {
        uint64_t laneId = 0;
        bool complete = false;
        uint32_t failure = 0;
        uint64_t writerLaneId = 0;
        uint64_t deviceGeneration = 0;
        uint64_t acceptedFrames = 0;
        uint64_t writtenFrames = 0;
        uint64_t journalFrames = 0;
        uint32_t sampleRate = 0;
        uint32_t channels = 2;
        int32_t recordingDelayFrames = -1;
        uint64_t recordingTimingKey = 0;
        /** Device-frame regions kept in the audio file, as (first, end) pairs. */
        std::vector<std::pair<uint64_t, uint64_t>> retainedRegions;
    };
};
