// Launches with a link, as the desktop entry makes them: with no copy running the bridge checks
// the link before anything else and starts as launched from the studio; with the installed copy
// running, a link clicked through the registered handler reaches it as a Connect request.

#include "test_support/bridge/studio_page.h"
#include "test_support/Eventually.h"

#include <gtest/gtest.h>

#include <csignal>

namespace
{
using namespace bridge_run;
using shell_test::logged_within;

const std::string LINK_NOTICE = "This Tovel Session link is not supported. Open Tovel Session and choose Connect again.";

class ConnectLaunch : public SharedNetworkTest
{
};

TEST_F (ConnectLaunch, WithNoCopyRunningTheLinkIsCheckedFirst)
{
    struct Case
    {
        const char* name;
        std::string link;
        bool starts;
    };
    const Case cases[] = {
        { "a Connect link", "tovelsession://connect?t=123", true },
        { "in capitals with an encoded digit", "TOVELSESSION://connect?t=%31", true },
        { "a trailing slash", "tovelsession://connect/?t=123", false },
        { "two pairs", "tovelsession://connect?t=1&t=2", false },
    };
    for (const auto& c : cases)
    {
        BridgeRun run (Copy::Build);
        auto bridge = run.start ({ c.link }, { .network = &network });
        if (c.starts)
        {
            std::vector<std::string> seen;
            EXPECT_TRUE (wait_for_line (*bridge, "listening on ws://127.0.0.1:47823", 10s, &seen)) << c.name;
            EXPECT_EQ (seen, (std::vector<std::string> { banner(), "engine: " + run.engine().string(),
                                                         "no paired browsers \u2014 the first connection will ask for approval",
                                                         "[bridge] launched from the studio (tovelsession: protocol)",
                                                         "listening on ws://127.0.0.1:47823" }))
                << c.name;
            bridge->kill (SIGTERM);
            EXPECT_EQ (bridge->wait (10s), 0) << c.name;
            EXPECT_EQ (run.notices(), std::vector<std::string> {}) << c.name << ": no settings window, no notice";
        }
        else
        {
            EXPECT_EQ (bridge->wait (10s), 0) << c.name;
            EXPECT_EQ (run.notices(), std::vector<std::string> { LINK_NOTICE }) << c.name;
            EXPECT_EQ (run.log(), "") << c.name << ": nothing else ran";
        }
    }
}

TEST_F (ConnectLaunch, ALinkReachesTheRunningCopy)
{
    BridgeRun run (Copy::Installed);
    auto first = run.start_listening ({ "--startup" }, { .network = &network });
    ASSERT_TRUE (first);
    const std::string routed = "[bridge] routed Connect to the running Bridge";
    const auto count_routed = [&] {
        size_t n = 0;
        for (const auto& line : lines_of (run.log()))
            n += line == routed;
        return n;
    };

    // A second process given the link, as a click starts it.
    auto second = run.start ({ "tovelsession://connect?t=123" }, { .network = &network });
    EXPECT_EQ (second->wait (10s), 0);
    EXPECT_EQ (lines_of (second->readRemaining()), std::vector<std::string> { "[bridge] routed the launch request to the active process" });
    EXPECT_TRUE (logged_within (run, routed)) << run.log();

    // The same through the handler the install step registered: xdg-open reads the desktop
    // entry and runs its Exec line.
    const auto before = count_routed();
    {
        tovel_test::PrivateNetwork::Inside inside (network);
        const auto opened = tovel_test::runProgram ({ "/usr/bin/xdg-open", "tovelsession://connect?t=456" }, {}, 30s,
                                                    { "DISPLAY=:77", "PATH=/usr/bin:/bin", "-XDG_CURRENT_DESKTOP",
                                                      "-DESKTOP_SESSION", "-BROWSER" });
        EXPECT_EQ (opened.exitCode, 0) << opened.out << opened.err;
    }
    tovel_test::eventually ([&] { return count_routed() != before; }, 10s, 20ms);
    EXPECT_EQ (count_routed(), before + 1) << run.log();

    // A link the parser refuses never reaches the running copy.
    auto refused = run.start ({ "tovelsession://connect#x" }, { .network = &network });
    EXPECT_EQ (refused->wait (10s), 0);
    EXPECT_EQ (run.notices(), std::vector<std::string> { LINK_NOTICE });
    EXPECT_EQ (count_routed(), before + 1);

    first->kill (SIGTERM);
    EXPECT_EQ (first->wait (10s), 0);
}
} // namespace
