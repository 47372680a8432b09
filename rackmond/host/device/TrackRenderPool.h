#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

/** A few worker threads that take the shared engine's track renders off the device thread. Each
    block the device thread hands out jobs 0..n-1 and returns once every job has finished; what the
    jobs wrote is then the caller's, in the order it chooses. Job j belongs to lane j mod (workers
    woken + 1), lane 0 being the device thread, so a track keeps to one thread and its state to one
    core's cache; a thread that is done with its own lane takes what the others have not begun, so
    the jobs of a worker that has not woken yet are rendered by the rest, taken from the far end of
    its lane. A job a worker has begun is waited for by spinning for about one job's length, then
    on a futex that the last job's thread wakes. Workers sleep on a futex of their own between
    blocks, copy the device thread's floating-point mode and scheduling class, and never allocate
    or lock.
    Sized to the work, the pool wakes only as many workers as the block's work pays for: a wake
    costs its worker the time until it runs (measured at every wake), and a block wakes k workers
    only while k wakes take at most `wakeShare` of its expected work (its jobs' measured cost);
    every `probeInterval`-th block wakes one more, to measure the wakes again. */
class TrackRenderPool
{
public:
    static constexpr int maxWorkers = 4;
    static constexpr int maxJobs = 64;
    /** Renders job `job` of the current block; called on the device thread or a worker. */
    using Job = void (*) (void* context, int job);
    /** Takes the result of finished job `job`; called on the device thread, in job order. */
    using Finished = void (*) (void* context, int job);

    TrackRenderPool() = default;
    ~TrackRenderPool();
    TrackRenderPool (const TrackRenderPool&) = delete;
    TrackRenderPool& operator= (const TrackRenderPool&) = delete;

    // ---- Owner (device start, shut-down), never while `run` is under way ---------------------
    /** Ends the workers there are and starts `workers` (0..maxWorkers) new ones; `sizedToWork`
        wakes only those the block's work pays for, else every block wakes them all. */
    void start (int workers, bool sizedToWork = false);
    /** Ends the workers and waits for them. */
    void stop();
    int workerCount() const noexcept { return running; }
    bool sizedToWork() const noexcept { return sized; }

    // ---- Device thread --------------------------------------------------------------------------
    /** Runs jobs 0..count-1 (count at most maxJobs) on the workers and this thread and hands each
        finished one, in order 0..count-1, to `done` on this thread, between and after its own jobs;
        returns once all have been handed over. */
    void run (int count, Job job, Finished done, void* context) noexcept;
    /** A device start may have brought another device thread: its class is read at the next block. */
    void deviceThreadChanged() noexcept { policyRead = false; }

    // ---- Any thread -------------------------------------------------------------------------------
    /** Jobs the workers (not the device thread) have run since construction. */
    uint64_t jobsOnWorkers() const noexcept { return workerJobs.load (std::memory_order_relaxed); }
    /** Blocks run since construction, and the threads (the device thread among them) that ran at
        least one job of each, summed over those blocks. */
    uint64_t blocksRun() const noexcept { return blocks.load (std::memory_order_relaxed); }
    uint64_t threadsThatRendered() const noexcept { return renderingThreads.load (std::memory_order_relaxed); }
    /** Workers woken since construction, and the time from each block's hand-out to its worker
        beginning on it, summed, in nanoseconds. */
    uint64_t wakesMeasured() const noexcept { return (uint64_t) wakesSeen.load (std::memory_order_relaxed); }
    int64_t wakeDelaysSummed() const noexcept { return wakeDelaySum.load (std::memory_order_relaxed); }

