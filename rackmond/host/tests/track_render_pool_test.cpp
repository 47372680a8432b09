#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/host/device/TrackRenderPool.h"

#include "rackmond/base/NativeRealtime.h"
#include "test_support/Eventually.h"
#include "test_support/RealtimeThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
struct Jobs
{
    std::array<std::atomic<int>, TrackRenderPool::maxJobs> runs {};
    std::array<std::atomic<bool>, TrackRenderPool::maxJobs> doneThisBlock {};
    int slowJob = -1;
    std::chrono::microseconds slowFor { 0 };
    // Device thread only: the next job due to be handed over, and hand-overs out of order or of a
    // job that had not finished.
    int nextHandOver = 0;
    int badHandOvers = 0;
    std::thread::id deviceThread = std::this_thread::get_id();

    static void run (void* self, int job)
    {
        auto& jobs = *static_cast<Jobs*> (self);
        if (job == jobs.slowJob)
            std::this_thread::sleep_for (jobs.slowFor);
        jobs.runs[(size_t) job].fetch_add (1);
        jobs.doneThisBlock[(size_t) job].store (true);
    }

    static void handOver (void* self, int job)
    {
        auto& jobs = *static_cast<Jobs*> (self);
        const bool good = job == jobs.nextHandOver && jobs.doneThisBlock[(size_t) job].load()
                       && std::this_thread::get_id() == jobs.deviceThread;
        jobs.badHandOvers += ! good;
        jobs.nextHandOver = job + 1;
    }
};

/** Waits until the flag is set or the time has passed. */
void waitFor (const std::atomic<bool>& flag, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (! flag.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for (std::chrono::microseconds (50));
}
} // namespace

TEST (TrackRenderPool, EveryJobRunsOnceABlockAndIsHandedOverInOrder)
{
    using namespace std::chrono_literals;
    struct Case
    {
        const char* name;
        int workers, jobs;
        int slowJob;
        std::chrono::microseconds slowFor;
    };
    // Job 1 belongs to the first worker's lane: while it sleeps the device thread has nothing
    // left to take and must itself sleep until that worker wakes it.
    const std::vector<Case> cases {
        { "the device thread alone", 0, 10, -1, 0us },
        { "one job, three workers", 3, 1, -1, 0us },
        { "every slot with four workers", TrackRenderPool::maxWorkers, TrackRenderPool::maxJobs, -1, 0us },
        { "a worker's job outlasts the device thread's spin", 2, 8, 1, 3000us },
        { "a slow job and many quick ones", TrackRenderPool::maxWorkers, 40, 1, 1500us },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TrackRenderPool pool;
        pool.start (c.workers);
        ASSERT_EQ (pool.workerCount(), c.workers);
        Jobs jobs;
        jobs.slowJob = c.slowJob;
        jobs.slowFor = c.slowFor;
        constexpr int blocks = 60;
        int unfinished = 0;
        bool returnedEarly = false;
        for (int b = 0; b < blocks; ++b)
        {
            for (auto& d : jobs.doneThisBlock)
                d.store (false);
            jobs.nextHandOver = 0;
            const auto start = std::chrono::steady_clock::now();
            pool.run (c.jobs, &Jobs::run, &Jobs::handOver, &jobs);
            if (c.slowJob >= 0 && std::chrono::steady_clock::now() - start < c.slowFor)
                returnedEarly = true;
            for (int j = 0; j < c.jobs; ++j)
                unfinished += ! jobs.doneThisBlock[(size_t) j].load();
            unfinished += jobs.nextHandOver != c.jobs;
        }
        EXPECT_EQ (unfinished, 0);
        EXPECT_EQ (jobs.badHandOvers, 0);
        EXPECT_FALSE (returnedEarly);
        for (int j = 0; j < c.jobs; ++j)
            EXPECT_EQ (jobs.runs[(size_t) j].load(), blocks) << "job " << j;
    }
}

// A job that is finished but not yet counted holds its block: were the block to end once every
// job is handed over, the late count would land in the next block and end that one while a job
// of it still ran. Pairs of blocks of three jobs on two workers: in the first, worker 1 stays
// between marking job 1 finished and counting it until the next block has begun (or 50 ms have
// passed); in the second, worker 2's job takes 20 ms.
TEST (TrackRenderPool, AJobCountedLateHoldsItsBlock)
{
    using namespace std::chrono_literals;
    struct Context
    {
        Jobs jobs;
        bool first = true;
        std::atomic<bool> inWindow { false }, secondBegun { false }, leftWindow { false };
    };
    static Context context;
    TrackRenderPool::finishWindowForTests.store (+[] (int job) {
        if (job != 1 || ! context.first || context.inWindow.load())
            return;
        context.inWindow.store (true);
        waitFor (context.secondBegun, 50ms);
        context.leftWindow.store (true);
    });
    const auto run = [] (void*, int job) {
        if (context.first && job != 1)
            waitFor (context.inWindow, 1000ms); // job 1 is worker 1's, taken by nobody else
        if (! context.first && job == 0)
        {
            context.secondBegun.store (true);
            waitFor (context.leftWindow, 1000ms);
            std::this_thread::sleep_for (2ms); // the late count lands
        }
        if (! context.first && job == 2)
            std::this_thread::sleep_for (20ms);
        Jobs::run (&context.jobs, job);
    };
    const auto handOver = [] (void*, int job) { Jobs::handOver (&context.jobs, job); };
    TrackRenderPool pool;
    pool.start (2);
    int unfinished = 0;
    for (int pair = 0; pair < 5; ++pair)
        for (const bool first : { true, false })
        {
            context.first = first;
            if (first)
                for (auto* flag : { &context.inWindow, &context.secondBegun, &context.leftWindow })
                    flag->store (false);
            for (auto& d : context.jobs.doneThisBlock)
                d.store (false);
            context.jobs.nextHandOver = 0;
            pool.run (3, run, handOver, nullptr);
            for (int j = 0; j < 3; ++j)
                unfinished += ! context.jobs.doneThisBlock[(size_t) j].load();
            unfinished += context.jobs.nextHandOver != 3;
        }
    pool.stop();
    TrackRenderPool::finishWindowForTests.store (nullptr);
    EXPECT_EQ (unfinished, 0);
    EXPECT_EQ (context.jobs.badHandOvers, 0);
}

