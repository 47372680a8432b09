// The real-time helper: threads that hand themselves over are made SCHED_FIFO at the audio
// priority off their own path, many at once, and a thread that is real-time already is left as
// it is. Needs a system that allows SCHED_FIFO here (an rtprio limit or the privilege); what
// happens where none does is the engine's test of its device thread.
#include "rackmond/base/NativeRealtime.h"
#include "rackmond/base/NativeThreadCheck.h"
#include "test_support/Eventually.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
bool fifoAllowed()
{
    std::atomic<bool> allowed { false };
    std::thread ([&] {
        sched_param p {};
        p.sched_priority = 1;
        allowed = sched_setscheduler (0, SCHED_FIFO, &p) == 0;
    }).join();
    return allowed;
}

/** Waits up to two seconds for this thread to reach the class. */
bool becomes (int policy, int priority)
{
    return tovel_test::eventually (
        [&] {
            int p = -1, prio = -1;
            NativeRealtime::readThisThread (p, prio);
            return p == policy && prio == priority;
        },
        std::chrono::seconds (2), std::chrono::milliseconds (5));
}

TEST (NativeRealtime, ThreadsThatAskAreMadeRealtimeAndOnesThatAreAlreadyAreLeftAlone)
{
    if (! fifoAllowed())
        GTEST_SKIP() << "this machine allows no SCHED_FIFO here";
    NativeRealtime::start();
    struct Case
    {
        const char* name;
        int ownPolicy, ownPriority; // the class the thread takes before it asks
        int threads;
        int expectedPolicy, expectedPriority;
    };
    const std::vector<Case> cases {
        { "an ordinary thread becomes SCHED_FIFO at the audio priority", SCHED_OTHER, 0, 1, SCHED_FIFO,
          NativeRealtime::audioPriority },
        { "a thread that is real-time already keeps its own class", SCHED_FIFO, 30, 1, SCHED_FIFO, 30 },
        { "a round-robin one too", SCHED_RR, 5, 1, SCHED_RR, 5 },
        { "forty at once, more than the ring holds at a time, each asking until handed over", SCHED_OTHER, 0, 40,
          SCHED_FIFO, NativeRealtime::audioPriority },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const uint32_t changesBefore = NativeRealtime::changes();
        std::atomic<int> reached { 0 };
        std::vector<std::thread> threads;
        for (int i = 0; i < c.threads; ++i)
            threads.emplace_back ([&] {
                const NativeAudioThreadScope audioThread;
                sched_param own {};
                own.sched_priority = c.ownPriority;
                sched_setscheduler (0, c.ownPolicy, &own);
                while (! NativeRealtime::requestDeviceThread())
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
                if (becomes (c.expectedPolicy, c.expectedPriority))
                    reached.fetch_add (1);
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ (reached.load(), c.threads);
        if (c.ownPolicy == SCHED_OTHER)
        {
            // The helper counts a change after making it, and the thread it made real-time can
            // run first on its core: the count may come a moment after the thread saw its class.
            (void) tovel_test::eventually ([&] { return NativeRealtime::changes() - changesBefore >= (uint32_t) c.threads; },
                                           std::chrono::seconds (2), std::chrono::milliseconds (5));
            EXPECT_GE (NativeRealtime::changes() - changesBefore, (uint32_t) c.threads);
        }
        else
            EXPECT_EQ (NativeRealtime::changes(), changesBefore);
    }
}

TEST (NativeRealtime, AskingForAnOrdinaryClassAsksNothing)
{
    NativeRealtime::start();
    EXPECT_FALSE (NativeRealtime::requestClass (SCHED_OTHER, 0));
    EXPECT_FALSE (NativeRealtime::requestClass (SCHED_BATCH, 0));
}
} // namespace
