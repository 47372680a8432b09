#pragma once

#include <cstdint>

/** One run of recorded frames of one lane: consecutive device frames of one record pass whose
    timeline positions continue one by one. Apart from the engine, so that the take's queue and
    writers need not see the whole engine. */
struct NativeStudioRawBlock
{
    uint64_t laneId = 0;
    uint64_t deviceGeneration = 0;
    uint64_t recordPassGeneration = 0;
    /** Device frame of the first frame. */
    uint64_t deviceFrame = 0;
    /** Timeline position of the first frame. */
    int64_t position = 0;
    const float* left = nullptr;
    const float* right = nullptr;
    /** 1..2048. */
    uint32_t frames = 0;
};

/** Where the engine hands recorded runs: the take recorder's context and its callback, called
    on the audio thread once per run and lane; false when the block could not be taken (the
    lane is then lost for the rest of the record pass). The callback must not block. */
struct NativeStudioRecorderHook
{
    void* context = nullptr;
    bool (*callback) (void* context, const NativeStudioRawBlock& block) = nullptr;
};
