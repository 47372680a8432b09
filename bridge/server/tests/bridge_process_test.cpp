// tovel-bridge as a whole program: each run has a temporary HOME and a network namespace of
// its own, so port 47823 is private to it.
#include "test_support/bridge/bridge_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>

namespace
{
using namespace bridge_run;

class BridgeProcess : public testing::Test
{
protected:
    // gtest does not run the test body when SetUp skips or fails fatally, so no case starts a
    // bridge where the check in here has turned it down.
    void SetUp() override
    {
        SKIP_WITHOUT_NAMESPACES();
    }
};

TEST_F (BridgeProcess, IdentityOnlyAsTheFirstArgument)
{
    // This copy has no engine, and a normal start of it ends with exit 2 (see
    // StartUpEndsWhereItMust). The exit code 0 expected here therefore also shows that the
    // identity is answered before the engine is looked for.
    BridgeRun run (Copy::BuildWithoutEngine);
    auto child = run.start ({ "--identity" });
    const auto line = child->readLine();
    // The assertion has to be fatal, because the line is dereferenced below when it is parsed.
    ASSERT_TRUE (line);
    EXPECT_EQ (child->wait(), 0);
    EXPECT_EQ (child->readRemaining(), "");
    // ordered_json keeps the keys in the order the program printed them, so the comparison below
    // checks order as well as completeness. Plain nlohmann::json would sort them and hide a change
    // of order.
    const auto identity = nlohmann::ordered_json::parse (*line);
    std::vector<std::string> keys;
    for (const auto& [key, value] : identity.items())
        keys.push_back (key);
    EXPECT_EQ (keys, (std::vector<std::string> { "bridgeVersion", "buildId", "identitySchemaVersion", "protocolVersion",
                                                 "securityVersion", "targetArch", "targetOs" }));
    EXPECT_EQ (identity["bridgeVersion"], "1.2.1");
    EXPECT_EQ (identity["identitySchemaVersion"], 1);
    EXPECT_EQ (identity["protocolVersion"], 1);
    EXPECT_EQ (identity["securityVersion"], 3);
    EXPECT_EQ (identity["targetArch"], "x86_64");
    EXPECT_EQ (run.log(), "") << "the identity writes no log";
}

TEST_F (BridgeProcess, StartsBindsAndQuitsOnASignal)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        int signal;
    };
    const Case cases[] = {
        { "--identity after another option starts normally; SIGTERM quits", { "--startup", "--identity" }, SIGTERM },
        { "a manual launch; SIGINT quits", {}, SIGINT },
        { "--finish-uninstall as argument 2 starts normally", { "--settings", "--finish-uninstall" }, SIGTERM },
    };
    for (const auto& c : cases)
    {
        // A new run for each case gives it a log of its own, which is what lets the whole log be
        // compared below.
        BridgeRun run (Copy::Build);
        auto child = run.start (c.args);
        std::vector<std::string> seen;
        // Four lines reach up to the listening message, after which the bridge prints nothing
        // until it is told to quit. Reading a fifth would only wait out the time limit. A bridge
        // that ends early yields no line, the loop stops, and the shorter list shows in the
        // comparison.
        while (seen.size() < 4)
        {
            auto line = child->readLine (10s);
            if (! line)
                break;
            seen.push_back (*line);
        }
        std::vector<std::string> expected = {
            banner(),
            "engine: " + run.engine().string(),
            "no paired browsers \u2014 the first connection will ask for approval",
            "listening on ws://127.0.0.1:47823",
        };
        EXPECT_EQ (seen, expected) << c.name;
        // Checked before the signal is sent: a bridge that had already ended with 0 would
        // otherwise pass for one that quit on request.
        EXPECT_TRUE (child->running()) << c.name;
        child->kill (c.signal);
        EXPECT_EQ (child->wait (10s), 0) << c.name << ": a quit signal ends it as a Quit";
        // No X server answers on the display: the bridge runs on without its status item and window.
        expected.insert (expected.end(), {
                                             "[bridge] could not create the menu-bar entry: GTK could not open the display :77",
                                             "[bridge] could not open the settings window: X11: Failed to open display :77",
                                             "[bridge] lifecycle Quit completed; exiting Bridge",
                                             "[bridge] desktop lifecycle event loop returned",
                                         });
        // Read only after the wait, when the shutdown lines have been written. The log repeats the
        // four lines seen on standard output and then holds the four added above, in that order.
        EXPECT_EQ (lines_of (run.log()), expected) << c.name;
        EXPECT_EQ (run.notices(), std::vector<std::string> {}) << c.name;
    }
}

