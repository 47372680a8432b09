// A launch with a link, as the desktop entry makes one, while no other copy runs: the bridge
// checks the link before anything else and, for a Connect link, starts as launched from the
// studio; any other tovelsession: link ends the launch with the link notice.

#include "running_bridge.h"

#include <gtest/gtest.h>

namespace
{
using shell_test::RunningBridge;
using namespace std::chrono_literals;

TEST (ConnectLaunch, TheLinkDecidesBeforeTheBridgeStarts)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a private network namespace needs root";
    const std::string banner_start = "Tovel Bridge v1.2.1 \u2014 build ";
    const std::string refused = "[bridge] notice: This Tovel Session link is not supported. Open Tovel Session and choose Connect again.";
    struct Case
    {
        const char* name;
        std::string link;
        bool starts;
    };
    const Case cases[] = {
        { "a Connect link", "tovelsession://connect?t=123", true },
        { "a Connect link in capitals with an encoded digit", "TOVELSESSION://connect?t=%31", true },
        { "a trailing slash", "tovelsession://connect/?t=123", false },
        { "a second pair", "tovelsession://connect?t=1&t=2", false },
    };
    for (const auto& c : cases)
    {
        tovel_test::TempHome home;
        RunningBridge bridge (home, { c.link });
        if (c.starts)
        {
            ASSERT_TRUE (bridge.wait_for ("listening on ws://127.0.0.1:47823")) << c.name << "\n" << bridge.log_text();
            const auto lines = bridge.log();
            ASSERT_EQ (lines.size(), 5u) << c.name << "\n" << bridge.log_text();
            EXPECT_TRUE (lines[0].starts_with (banner_start)) << c.name;
            EXPECT_EQ (lines[3], "[bridge] launched from the studio (tovelsession: protocol)") << c.name;
        }
        else
        {
            EXPECT_EQ (bridge.process().wait (20s), 0) << c.name;
            EXPECT_TRUE (bridge.wait_for (refused, 2s)) << c.name << "\n" << bridge.log_text();
            EXPECT_EQ (bridge.log().size(), 1u) << c.name << ": nothing else ran\n" << bridge.log_text();
        }
    }
}
} // namespace
