#pragma once

#include <chrono>
#include <thread>

namespace tovel_test
{
/** Waits for a condition another thread brings about: looks at it every `every` until it holds
    (true) or the time-out has passed (false). */
template <typename Condition>
bool eventually (Condition condition, std::chrono::milliseconds timeout, std::chrono::milliseconds every)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (every);
    }
    return true;
}
} // namespace tovel_test