TEST_F (BridgeProcess, StartUpEndsWhereItMust)
{
    const std::string portHeld = "FATAL: port 47823 is held by another program \u2014 Tovel Bridge cannot start";
    // The doubled backslashes put a literal backslash and n into the expected text, not line
    // breaks. The notice thus stays on one line, which the headless case needs when it looks for
    // it as a single log line.
    const std::string portNotice = "Tovel Bridge could not start because port 47823 is held by another application.\\n\\n"
                                   "Tovel Bridge left that process untouched. Close the application yourself or choose "
                                   "another port for your local test. See bridge.log for details.";
    const std::string linkNotice = "This Tovel Session link is not supported. Open Tovel Session and choose Connect again.";
    const std::string restartNotice = "Tovel Bridge received an invalid restart request. Open it again from its install folder.";
    // One start that must end by itself. The engine, holdPort and display fields set the
    // surroundings; out is expected both on standard output and in the log, and notices
    // separately.
    struct Case
    {
        const char* name;
        bool engine;
        bool holdPort;
        bool display;
        std::vector<std::string> args;
        int exit;
        std::vector<std::string> out;
        std::vector<std::string> notices;
    };
    // The rows also fix the order of the start-up steps. A missing engine ends the start before
    // any pairing message, while a held port is reported after it. The link and restart rows
    // expect no output at all, not even the banner, and exit 0 with one notice. 4294967296 is 2 to
    // the power of 32, the first value that no longer fits in 32 unsigned bits.
    const Case cases[] = {
        { "no rackmond: the FATAL line and exit 2", false, false, true, {}, 2,
          { banner(), "FATAL: rackmond not found next to Tovel Bridge" }, {} },
        { "--revoke-all without rackmond removes nothing", false, false, true, { "--revoke-all" }, 2,
          { banner(), "FATAL: rackmond not found next to Tovel Bridge" }, {} },
        { "a plain listener on the port: exit 3", true, true, true, { "--startup" }, 3,
          { banner(), "engine: ENGINE", "no paired browsers \u2014 the first connection will ask for approval", portHeld },
          { portNotice } },
        { "headless, the notice goes to the log", true, true, false, {}, 3,
          { banner(), "engine: ENGINE", "no paired browsers \u2014 the first connection will ask for approval", portHeld,
            "[bridge] notice: " + portNotice },
          {} },
        { "a link argument wins over the options", true, false, true, { "--settings", "TovelSession://connect?code=1", "--startup" }, 0,
          {}, { linkNotice } },
        { "a restart parent with a trailing letter", true, false, true, { "--wait-for-restart-parent", "12x" }, 0,
          {}, { restartNotice } },
        { "a restart parent above 32 bits", true, false, true, { "--wait-for-restart-parent", "4294967296" }, 0,
          {}, { restartNotice } },
        { "a restart request without a parent", true, false, true, { "--wait-for-restart-parent" }, 0,
          {}, { restartNotice } },
    };
    for (const auto& c : cases)
    {
        BridgeRun run (c.engine ? Copy::Build : Copy::BuildWithoutEngine);
        auto child = run.start (c.args, { .hold_port = c.holdPort, .display = c.display });
        EXPECT_EQ (child->wait (20s), c.exit) << c.name;
        auto expected = c.out;
        // The engine's path depends on the run's own folder and is not known when the table is
        // built, so the rows carry the marker "engine: ENGINE", which is replaced here by the real
        // path.
        for (auto& line : expected)
            if (line == "engine: ENGINE")
                line = "engine: " + run.engine().string();
        // Nothing was read from the child before, so the remaining output is everything it
        // printed.
        EXPECT_EQ (lines_of (child->readRemaining()), expected) << c.name;
        EXPECT_EQ (lines_of (run.log()), expected) << c.name;
        EXPECT_EQ (run.notices(), c.notices) << c.name;
    }
}
} // namespace
