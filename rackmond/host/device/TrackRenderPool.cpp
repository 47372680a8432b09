#include "rackmond/host/device/TrackRenderPool.h"

#include "rackmond/base/NativeRealtime.h"
#include "rackmond/base/NativeRenderThreads.h"

#include <algorithm>
#include <chrono>
#include <sched.h>

namespace
{
int64_t nowNanoseconds() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

TrackRenderPool::~TrackRenderPool()
{
    stop();
}

// ---- Owner ----------------------------------------------------------------------------------------

void TrackRenderPool::start (int workers, bool sizedToWork)
{
    stop();
    sized = sizedToWork;
    jobNanoseconds = 0.0; // the first block runs on the device thread and measures the jobs
    quitting.store (false);
    NativeRealtime::start(); // a worker that may not take the device thread's class asks it
    running = NativeRenderThreads::start (threads, workers, "rackmond-rend", [this] (int lane) { workerLoop (lane); });
    policyRead = false;
}

void TrackRenderPool::stop()
{
    if (running == 0)
        return;
    quitting.store (true);
    wakeWorkers (running);
    for (int i = 0; i < running; ++i)
        threads[(size_t) i].join();
    running = 0;
}

// ---- Device thread --------------------------------------------------------------------------------

void TrackRenderPool::run (int count, Job jobToRun, Finished jobDone, void* jobContext) noexcept
{
    if (count <= 0)
        return;
    if (count > maxJobs)
        count = maxJobs;
    if (running > 0)
        followDeviceClass();
    const int workers = workersFor (count);
    if (workers == 0)
    {
        const int64_t start = running > 0 ? nowNanoseconds() : 0;
        for (int i = 0; i < count; ++i)
        {
            jobToRun (jobContext, i);
            jobDone (jobContext, i);
        }
        if (running > 0)
            learn (count, nowNanoseconds() - start);
        renderingThreads.fetch_add (1, std::memory_order_relaxed);
        blocks.fetch_add (1, std::memory_order_relaxed);
        return;
    }
    job = jobToRun;
    done = jobDone;
    handedOver = 0;
    context = jobContext;
    floatMode.store (NativeRenderThreads::currentFloatMode(), std::memory_order_relaxed);
    finished.store (0, std::memory_order_relaxed);
    longestJob.store (0, std::memory_order_relaxed);
    blockWork.store (0, std::memory_order_relaxed);
    publishedAt.store (nowNanoseconds(), std::memory_order_relaxed);
    ++block;
    published.store (NativeRenderThreads::published (block, workers + 1, count), std::memory_order_release);
    wakeWorkers (workers);
    takeJobs (0);
    awaitFinished (count);
    learn (count, blockWork.load (std::memory_order_relaxed));
    blocks.fetch_add (1, std::memory_order_relaxed);
}

void TrackRenderPool::followDeviceClass() noexcept
{
    // Read again after a device start and once the helper has made a thread real-time: the device
    // thread may be it. A new class wakes every worker to take it now, not at its next block, whose
    // wake would still come at the old class's pace.
    const uint32_t changes = NativeRealtime::changes();
    if (policyRead && changes == policyChanges)
        return;
    const int oldPolicy = policy.load (std::memory_order_relaxed), oldPriority = priority.load (std::memory_order_relaxed);
    NativeRenderThreads::readSchedulingClass (policy, priority);
    policyRead = true;
    policyChanges = changes;
    if (policy.load (std::memory_order_relaxed) != oldPolicy || priority.load (std::memory_order_relaxed) != oldPriority)
        wakeWorkers (running);
}

int TrackRenderPool::workersFor (int count) noexcept
{
    const int most = std::min (running, count - 1);
    if (! sized || most <= 0)
        return std::max (0, most);
    const int affordable = std::clamp ((int) (wakeShare * jobNanoseconds * count / wakeNanoseconds), 0, most);
    // Now and then one worker more than the measured wake cost allows, so that the cost is
    // measured again: wakes that were slow on a busy machine are not taken for slow for good.
    if (affordable < most && ++blocksSinceProbe >= probeInterval)
    {
        blocksSinceProbe = 0;
        return affordable + 1;
    }
    return affordable;
}

void TrackRenderPool::learn (int count, int64_t work) noexcept
{
    // Averages over the last few blocks, each block's figure held within half and twice the
    // average: a block or a wake held up by the scheduler moves them little.
    const auto follow = [] (double average, double figure) {
        if (average > 0.0)
            figure = std::clamp (figure, 0.5 * average, 2.0 * average);
        return average + (figure - average) * 0.125;
    };
    const double perJob = (double) work / count;
    jobNanoseconds = jobNanoseconds > 0.0 ? follow (jobNanoseconds, perJob) : perJob;
    const int64_t delays = wakeDelaySum.load (std::memory_order_relaxed), wakes = wakesSeen.load (std::memory_order_relaxed);
    if (wakes > wakesSeenRead)
    {
        const double delay = (double) (delays - wakeDelaySumRead) / (double) (wakes - wakesSeenRead);
        wakeNanoseconds = std::clamp (follow (wakeNanoseconds, delay), minWakeNanoseconds, maxWakeNanoseconds);
        wakeDelaySumRead = delays;
        wakesSeenRead = wakes;
    }
}

void TrackRenderPool::handOver (int count) noexcept
{
    while (handedOver < count && finishedIn[(size_t) handedOver].load (std::memory_order_acquire) == block)
        done (context, handedOver++);
}

void TrackRenderPool::awaitFinished (int count) noexcept
{
    // Every job handed over is not yet every job done with: a worker counts its job in `finished`
    // just after marking it finished, and an increment that landed after the next block cleared
    // the count would end that block early. So the block ends on the count alone.
    handOver (count);
    if (finished.load (std::memory_order_acquire) == count)
    {
        handOver (count);
        return;
    }
    // What is left runs on a worker already: spin for about as long as a job takes, handing over
    // what finishes, then sleep until the last one is done, so that a worker held up by the
    // scheduler costs no core.
    using Clock = std::chrono::steady_clock;
    const int64_t spinNanoseconds = std::max<int64_t> (minSpinNanoseconds, longestJob.load (std::memory_order_relaxed));
    const auto spinUntil = Clock::now() + std::chrono::nanoseconds (spinNanoseconds);
    for (int spins = 0; finished.load (std::memory_order_acquire) < count; ++spins)
    {
        handOver (count);
        NativeRenderThreads::spinPause();
        if (spins % 16 == 15 && Clock::now() >= spinUntil)
            break;
    }
    NativeRenderThreads::sleepUntilFinished (finished, deviceWaiting, count);
    handOver (count);
}

uint64_t TrackRenderPool::takeJobs (int lane) noexcept
{
    const uint64_t p = published.load (std::memory_order_acquire);
    const uint64_t current = NativeRenderThreads::blockOf (p);
    const int lanes = NativeRenderThreads::lanesOf (p), count = NativeRenderThreads::countOf (p);
    if (lanes < 1 || lane >= lanes)
        return current;
    int64_t now = nowNanoseconds();
    if (lane > 0)
    {
        // This block's wake reached this worker after `now - publishedAt`: what a wake costs.
        wakeDelaySum.fetch_add (std::max<int64_t> (0, now - publishedAt.load (std::memory_order_relaxed)), std::memory_order_relaxed);
        wakesSeen.fetch_add (1, std::memory_order_relaxed);
    }
    bool rendered = false;
    const auto runJob = [&] (int j) {
        if (! rendered)
        {
            rendered = true;
            renderingThreads.fetch_add (1, std::memory_order_relaxed);
        }
        NativeRenderThreads::setFloatMode (floatMode.load (std::memory_order_relaxed));
        const int64_t start = now;
        job (context, j);
        now = nowNanoseconds();
        const int64_t took = now - start;
        blockWork.fetch_add (took, std::memory_order_relaxed);
        if (took > longestJob.load (std::memory_order_relaxed))
            longestJob.store (took, std::memory_order_relaxed);
        if (lane > 0)
            workerJobs.fetch_add (1, std::memory_order_relaxed);
        finishedIn[(size_t) j].store (current, std::memory_order_release);
        if (lane > 0)
            if (const auto window = finishWindowForTests.load (std::memory_order_relaxed))
                window (j);
        NativeRenderThreads::countFinished (finished, deviceWaiting, count);
        if (lane == 0)
        {
            handOver (count);
            now = nowNanoseconds();
        }
    };
    NativeRenderThreads::takeJobs (taken, current, lane, lanes, count, runJob);
    return current;
}

void TrackRenderPool::wakeWorkers (int count) noexcept
{
    for (int i = 0; i < count; ++i)
    {
        auto& word = wake[(size_t) i].word;
        word.fetch_add (1, std::memory_order_acq_rel);
        NativeRenderThreads::wake (word, 1);
    }
}

// ---- Workers --------------------------------------------------------------------------------------

void TrackRenderPool::workerLoop (int lane) noexcept
{
    int appliedPolicy = SCHED_OTHER, appliedPriority = 0;
    auto& wakeWord = wake[(size_t) lane - 1].word;
    uint64_t lastBlock = 0;
    while (! quitting.load (std::memory_order_acquire))
    {
        // Read before looking for jobs: a block published after this read moves the word, so the
        // wait below returns at once.
        const uint32_t seen = wakeWord.load (std::memory_order_acquire);
        NativeRenderThreads::followSchedulingClass (policy, priority, appliedPolicy, appliedPriority);
        // A wake to take a new class brings no block: one already looked at is not a late wake.
        if (NativeRenderThreads::blockOf (published.load (std::memory_order_acquire)) != lastBlock)
            lastBlock = takeJobs (lane);
        // A stop that moved the word before `seen` was read also set quitting first: seen here, or
        // the wait below would sleep past the stop's only wake.
        if (quitting.load (std::memory_order_acquire))
            break;
        NativeRenderThreads::sleepWhile (wakeWord, seen);
    }
}
