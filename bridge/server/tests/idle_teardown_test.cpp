#include "bridge/server/idle_teardown.h"

#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace
{
using namespace bridge::server;

TEST (IdleTeardown, IdleMillisecondsFromTheEnvironment)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> value;
        std::uint64_t ms;
    };
    constexpr std::uint64_t fallback = 2500;
    const std::vector<Case> cases = {
        { "unset", std::nullopt, fallback },
        { "empty", "", fallback },
        { "zero is valid", "0", 0 },
        { "digits", "500", 500 },
        { "a leading plus", "+500", 500 },
        { "leading zeros", "0042", 42 },
        { "a leading blank", " 500", fallback },
        { "a trailing blank", "500 ", fallback },
        { "a minus", "-1", fallback },
        { "exponent form", "5e2", fallback },
        { "a plus alone", "+", fallback },
        { "two pluses", "++5", fallback },
        { "hexadecimal", "0x10", fallback },
        { "a fraction", "1.5", fallback },
        { "not text", "\xff", fallback },
        { "the largest 64-bit value", "18446744073709551615", 18446744073709551615ull },
        { "2^64 overflows", "18446744073709551616", fallback },
        { "far beyond 64 bits", "99999999999999999999999", fallback },
    };
    tovel_test::ScopedEnv env;
    for (const auto& c : cases)
    {
        if (c.value)
            env.set (IDLE_GRACE_VARIABLE, *c.value);
        else
            env.unset (IDLE_GRACE_VARIABLE);
        EXPECT_EQ (idle_ms (IDLE_GRACE_VARIABLE, fallback), c.ms) << c.name;
    }
    env.set (IDLE_SHUTDOWN_VARIABLE, "+7");
    EXPECT_EQ (idle_ms (IDLE_SHUTDOWN_VARIABLE, DEFAULT_IDLE_SHUTDOWN_MS), 7u);
    env.unset (IDLE_SHUTDOWN_VARIABLE);
    EXPECT_EQ (idle_ms (IDLE_SHUTDOWN_VARIABLE, DEFAULT_IDLE_SHUTDOWN_MS), 300000u);
}

TEST (IdleTeardown, TabsAreCountedAndTheLastOneStartsAGeneration)
{
    ASSERT_EQ (CONNECTED_TABS.load(), 0u);
    const auto generation = IDLE_GEN.load();
    {
        std::optional<TabGuard> first (std::in_place);
        {
            TabGuard second;
            EXPECT_EQ (CONNECTED_TABS.load(), 2u);
        }
        EXPECT_EQ (CONNECTED_TABS.load(), 1u);
        EXPECT_EQ (IDLE_GEN.load(), generation) << "a tab is still connected";
        first.reset();
        EXPECT_EQ (CONNECTED_TABS.load(), 0u);
        EXPECT_EQ (IDLE_GEN.load(), generation + 1);
    }
    {
        TabGuard returning;
        EXPECT_EQ (CONNECTED_TABS.load(), 1u);
    }
    EXPECT_EQ (IDLE_GEN.load(), generation + 2) << "each time the count falls to 0";
}
} // namespace
