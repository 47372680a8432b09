#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace tovel_test
{
/** Keeps every core busy (one spinning thread a core, at the priority of the test), as other
    programs on a loaded machine do, until it goes out of scope. */
class BusyCores
{
public:
    explicit BusyCores (unsigned threads = std::thread::hardware_concurrency())
    {
        for (unsigned i = 0; i < (threads == 0 ? 1u : threads); ++i)
            spinners.emplace_back ([this] {
                volatile unsigned long long sum = 0;
                while (! done.load (std::memory_order_relaxed))
                    for (int k = 0; k < 10000; ++k)
                        sum = sum + (unsigned long long) k;
            });
    }
    ~BusyCores()
    {
        done.store (true);
        for (auto& t : spinners)
            t.join();
    }
    BusyCores (const BusyCores&) = delete;
    BusyCores& operator= (const BusyCores&) = delete;

private:
    std::atomic<bool> done { false };
    std::vector<std::thread> spinners;
};
} // namespace tovel_test