TEST (TrackRenderPool, SizedToTheWorkWakesOnlyTheWorkersABlockPaysFor)
{
    using namespace std::chrono_literals;
    struct Case
    {
        const char* name;
        int jobs;
        std::chrono::microseconds each;
        // Threads that rendered a block, on average once the pool has measured the jobs.
        double fewestThreads, mostThreads;
    };
    // A wake is taken to cost 10 to 250 us: 64 jobs that take next to nothing never pay for one
    // (one block in 64 wakes a worker to measure the wakes again), 16 of 300 us pay for at least
    // two whatever a wake costs.
    const std::vector<Case> cases {
        { "quick jobs stay on the device thread", 64, 0us, 1.0, 1.05 },
        { "long jobs wake workers", 16, 300us, 3.0, 5.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TrackRenderPool pool;
        pool.start (TrackRenderPool::maxWorkers, true);
        Jobs jobs;
        struct Context
        {
            Jobs* jobs;
            std::chrono::microseconds each;
        } context { &jobs, c.each };
        const auto run = [] (void* self, int job) {
            auto& ctx = *static_cast<Context*> (self);
            if (ctx.each.count() > 0)
                std::this_thread::sleep_for (ctx.each);
            Jobs::run (ctx.jobs, job);
        };
        const auto handOver = [] (void* self, int job) { Jobs::handOver (static_cast<Context*> (self)->jobs, job); };
        const auto runBlocks = [&] (int blocks) {
            for (int b = 0; b < blocks; ++b)
            {
                for (auto& d : jobs.doneThisBlock)
                    d.store (false);
                jobs.nextHandOver = 0;
                pool.run (c.jobs, run, handOver, &context);
            }
        };
        runBlocks (40); // the pool learns what a job and a wake cost
        const uint64_t blocksBefore = pool.blocksRun(), threadsBefore = pool.threadsThatRendered();
        constexpr int measured = 40;
        runBlocks (measured);
        ASSERT_EQ (pool.blocksRun() - blocksBefore, (uint64_t) measured);
        const double threads = (double) (pool.threadsThatRendered() - threadsBefore) / measured;
        EXPECT_GE (threads, c.fewestThreads);
        EXPECT_LE (threads, c.mostThreads);
        EXPECT_EQ (jobs.badHandOvers, 0);
        for (int j = 0; j < c.jobs; ++j)
            EXPECT_EQ (jobs.runs[(size_t) j].load(), 80) << "job " << j;
    }
}

// The workers run as the device thread does: a device thread the real-time helper made SCHED_FIFO
// a moment ago has its workers follow at its next block, also the ones no block needs woken (a
// worker woken for its first block at the old class would begin late), and a device thread that
// is ordinary again takes them back with it.
TEST (TrackRenderPool, TheWorkersTakeTheClassTheDeviceThreadWasGiven)
{
    using namespace std::chrono_literals;
    if (sched_param p { 1 }; pthread_setschedparam (pthread_self(), SCHED_FIFO, &p) != 0)
        GTEST_SKIP() << "this machine allows no SCHED_FIFO here";
    sched_param ordinary {};
    pthread_setschedparam (pthread_self(), SCHED_OTHER, &ordinary);
    NativeRealtime::start();
    // Sized to the work, with jobs that pay for no wake: the workers are woken for the class alone.
    TrackRenderPool pool;
    pool.start (TrackRenderPool::maxWorkers, true);
    Jobs jobs;
    const auto workersAre = [] (const std::string& expected) {
        const auto workers = tovel_test::threads_named (tovel_test::thread_classes(), "rackmond-rend");
        return workers.size() == (size_t) TrackRenderPool::maxWorkers
               && std::all_of (workers.begin(), workers.end(), [&] (const auto& w) { return tovel_test::class_text (w) == expected; });
    };
    std::thread device ([&] {
        const NativeAudioThreadScope audioThread;
        const auto blocksUntil = [&] (const std::string& expected) {
            return tovel_test::eventually (
                [&] {
                    jobs.nextHandOver = 0;
                    pool.run (8, Jobs::run, Jobs::handOver, &jobs);
                    return workersAre (expected);
                },
                5s, 1ms);
        };
        jobs.deviceThread = std::this_thread::get_id();
        EXPECT_TRUE (blocksUntil ("SCHED_OTHER"));
        EXPECT_TRUE (NativeRealtime::requestDeviceThread());
        EXPECT_TRUE (blocksUntil ("SCHED_FIFO " + std::to_string (NativeRealtime::audioPriority)));
        sched_param back {};
        pthread_setschedparam (pthread_self(), SCHED_OTHER, &back);
        pool.deviceThreadChanged(); // as a device start does
        EXPECT_TRUE (blocksUntil ("SCHED_OTHER"));
    });
    device.join();
    EXPECT_EQ (jobs.badHandOvers, 0);
}
