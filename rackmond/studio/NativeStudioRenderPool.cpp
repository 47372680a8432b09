#include "rackmond/studio/NativeStudioRenderPool.h"

#include "rackmond/base/NativeRealtime.h"
#include "rackmond/base/NativeRenderThreads.h"
#include "rackmond/base/NativeThreadCheck.h"

#include <chrono>
#include <climits>
#include <sched.h>

namespace
{
// About one lane's render: a job begun on a worker is usually done by then.
constexpr auto spinTime = std::chrono::microseconds (40);
} // namespace

NativeStudioRenderPool::~NativeStudioRenderPool()
{
    stop();
}

int NativeStudioRenderPool::defaultWorkers() noexcept
{
    return NativeRenderThreads::defaultWorkers (maxWorkers);
}

// ---- Message thread -------------------------------------------------------------------------------

void NativeStudioRenderPool::start (int workers)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    stop();
    quitting.store (false);
    NativeRealtime::start(); // a worker that may not take the device thread's class asks it
    running = NativeRenderThreads::start (threads, workers, "studio-lane", [this] (int lane) { workerLoop (lane); });
    policyRead = false;
}

void NativeStudioRenderPool::stop()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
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
    // Read again once the helper has made a thread real-time: the device thread may be it.
    if (const uint32_t changes = NativeRealtime::changes(); ! policyRead || changes != policyChanges)
    {
        NativeRenderThreads::readSchedulingClass (policy, priority);
        policyRead = true;
        policyChanges = changes;
    }

    job = jobToRun;
    context = jobContext;
    floatMode.store (NativeRenderThreads::currentFloatMode(), std::memory_order_relaxed);
    finished.store (0, std::memory_order_relaxed);
    ++chunk;
    published.store (NativeRenderThreads::published (chunk, running + 1, count), std::memory_order_release);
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
        NativeRenderThreads::spinPause();
        if (spins % 16 == 15 && Clock::now() >= spinUntil)
            break;
    }
    NativeRenderThreads::sleepUntilFinished (finished, deviceWaiting, count);
}

void NativeStudioRenderPool::takeJobs (int lane) noexcept
{
    const uint64_t p = published.load (std::memory_order_acquire);
    const uint64_t current = NativeRenderThreads::blockOf (p);
    const int lanes = NativeRenderThreads::lanesOf (p), count = NativeRenderThreads::countOf (p);
    if (lanes < 1 || lane >= lanes)
        return;
    const auto runJob = [&] (int j) {
        NativeRenderThreads::setFloatMode (floatMode.load (std::memory_order_relaxed));
        job (context, j);
        if (lane > 0)
            workerJobs.fetch_add (1, std::memory_order_relaxed);
        NativeRenderThreads::countFinished (finished, deviceWaiting, count);
    };
    NativeRenderThreads::takeJobs (taken, current, lane, lanes, count, runJob);
}

void NativeStudioRenderPool::wakeWorkers() noexcept
{
    wake.fetch_add (1, std::memory_order_acq_rel);
    NativeRenderThreads::wake (wake, INT_MAX);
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
        NativeRenderThreads::followSchedulingClass (policy, priority, appliedPolicy, appliedPriority);
        takeJobs (lane);
        if (quitting.load (std::memory_order_acquire))
            break;
        NativeRenderThreads::sleepWhile (wake, seen);
    }
}
