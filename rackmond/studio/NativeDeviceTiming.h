#pragma once

#include "rackmond/studio/NativeSeqlock.h"

#include <atomic>
#include <cstdint>

/** The running device's timing, written by the device-start handler and read by control threads
    through a seqlock: the writer makes the sequence odd, stores the fields, makes it even again.
    A stop or error counts a start generation without publishing, which leaves the record stale. */
class NativeDeviceTiming
{
public:
    /** One consistent copy; `valid` only when it belongs to the current device start (every other
        field is then 0 when it does not). */
    struct Snapshot
    {
        double sampleRate = 0.0;
        int32_t block = 0;
        int32_t inputLatency = 0;
        int32_t outputLatency = 0;
        uint64_t deviceGeneration = 0;
        uint64_t startGeneration = 0;
        bool valid = false;
    };

    // ---- Device-start handler (one writer) ------------------------------------------------------
    /** Counts a device start, stop or error and returns its start generation. */
    uint64_t beginStart() { return startGeneration.fetch_add (1, std::memory_order_acq_rel) + 1; }
    /** The start-generation counter now. */
    uint64_t currentStartGeneration() const { return startGeneration.load (std::memory_order_acquire); }
    /** Publishes the timing of the start that beginStart returned; skipped when another start,
        stop or error came in meanwhile, or while another write is under way. The record is valid
        for a finite rate of 8,000..192,000, 1..32,768 frames, latencies >= 0 and a generation. */
    void write (double sampleRate, int32_t block, int32_t inputLatency, int32_t outputLatency,
                uint64_t deviceGeneration, uint64_t start);

    // ---- Any thread -----------------------------------------------------------------------------
    /** A consistent copy in at most three attempts. */
    Snapshot read() const;

private:
    std::atomic<bool> writing { false };
    NativeSeqlock sequence;
    std::atomic<uint64_t> startGeneration { 0 };
    std::atomic<uint64_t> publishedStartGeneration { 0 };
    std::atomic<uint64_t> deviceGeneration { 0 };
    std::atomic<double> sampleRate { 0.0 };
    std::atomic<int32_t> blockFrames { 0 };
    std::atomic<int32_t> inputLatencyFrames { 0 };
    std::atomic<int32_t> outputLatencyFrames { 0 };
    std::atomic<bool> valid { false };
};
