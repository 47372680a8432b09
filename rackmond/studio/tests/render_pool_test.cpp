// The Studio's lane pool: each chunk runs every job exactly once, whatever the number of workers,
// and an engine whose lanes render on it gives, sample for sample, what one thread gives (racks
// keyed from other lanes, gliding faders, both sends, the limiter). Also run under
// ThreadSanitizer.
#include "test_support/NativeRackFixtures.h"
#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/studio/NativeStudioDriverSession.h"
#include "rackmond/studio/NativeStudioRenderPool.h"

#include "rackmond/base/NativeRealtime.h"
#include "test_support/Eventually.h"
#include "test_support/RealtimeThread.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <thread>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>
#if defined(__SSE__)
#include <immintrin.h>
#endif

namespace
{
using namespace rack_fixtures;
// The pool is driven in two ways here. Three tests hand it a counting job and look at the tallies
// or the worker threads between runs, relying on run to return only when the whole chunk is done.
// The last builds two engines from the same settings, one without workers and one with the
// maximum, feeds both the same blocks and compares their output bit for bit. Counters of work done
// on the workers show that the pooled path was really taken.
constexpr double rate = 48000.0;

// One object is the context of all jobs in a chunk. Each job writes just its own elements of the
// two vectors, and the calling side changes the other fields only between runs, so nothing needs a
// lock. Both vectors must be sized to the job count first, since countJob indexes them unchecked.
struct Counted
{
    std::vector<int> runs;
    std::vector<int> chunkSeen;
    int chunk = 0;
    std::chrono::microseconds work { 0 };
};

void countJob (void* context, int job)
{
    auto& c = *static_cast<Counted*> (context);
    // Plain writes: a job run twice at once is a race the sanitizer reports, once too often a count.
    c.runs[(size_t) job] += 1;
    c.chunkSeen[(size_t) job] = c.chunk;
    // Spinning keeps the thread busy, which leaves jobs for the others to take. With work at 0 the
    // loop ends at once.
    const auto until = std::chrono::steady_clock::now() + c.work;
    while (std::chrono::steady_clock::now() < until) {}
}

TEST (StudioRenderPool, EachChunkRunsEveryJobOnce)
{
    struct Case
    {
        const char* what;
        int workers, jobs;
        int chunks;
        std::chrono::microseconds work;
    };
    const std::vector<Case> cases = {
        { "no workers: all on the calling thread", 0, 64, 50, std::chrono::microseconds (0) },
        { "one job is never handed out", 4, 1, 50, std::chrono::microseconds (0) },
        { "fewer jobs than threads", 4, 3, 400, std::chrono::microseconds (0) },
        { "jobs that do not divide among the threads", 3, 37, 200, std::chrono::microseconds (0) },
        { "64 lanes of work", 4, 64, 100, std::chrono::microseconds (20) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        NativeStudioRenderPool pool;
        pool.start (c.workers);
        EXPECT_EQ (pool.workerCount(), c.workers);
        Counted counted;
        counted.runs.assign ((size_t) c.jobs, 0);
        counted.chunkSeen.assign ((size_t) c.jobs, -1);
        counted.work = c.work;
        for (int chunk = 0; chunk < c.chunks; ++chunk)
        {
            counted.chunk = chunk;
            pool.run (c.jobs, &countJob, &counted);
            // Every job's writes are visible once run returns.
            for (int j = 0; j < c.jobs; ++j)
            {
                // Checked after each chunk, not once at the end: a job skipped in one chunk and
                // doubled in the next would leave a correct total. After chunk 0 the count is 1,
                // after chunk 1 it is 2.
                ASSERT_EQ (counted.runs[(size_t) j], chunk + 1) << "job " << j;
                ASSERT_EQ (counted.chunkSeen[(size_t) j], chunk) << "job " << j;
            }
        }
        // Asked only of the case with real work. 64 jobs of 20 µs are 1.28 ms for one thread, time
        // enough for a worker to wake, whereas the calling thread may finish empty jobs before
        // that.
        if (c.work.count() > 0 && c.workers > 0)
        {
            EXPECT_GT (pool.jobsOnWorkers(), 0u) << "the workers took part";
        }
        if (c.workers == 0 || c.jobs == 1)
        {
            EXPECT_EQ (pool.jobsOnWorkers(), 0u);
        }
    }
}

// A device thread the real-time helper made SCHED_FIFO has the lane workers follow it.
TEST (StudioRenderPool, TheWorkersTakeTheClassTheDeviceThreadWasGiven)
{
    using namespace std::chrono_literals;
    if (sched_param p { 1 }; pthread_setschedparam (pthread_self(), SCHED_FIFO, &p) != 0)
        GTEST_SKIP() << "this machine allows no SCHED_FIFO here";
    sched_param ordinary {};
    // The trial must be undone before anything starts a thread: on Linux new threads inherit their
    // creator's class by default, and the workers would be SCHED_FIFO without any request.
    pthread_setschedparam (pthread_self(), SCHED_OTHER, &ordinary);
    NativeRealtime::start();
    NativeStudioRenderPool pool;
    pool.start (NativeStudioRenderPool::maxWorkers);
    Counted counted;
    counted.runs.assign (8, 0);
    counted.chunkSeen.assign (8, -1);
    // The size is compared as well because all_of holds for an empty list, so workers not yet
    // started or named would otherwise pass.
    const auto workersAre = [] (const std::string& expected) {
        const auto workers = tovel_test::threads_named (tovel_test::thread_classes(), "studio-lane");
        return workers.size() == (size_t) NativeStudioRenderPool::maxWorkers
               && std::all_of (workers.begin(), workers.end(), [&] (const auto& w) { return tovel_test::class_text (w) == expected; });
    };
    std::thread device ([&] {
        const NativeAudioThreadScope audioThread;
        // Runs a chunk before each look at the thread classes, so workers that take on a new class
        // only when handed work get the occasion to do so.
        const auto chunksUntil = [&] (const std::string& expected) {
            return tovel_test::eventually (
                [&] {
                    ++counted.chunk;
                    pool.run (8, &countJob, &counted);
                    return workersAre (expected);
                },
                5s, 1ms);
        };
        EXPECT_TRUE (chunksUntil ("SCHED_OTHER"));
        EXPECT_TRUE (NativeRealtime::requestDeviceThread());
        EXPECT_TRUE (chunksUntil ("SCHED_FIFO " + std::to_string (NativeRealtime::audioPriority)));
    });
    device.join();
}

TEST (StudioRenderPool, RestartsAndStopsBetweenChunks)
{
    NativeStudioRenderPool pool;
    Counted counted;
    counted.runs.assign (16, 0);
    counted.chunkSeen.assign (16, -1);
    int expected = 0;
    for (const int workers : { 2, 4, 0, 1, 9, -1 })
    {
        pool.start (workers);
        EXPECT_EQ (pool.workerCount(), std::clamp (workers, 0, NativeStudioRenderPool::maxWorkers));
        for (int i = 0; i < 20; ++i)
            pool.run (16, &countJob, &counted);
        expected += 20;
    }
    pool.stop();
    EXPECT_EQ (pool.workerCount(), 0);
    // A stopped pool still does the work, on the calling thread. Six worker counts at 20 runs each
    // make 120, and this run brings every job to 121.
    pool.run (16, &countJob, &counted);
    for (const int runs : counted.runs)
        EXPECT_EQ (runs, expected + 1);
}

constexpr int deskLanes = 32;

/** An engine of 32 lanes playing live inputs through EQ and compressor racks (every fourth compressor
    keyed from the next lane), faders and sends gliding, both send effects and the limiter. */
struct Desk
{
    // The settings depend on nothing but the lane index and are in place before activate, so two
    // desks differ in their worker count alone and any difference in their output comes from that.
    explicit Desk (int workers)
    {
        std::vector<uint64_t> ids (deskLanes);
        for (size_t l = 0; l < ids.size(); ++l)
            ids[l] = l + 1;
        EXPECT_TRUE (driver.configure (rate, 1, ids, 0, createNativeSendProcessors));
        auto& engine = driver.owned->engine;
        auto& mixer = engine.mixer();
        mixer.setRenderWorkers (workers);
        NativeStudioEngine::Routes routes;
        routes.revision = 1;
        for (int l = 0; l < deskLanes; ++l)
            routes.lanes[(size_t) l] = { .left = l % 8, .right = (l + 3) % 8, .monitor = 2,
                                         .gain = 0.4f + 0.01f * (float) l, .pan = (float) (l % 5 - 2) / 2.0f };
        EXPECT_TRUE (engine.publishRoutes (routes));
        for (int l = 0; l < deskLanes; ++l)
        {
            auto comp = compressorDevice (200 + (uint64_t) l, l % 3 == 0 ? 1.5 : 0.0);
            comp.compressor.thresholdDb = -20;
            comp.compressor.ratio = 4;
            if (l % 4 == 0)
            {
                comp.compressor.externalSidechain = true;
                // Lane ids start at 1, so index 0, which is lane 1, is keyed from lane 2. The key
                // ties together lanes that may be rendered on different threads.
                comp.sidechainSource = (uint64_t) (l + 1) % deskLanes + 1;
            }
            EXPECT_TRUE (mixer.setTrackChain ((uint64_t) l + 1, rack (1, { eqDevice (100 + (uint64_t) l, 4.0), comp })));
        }
        EXPECT_TRUE (mixer.publishMix (mix (1)));
        NativeSendSettings sends;
        sends.revision = 1;
        sends.delayFeedback = 0.6f;
        EXPECT_TRUE (mixer.publishSends (sends));
        EXPECT_TRUE (driver.activate());
    }

    // Even and odd revisions swap the gain (0.2 or 0.3) and send B (0.3 or 0.1), so each
    // consecutive mix gives the faders somewhere to glide. Revision 3 also mutes lane index 5, and
    // revision 4 opens it again.
    static NativeMixerGraph::Mix mix (uint64_t revision)
    {
        NativeMixerGraph::Mix m;
        m.revision = revision;
        for (int l = 0; l < deskLanes; ++l)
            m.strips[(size_t) l] = { .gain = revision % 2 == 0 ? 0.2f : 0.3f, .pan = (float) (l % 7 - 3) / 3.0f,
                                     .sendA = 0.1f * (float) (l % 4), .sendB = revision % 2 == 0 ? 0.3f : 0.1f,
                                     .mute = revision == 3 && l == 5, .solo = false };
        return m;
    }

    int32_t block (const std::vector<const float*>& inputs, int frames)
    {
        float* outs[2] = { left.data(), right.data() };
        const int32_t result = driver.process (inputs.data(), (int) inputs.size(), 0xff, outs, 2, frames, rate, 1,
                                               frame, nullptr);
        frame += (uint64_t) frames;
        return result;
    }

    NativeStudioDriver driver;
    std::vector<float> left = std::vector<float> (2500), right = std::vector<float> (2500);
    uint64_t frame = 0;
};

TEST (StudioRenderPool, LanesRenderedOnTheWorkersMixAsOnOneThread)
{
#if defined(__SSE__)
    // Flush-to-zero and denormals-are-zero, as a device thread runs.
    const unsigned savedMode = _mm_getcsr();
    _mm_setcsr (savedMode | 0x8040);
#endif
    Desk alone (0), pooled (NativeStudioRenderPool::maxWorkers);
    ASSERT_EQ (alone.driver.owned->engine.mixer().renderWorkers(), 0);
    ASSERT_EQ (pooled.driver.owned->engine.mixer().renderWorkers(), NativeStudioRenderPool::maxWorkers);

    std::mt19937 random (7);
    std::uniform_real_distribution<float> uniform (-0.5f, 0.5f);
    std::vector<std::vector<float>> channels (8, std::vector<float> (2500));
    // Chunks of every kind of size; a block above 2048 frames is split into chunks.
    const std::vector<int> sizes = { 256, 1, 127, 512, 2048, 2500, 64, 333 };
    double energy = 0;
    // Last, silence: the racks', delay's and reverb's tails.
    for (int b = 0; b < 100; ++b)
    {
        const int frames = sizes[(size_t) b % sizes.size()];
        // Blocks 70 to 99 are 18816 frames of zero input, about 0.39 s, in which only what the
        // racks and sends still hold can sound.
        const bool silent = b >= 70;
        for (auto& channel : channels)
            for (int i = 0; i < frames; ++i)
                channel[(size_t) i] = silent ? 0.0f : uniform (random);
        std::vector<const float*> inputs;
        for (const auto& channel : channels)
            inputs.push_back (channel.data());
        // New mixes and sends now and then, so faders and send levels glide across chunks.
        if (b % 20 == 10)
            for (auto* desk : { &alone, &pooled })
            {
                auto& mixer = desk->driver.owned->engine.mixer();
                // Blocks 10, 30, 50, 70 and 90 publish revisions 2 to 6, following the 1 from the
                // constructor; a mix whose revision is not new is refused.
                ASSERT_TRUE (mixer.publishMix (Desk::mix ((uint64_t) b / 20 + 2)));
                NativeSendSettings sends;
                sends.revision = (uint64_t) b / 20 + 2;
                sends.delayTime = b % 2 == 0 ? 0.2f : 0.31f;
                ASSERT_TRUE (mixer.publishSends (sends));
            }
        ASSERT_EQ (alone.block (inputs, frames), 1);
        ASSERT_EQ (pooled.block (inputs, frames), 1);
        // Float addition depends on its order, so equal bits require a sum that doesn't change
        // with which worker finishes first. memcmp is also stricter than == on zeros: it tells -0
        // from 0.
        ASSERT_EQ (std::memcmp (alone.left.data(), pooled.left.data(), (size_t) frames * sizeof (float)), 0)
            << "block " << b;
        ASSERT_EQ (std::memcmp (alone.right.data(), pooled.right.data(), (size_t) frames * sizeof (float)), 0)
            << "block " << b;
        for (int i = 0; i < frames; ++i)
            energy += (double) alone.left[(size_t) i] * alone.left[(size_t) i];
    }
#if defined(__SSE__)
    // The SSE control register belongs to the thread, so without this the tests that follow on it
    // would keep flushing denormals.
    _mm_setcsr (savedMode);
#endif
    EXPECT_GT (energy, 1.0) << "the desk was heard";
    EXPECT_GT (pooled.driver.owned->engine.mixer().lanesRenderedOnWorkers(), 0u);
    EXPECT_EQ (alone.driver.owned->engine.mixer().lanesRenderedOnWorkers(), 0u);
    // The lanes' own meters saw the same.
    auto& a = alone.driver.owned->engine.mixer();
    auto& p = pooled.driver.owned->engine.mixer();
    for (size_t l = 0; l < (size_t) deskLanes; ++l)
    {
        // Both desks have advanced by the same blocks, so the two frame positions are equal and
        // the meters are read at the same point.
        const auto ma = a.track (l).meter.read (1, alone.frame, ~0ULL), mp = p.track (l).meter.read (1, pooled.frame, ~0ULL);
        ASSERT_EQ (ma.pkL, mp.pkL) << "lane " << l;
        ASSERT_EQ (ma.rmsR, mp.rmsR) << "lane " << l;
    }
}
} // namespace
