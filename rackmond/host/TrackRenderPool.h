#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

/** A few worker threads that take the shared engine's track renders off the device thread. Each
    block the device thread hands out jobs 0..n-1, takes jobs itself like any worker and returns
    once every job has finished; what the jobs wrote is then the caller's, in the order it chooses.
    A worker that has not woken yet takes no job, so the device thread renders what it leaves; a
    job a worker has begun is waited for by spinning (one track's render at most). Workers sleep
    on a futex between blocks, copy the device thread's floating-point mode and scheduling class,
    and never allocate or lock. */
class TrackRenderPool
{
public:
    static constexpr int maxWorkers = 4;
    static constexpr int maxJobs = 64;
    /** Renders job `job` of the current block; called on the device thread or a worker. */
    using Job = void (*) (void* context, int job);

    TrackRenderPool() = default;
    ~TrackRenderPool();
    TrackRenderPool (const TrackRenderPool&) = delete;
    TrackRenderPool& operator= (const TrackRenderPool&) = delete;

    // ---- Owner (device start, shut-down), never while `run` is under way ---------------------
    /** Ends the workers there are and starts `workers` (0..maxWorkers) new ones. */
    void start (int workers);
    /** Ends the workers and waits for them. */
    void stop();
    int workerCount() const noexcept { return running; }

    // ---- Device thread --------------------------------------------------------------------------
    /** Runs jobs 0..count-1 (count at most maxJobs) on the workers and this thread; returns once
        all have finished. */
    void run (int count, Job job, void* context) noexcept;

    // ---- Any thread -------------------------------------------------------------------------------
    /** Jobs the workers (not the device thread) have run since construction. */
    uint64_t jobsOnWorkers() const noexcept { return workerJobs.load (std::memory_order_relaxed); }

private:
    void workerLoop() noexcept;
    /** Takes and runs jobs of the current block until none is left; true when it ran one. */
    bool takeJobs (bool onWorker) noexcept;
    void wakeWorkers() noexcept;

    // The block's jobs: the device thread writes `job`, `context` and the floating-point mode,
    // then publishes them with a release store of `claim` (block number << 16 | count << 8 |
    // next job); a worker takes a job by compare-and-swap of `next` (acquire) and reports it with
    // a release increment of `finished`, which the device thread reads with acquire.
    std::atomic<uint64_t> claim { 0 };
    std::atomic<int> finished { 0 };
    Job job = nullptr;
    void* context = nullptr;
    std::atomic<uint32_t> floatMode { 0 };
    uint64_t block = 0;

    // Scheduling class of the device thread, read on its first block; workers take it on at
    // their next wake.
    std::atomic<int> policy { -1 };
    std::atomic<int> priority { 0 };
    bool policyRead = false;

    // Futex word: moved on by every block and by stop; workers sleep while it stays put.
    std::atomic<uint32_t> wake { 0 };
    std::atomic<bool> quitting { false };
    std::atomic<uint64_t> workerJobs { 0 };
    std::array<std::thread, maxWorkers> threads;
    int running = 0;
};
