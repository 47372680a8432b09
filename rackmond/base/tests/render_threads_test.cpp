// Worker start: how many run, the lane each gets and the name it carries (a benchmark finds the
// render workers by name), and the lane walk every job is taken by once.
#include "rackmond/base/NativeRenderThreads.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

namespace
{
TEST (NativeRenderThreads, StartsAsManyAsAskedAndRoomAllowsEachOnItsLaneAndNamed)
{
    struct Case
    {
        const char* name;
        int wanted;
        int expected;
    };
    const std::vector<Case> cases {
        { "none asked", 0, 0 },
        { "a negative count starts none", -1, 0 },
        { "fewer than the room", 2, 2 },
        { "more than the room is cut to it", 7, 3 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::array<std::thread, 3> threads;
        std::array<std::string, 4> names; // by lane; lane 0 is the device thread's
        std::array<std::atomic<int>, 4> runs {};
        const int started = NativeRenderThreads::start (threads, c.wanted, "test-lane", [&] (int lane) {
            char text[16] = {};
            pthread_getname_np (pthread_self(), text, sizeof text);
            names[(size_t) lane] = text;
            runs[(size_t) lane].fetch_add (1);
        });
        EXPECT_EQ (started, c.expected);
        for (int i = 0; i < started; ++i)
            threads[(size_t) i].join();
        for (int lane = 0; lane < 4; ++lane)
        {
            const bool ran = lane >= 1 && lane <= started;
            EXPECT_EQ (runs[(size_t) lane].load(), ran ? 1 : 0) << "lane " << lane;
            EXPECT_EQ (names[(size_t) lane], ran ? "test-lane" + std::to_string (lane - 1) : "") << "lane " << lane;
        }
    }
}

TEST (NativeRenderThreads, EachLaneTakesItsOwnJobsFirstAndNoJobTwice)
{
    constexpr int lanes = 3, count = 8;
    std::array<std::atomic<uint64_t>, 64> taken {};
    // Block 1 taken by lane 1 alone: its own jobs in order, then the others from the far end.
    std::vector<int> order;
    NativeRenderThreads::takeJobs (taken, 1, 1, lanes, count, [&] (int j) { order.push_back (j); });
    EXPECT_EQ (order, (std::vector<int> { 1, 4, 7, 6, 5, 3, 2, 0 }));
    // The same block again takes nothing; the next block takes every job again.
    order.clear();
    NativeRenderThreads::takeJobs (taken, 1, 0, lanes, count, [&] (int j) { order.push_back (j); });
    EXPECT_TRUE (order.empty());
    NativeRenderThreads::takeJobs (taken, 2, 0, lanes, count, [&] (int j) { order.push_back (j); });
    EXPECT_EQ (order, (std::vector<int> { 0, 3, 6, 7, 5, 4, 2, 1 }));
    // A thread still on an older block takes nothing of a newer one.
    order.clear();
    NativeRenderThreads::takeJobs (taken, 1, 2, lanes, count, [&] (int j) { order.push_back (j); });
    EXPECT_TRUE (order.empty());
}
} // namespace
