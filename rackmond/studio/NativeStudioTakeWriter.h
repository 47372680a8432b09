#pragma once

#include "rackmond/studio/NativeTakeFile.h"

#include <atomic>
#include <cstdint>
#include <memory>

/** Writes one lane of a Studio take into its audio file and journal. It owns both files from the
    take's preparation until it is closed; what the recorder pushes is written by the lane's writer,
    which the Studio engine adds. */
class NativeStudioTakeWriter
{
public:
    /** A writer over the two files; null when either is missing. */
    static std::unique_ptr<NativeStudioTakeWriter> create (std::unique_ptr<NativeTakeSink> audio,
                                                           std::unique_ptr<NativeTakeSink> journal,
                                                           uint32_t sampleRate, uint64_t laneId,
                                                           uint64_t deviceGeneration, int32_t recordingDelayFrames,
                                                           uint64_t recordingTimingKey);
    ~NativeStudioTakeWriter();

    // ---- Message thread -------------------------------------------------------------------------
    /** Latches a lane failure (`NativeStudioLaneQueue::Failure`); the first code wins. */
    void fail (uint32_t code);
    /** Releases both files; true when the lane's files were completed without a failure. */
    bool close();

    uint64_t laneId() const { return lane; }
    uint32_t sampleRate() const { return rate; }
    uint64_t deviceGeneration() const { return generation; }
    int32_t recordingDelayFrames() const { return delayFrames; }
    uint64_t recordingTimingKey() const { return timingKey; }
    uint32_t failure() const { return failureCode.load(); }
    uint64_t acceptedFrames() const { return accepted.load(); }
    uint64_t writtenFrames() const { return written.load(); }
    uint64_t journalFrames() const { return journal.load(); }

private:
    NativeStudioTakeWriter() = default;

    std::unique_ptr<NativeTakeSink> audioFile, journalFile;
    uint64_t lane = 0;
    uint32_t rate = 0;
    uint64_t generation = 0;
    int32_t delayFrames = -1;
    uint64_t timingKey = 0;
    std::atomic<uint32_t> failureCode { 0 };
    std::atomic<uint64_t> accepted { 0 }, written { 0 }, journal { 0 };
};
