#pragma once

#include <atomic>
#include <cstdint>

/** The running device's timing, written by the device-start handler and read by control threads
    through a seqlock: the writer makes the sequence odd, stores the fields, makes it even again. */
class NativeDeviceTiming
{
public:
    /** One consistent copy; `valid` only when it belongs to the current device start. */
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
    /** Counts a new device start and returns its start generation. */
    uint64_t beginStart() { return startGenerationCounter.fetch_add (1, std::memory_order_acq_rel) + 1; }
    /** The start-generation counter now (starts, stops and errors so far). */
    uint64_t currentStartGeneration() const { return startGenerationCounter.load (std::memory_order_acquire); }
    /** Publishes the timing of the start that beginStart returned; skipped while another write
        is under way (starts may come from the device and the message thread). */
    void write (double sampleRate, int32_t block, int32_t inputLatency, int32_t outputLatency,
                uint64_t deviceGeneration, uint64_t startGeneration);

    // ---- Any thread -----------------------------------------------------------------------------
    /** A consistent copy in at most three attempts. */
    Snapshot read() const;

private:
    std::atomic<bool> writing { false };
    std::atomic<uint32_t> sequence { 0 };
    std::atomic<double> rate { 0.0 };
    std::atomic<int32_t> blockFrames { 0 };
    std::atomic<int32_t> inLatency { 0 };
    std::atomic<int32_t> outLatency { 0 };
    std::atomic<uint64_t> deviceGen { 0 };
    std::atomic<uint64_t> publishedStart { 0 };
    std::atomic<uint64_t> startGenerationCounter { 0 };
};
