#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

/** A few worker threads that share a Studio chunk's lane renders with the device thread. Each
    chunk the device thread hands out jobs 0..n-1, renders what the workers have not taken, and
    returns once every job has finished; it then reads what the jobs wrote in the order it chooses,
    so a sum over them comes out as it would on one thread. Job j belongs first to thread
    j mod (workers + 1), the device thread being 0, so a lane's state tends to stay in one core's
    cache; a thread done with its own jobs takes the others' from the far end. A job already begun
    elsewhere is waited for by spinning briefly, then on a futex the last job's thread wakes.
    Workers sleep on a futex between chunks, compute in the device thread's floating-point mode and
    scheduling class, and never allocate or lock.

    Hand-over: the device thread stores the job and context, then publishes the chunk number with
    release order; a thread takes job j by a compare-and-swap of taken[j] from an older chunk number
    to the current one (acquire) and reports it with a sequentially consistent increment of
    `finished`, which the device thread loads with acquire order before it reads the results. */
class NativeStudioRenderPool
{
public:
    static constexpr int maxWorkers = 4;
    static constexpr int maxJobs = 64;
    /** Renders job `job` of the current chunk; called on the device thread or a worker. */
    using Job = void (*) (void* context, int job);

    NativeStudioRenderPool() = default;
    ~NativeStudioRenderPool();
    NativeStudioRenderPool (const NativeStudioRenderPool&) = delete;
    NativeStudioRenderPool& operator= (const NativeStudioRenderPool&) = delete;

    // ---- Message thread, never while `run` is under way -----------------------------------------
    /** Ends the workers there are and starts `workers` (clamped to 0..maxWorkers) new ones; fewer
        when a thread cannot be made. */
    void start (int workers);
    /** Ends the workers and waits for them. */
    void stop();
    int workerCount() const noexcept { return running; }
    /** One fewer than the machine's cores, at most maxWorkers. */
    static int defaultWorkers() noexcept;

    // ---- Device thread --------------------------------------------------------------------------
    /** Runs jobs 0..count-1 (at most maxJobs) on the workers and this thread; returns once all have
        finished, their writes visible to this thread. */
    void run (int count, Job job, void* context) noexcept;

    // ---- Any thread -----------------------------------------------------------------------------
    /** Jobs the workers (not the device thread) have run since construction. */
    uint64_t jobsOnWorkers() const noexcept { return workerJobs.load (std::memory_order_relaxed); }

private:
    void workerLoop (int lane) noexcept;
    /** Runs the current chunk's jobs of `lane` nobody has taken, then any others left. */
    void takeJobs (int lane) noexcept;
    void wakeWorkers() noexcept;
    void awaitFinished (int count) noexcept;

    // chunk number << 16 | threads << 8 | count
    std::atomic<uint64_t> published { 0 };
    std::array<std::atomic<uint64_t>, maxJobs> taken {};
    std::atomic<int32_t> finished { 0 };
    std::atomic<bool> deviceWaiting { false };
    Job job = nullptr;
    void* context = nullptr;
    std::atomic<uint32_t> floatMode { 0 };
    uint64_t chunk = 0;

    // The device thread's scheduling class, read on its first chunk and whenever the real-time
    // helper has changed a thread; workers take it on when they next wake.
    std::atomic<int> policy { -1 };
    std::atomic<int> priority { 0 };
    bool policyRead = false;
    uint32_t policyChanges = 0;

    // Futex word: moved on by every chunk and by stop; workers sleep while it stays put.
    std::atomic<uint32_t> wake { 0 };
    std::atomic<bool> quitting { false };
    std::atomic<uint64_t> workerJobs { 0 };
    std::array<std::thread, maxWorkers> threads;
    int running = 0;
};
