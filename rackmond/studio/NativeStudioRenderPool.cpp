#include "rackmond/studio/NativeStudioRenderPool.h"

#include <chrono>
#include <climits>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#if defined(__SSE__)
#include <immintrin.h>
#endif

namespace
{
uint32_t currentFloatMode() noexcept
{
#if defined(__SSE__)
    return _mm_getcsr();
#else
    return 0;
#endif
}

void setFloatMode (uint32_t mode) noexcept
{
#if defined(__SSE__)
    // Flush-to-zero and denormals-are-zero change results: a worker computes as the device would.
    if (_mm_getcsr() != mode)
        _mm_setcsr (mode);
#else
    (void) mode;
#endif
}

void spinPause() noexcept
{
#if defined(__SSE__)
    _mm_pause();
#endif
}

constexpr uint64_t chunkOf (uint64_t published) noexcept { return published >> 16; }
constexpr int threadsOf (uint64_t published) noexcept { return (int) ((published >> 8) & 0xff); }
constexpr int countOf (uint64_t published) noexcept { return (int) (published & 0xff); }

// About one lane's render: a job begun on a worker is usually done by then.
constexpr auto spinTime = std::chrono::microseconds (40);
} // namespace

NativeStudioRenderPool::~NativeStudioRenderPool()
{
    stop();
}

int NativeStudioRenderPool::defaultWorkers() noexcept
{
    const int cores = (int) std::thread::hardware_concurrency();
    return cores <= 1 ? 0 : (cores - 1 > maxWorkers ? maxWorkers : cores - 1);
}

// ---- Message thread -------------------------------------------------------------------------------

void NativeStudioRenderPool::start (int workers)
{
    stop();
    quitting.store (false);
    const int wanted = workers < 0 ? 0 : (workers > maxWorkers ? maxWorkers : workers);
    for (int i = 0; i < wanted; ++i)
    {
        try
        {
            threads[(size_t) i] = std::thread ([this, i] {
                pthread_setname_np (pthread_self(), ("studio-lane" + std::to_string (i)).c_str());
                workerLoop (i + 1);
            });
        }
        catch (const std::system_error&)
        {
            break; // fewer workers: the device thread renders the rest
        }
        running = i + 1;
    }
    policyRead = false;
}

void NativeStudioRenderPool::stop()
{
    if (running == 0)
        return;
    quitting.store (true);
    wakeWorkers();
    for (int i = 0; i < running; ++i)
        threads[(size_t) i].join();
    running = 0;
}

// ---- Device thread --------------------------------------------------------------------------------

void NativeStudioRenderPool::run (int count, Job jobToRun, void* jobContext) noexcept
{
    if (count <= 0)
        return;
    if (count > maxJobs)
        count = maxJobs;
    if (running == 0 || count == 1)
    {
        for (int i = 0; i < count; ++i)
            jobToRun (jobContext, i);
        return;
    }
    if (! policyRead)
    {
        int p = SCHED_OTHER;
        sched_param param {};
        if (pthread_getschedparam (pthread_self(), &p, &param) == 0)
        {
            priority.store (param.sched_priority, std::memory_order_relaxed);
            policy.store (p, std::memory_order_relaxed);
        }
        policyRead = true;
    }

    job = jobToRun;
    context = jobContext;
    floatMode.store (currentFloatMode(), std::memory_order_relaxed);
    finished.store (0, std::memory_order_relaxed);
    ++chunk;
    published.store ((chunk << 16) | ((uint64_t) (running + 1) << 8) | (uint64_t) count, std::memory_order_release);
    wakeWorkers();
    takeJobs (0);
    awaitFinished (count);
}

void NativeStudioRenderPool::awaitFinished (int count) noexcept
{
    if (finished.load (std::memory_order_acquire) == count)
        return;
    // What is left runs on a worker already: spin about one job's length, then sleep until the
    // last one is done, so that a worker held up by the scheduler costs no core.
    using Clock = std::chrono::steady_clock;
    const auto spinUntil = Clock::now() + spinTime;
    for (int spins = 0; finished.load (std::memory_order_acquire) < count; ++spins)
    {
        spinPause();
        if (spins % 16 == 15 && Clock::now() >= spinUntil)
            break;
    }
    // The flag is set before `finished` is read again and a finishing worker reads it after its
    // increment (both sequentially consistent): either the worker sees the flag and wakes this
    // thread, or the read below sees its increment; the futex wait returns at once on a stale value.
    deviceWaiting.store (true);
    for (int seen = finished.load(); seen < count; seen = finished.load())
        syscall (SYS_futex, reinterpret_cast<int32_t*> (&finished), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    deviceWaiting.store (false, std::memory_order_relaxed);
}

bool NativeStudioRenderPool::take (int j, uint64_t current) noexcept
{
    // Only an older chunk's number is replaced: a thread that read an old chunk never takes a job
    // of a newer one.
    uint64_t seen = taken[(size_t) j].load (std::memory_order_acquire);
    while (seen < current)
        if (taken[(size_t) j].compare_exchange_weak (seen, current, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    return false;
}

void NativeStudioRenderPool::takeJobs (int lane) noexcept
{
    const uint64_t p = published.load (std::memory_order_acquire);
    const uint64_t current = chunkOf (p);
    const int lanes = threadsOf (p), count = countOf (p);
    if (lanes < 1 || lane >= lanes)
        return;
    const auto runJob = [&] (int j) {
        setFloatMode (floatMode.load (std::memory_order_relaxed));
        job (context, j);
        if (lane > 0)
            workerJobs.fetch_add (1, std::memory_order_relaxed);
        if (finished.fetch_add (1) + 1 == count && deviceWaiting.load())
            syscall (SYS_futex, reinterpret_cast<int32_t*> (&finished), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    };
    for (int j = lane; j < count; j += lanes)
        if (take (j, current))
            runJob (j);
    // Another thread's jobs from its far end, where that thread comes last.
    for (int j = count - 1; j >= 0; --j)
        if (j % lanes != lane && take (j, current))
            runJob (j);
}

void NativeStudioRenderPool::wakeWorkers() noexcept
{
    wake.fetch_add (1, std::memory_order_acq_rel);
    syscall (SYS_futex, reinterpret_cast<uint32_t*> (&wake), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// ---- Workers --------------------------------------------------------------------------------------

void NativeStudioRenderPool::workerLoop (int lane) noexcept
{
    int appliedPolicy = SCHED_OTHER, appliedPriority = 0;
    while (! quitting.load (std::memory_order_acquire))
    {
        // Read before looking for jobs: a chunk published after this read moves the word, so the
        // wait below returns at once.
        const uint32_t seen = wake.load (std::memory_order_acquire);
        const int p = policy.load (std::memory_order_relaxed), prio = priority.load (std::memory_order_relaxed);
        if (p >= 0 && (p != appliedPolicy || prio != appliedPriority))
        {
            sched_param param {};
            param.sched_priority = prio;
            pthread_setschedparam (pthread_self(), p, &param);
            appliedPolicy = p;
            appliedPriority = prio;
        }
        takeJobs (lane);
        if (quitting.load (std::memory_order_acquire))
            break;
        syscall (SYS_futex, reinterpret_cast<uint32_t*> (&wake), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
}