    // ---- Tests ----------------------------------------------------------------------------------
    /** When set, a worker calls it between marking a job finished and counting it: a test holds a
        worker in that window, where an end of the block on anything but the count goes wrong. */
    using FinishWindow = void (*) (int job);
    static inline std::atomic<FinishWindow> finishWindowForTests { nullptr };

private:
    void workerLoop (int lane) noexcept;
    /** Runs the current block's jobs of `lane` that nobody has taken, then any others left;
        returns that block's number. */
    uint64_t takeJobs (int lane) noexcept;
    /** Device thread: reads its scheduling class again when it may have changed and wakes every
        worker to take a new one. */
    void followDeviceClass() noexcept;
    /** Wakes workers 1..`count`. */
    void wakeWorkers (int count) noexcept;
    /** Device thread: the workers this block's `count` jobs pay for. */
    int workersFor (int count) noexcept;
    /** Device thread, after a block of `count` jobs that took `work` nanoseconds: updates the
        cost of a job and of a wake. */
    void learn (int count, int64_t work) noexcept;
    /** Device thread: returns once all `count` jobs of the block have finished and been handed over. */
    void awaitFinished (int count) noexcept;
    /** Device thread: hands over the finished jobs that come next in order. */
    void handOver (int count) noexcept;

    // The block's jobs: the device thread writes `job`, `context` and the floating-point mode,
    // then publishes them with a release store of `published` (block number << 16 | lanes << 8 |
    // count). A thread takes job j by a compare-and-swap of taken[j] from an earlier block's
    // number to this one's (acquire) and reports it with a sequentially consistent increment of
    // `finished`, which the device thread reads with acquire (also its futex word while it sleeps,
    // with deviceWaiting set).
    std::atomic<uint64_t> published { 0 };
    std::array<std::atomic<uint64_t>, maxJobs> taken {};
    // The block number a job finished in (release), read by the device thread (acquire) to hand
    // the jobs over in order; `handedOver` is the next one due.
    std::array<std::atomic<uint64_t>, maxJobs> finishedIn {};
    Finished done = nullptr;
    int handedOver = 0;
    std::atomic<int32_t> finished { 0 };
    std::atomic<bool> deviceWaiting { false };
    // The longest job of the block so far, in nanoseconds: how long the device thread spins for the
    // last ones before it sleeps.
    std::atomic<int64_t> longestJob { 0 };
    static constexpr int64_t minSpinNanoseconds = 20000;
    Job job = nullptr;
    void* context = nullptr;
    std::atomic<uint32_t> floatMode { 0 };
    uint64_t block = 0;

    // Sizing: the jobs' run time summed (relaxed, read by the device thread after `finished`),
    // the steady-clock time the block was published at, and the wakes' delays summed with their
    // count (relaxed; a late worker's lands in a later block's reading). The device thread keeps
    // the averages, in nanoseconds.
    static constexpr double wakeShare = 0.125;
    static constexpr double minWakeNanoseconds = 10000.0, maxWakeNanoseconds = 250000.0;
    bool sized = false;
    std::atomic<int64_t> blockWork { 0 };
    std::atomic<int64_t> publishedAt { 0 };
    std::atomic<int64_t> wakeDelaySum { 0 };
    std::atomic<int64_t> wakesSeen { 0 };
    int64_t wakeDelaySumRead = 0, wakesSeenRead = 0;
    double jobNanoseconds = 0.0;
    double wakeNanoseconds = 50000.0;
    static constexpr int probeInterval = 64;
    int blocksSinceProbe = 0;
    std::atomic<uint64_t> blocks { 0 };
    std::atomic<uint64_t> renderingThreads { 0 };

    // Scheduling class of the device thread, read on its first block, after a device start and
    // whenever the real-time helper has changed a thread; workers take it on at their next wake.
    std::atomic<int> policy { -1 };
    std::atomic<int> priority { 0 };
    bool policyRead = false;
    uint32_t policyChanges = 0;

    // Futex words, one to a worker on a line of its own: moved on by a block that wakes it and by
    // stop; the worker sleeps while its word stays put.
    struct alignas (64) WakeWord
    {
        std::atomic<uint32_t> word { 0 };
    };
    std::array<WakeWord, maxWorkers> wake {};
    std::atomic<bool> quitting { false };
    std::atomic<uint64_t> workerJobs { 0 };
    std::array<std::thread, maxWorkers> threads;
    int running = 0;
};
