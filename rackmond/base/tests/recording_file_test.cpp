// The seal of an engine that must end at once: it seals the files whose writers let go, leaves
// finished ones alone, gives up on a writer stuck with its file at the deadline, and keeps every
// lock it took, so no writer changes a sealed file again. A seal ends the process that made it,
// so it runs in a child process of the test.
#include "rackmond/base/HostRecordingFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;

void sealInAChild()
{
    std::atomic<int> freeSeals { 0 }, finishedSeals { 0 }, stuckSeals { 0 };
    HostRecordingFile free ([&] { ++freeSeals; });
    HostRecordingFile finished ([&] { ++finishedSeals; });
    HostRecordingFile stuck ([&] { ++stuckSeals; });
    {
        const std::lock_guard<std::timed_mutex> hold (finished.lock());
        finished.finished();
    }
    std::atomic<bool> holding { false };
    std::thread ([&] {
        stuck.lock().lock(); // a write that never returns
        holding.store (true);
        for (;;)
            std::this_thread::sleep_for (1s);
    }).detach();
    while (! holding.load())
        std::this_thread::sleep_for (1ms);

    const size_t sealed = HostRecordingFile::sealAll (std::chrono::steady_clock::now() + 200ms);
    bool writable = true;
    std::thread ([&] {
        writable = free.lock().try_lock();
    }).join();

    const bool ok = sealed == 1 && freeSeals == 1 && finishedSeals == 0 && stuckSeals == 0 && ! writable;
    std::fprintf (stderr, "sealed %zu: free %d, finished %d, stuck %d, writable after %d\n", sealed, freeSeals.load(),
                  finishedSeals.load(), stuckSeals.load(), writable ? 1 : 0);
    ::_exit (ok ? 0 : 1);
}

TEST (HostRecordingFile, ASealTakesTheFreeFilesForGoodAndWaitsForAStuckOneOnlyUntilItsDeadline)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (sealInAChild(), testing::ExitedWithCode (0), "sealed 1: free 1, finished 0, stuck 0, writable after 0");
}
} // namespace
