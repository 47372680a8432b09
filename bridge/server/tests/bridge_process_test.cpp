// tovel-bridge as a whole program: each run has a temporary HOME and a network namespace of
// its own, so port 47823 is private to it.
#include "bridge/server/version.h"

#include "test_support/ChildProcess.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path PROGRAMS = TOVEL_TEST_PROGRAM_DIR;

std::string read_file (const fs::path& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

std::vector<std::string> lines_of (const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in (text);
    for (std::string line; std::getline (in, line);)
        lines.push_back (line);
    return lines;
}

std::string banner()
{
    return std::string ("Tovel Bridge v1.2.1 \u2014 build ") + bridge::server::build_id() + " \u2014 protocol v1 \u2014 security v3";
}

/** A copy of tovel-bridge in a folder of its own (with or without an engine beside it), a
    temporary HOME and recording stand-ins for zenity and xdg-open. */
class BridgeRun
{
public:
    explicit BridgeRun (bool withEngine)
    {
        fs::create_directories (bin);
        fs::copy_file (fs::path (TOVEL_BIN_DIR) / "tovel-bridge", bridge);
        if (withEngine)
            fs::copy_file (PROGRAMS / "fake_engine", bin / "rackmond");
        fs::create_directories (tools);
        for (const char* name : { "zenity", "xdg-open" })
            fs::create_symlink (PROGRAMS / "fake_desktop_tool", tools / name);
    }

    /** Starts it in a private network namespace; a plain listener holds the port first when asked. */
    std::unique_ptr<tovel_test::ChildProcess> start (const std::vector<std::string>& args, bool holdPort = false,
                                                     bool display = true)
    {
        std::vector<std::string> argv = { (PROGRAMS / "private_net_run").string() };
        if (holdPort)
            argv.insert (argv.end(), { "--hold-port", "47823" });
        argv.push_back ("--");
        argv.push_back (bridge.string());
        argv.insert (argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {
            "HOME=" + home.home().string(),
            "XDG_CONFIG_HOME=" + home.configHome().string(),
            "PATH=" + tools.string(),
            "TOVEL_FAKE_TOOL_LOG=" + calls.string(),
            "TOVEL_BRIDGE_PACKAGE_VALIDATION=1",
            display ? "DISPLAY=:77" : "-DISPLAY",
        };
        return std::make_unique<tovel_test::ChildProcess> (argv, env);
    }

    std::string log() const { return read_file (home.configHome() / "TovelBridge/bridge.log"); }
    /** The texts of the notices shown, in order. */
    std::vector<std::string> notices() const
    {
        std::vector<std::string> texts;
        for (const auto& line : lines_of (read_file (calls)))
            texts.push_back (line.substr (line.find ("--text=") + 7));
        return texts;
    }
    fs::path engine() const { return bin / "rackmond"; }

private:
    tovel_test::TempHome home;
    fs::path bin = home.home() / "opt/tovel-bridge";
    fs::path bridge = bin / "tovel-bridge";
    fs::path tools = home.home() / "tools";
    fs::path calls = home.home() / "tool-calls";
};

class BridgeProcess : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a private network namespace needs root";
    }
};

TEST_F (BridgeProcess, IdentityOnlyAsTheFirstArgument)
{
    BridgeRun run (false);
    auto child = run.start ({ "--identity" });
    const auto line = child->readLine();
    ASSERT_TRUE (line);
    EXPECT_EQ (child->wait(), 0);
    EXPECT_EQ (child->readRemaining(), "");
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
        BridgeRun run (true);
        auto child = run.start (c.args);
        std::vector<std::string> seen;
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
        EXPECT_EQ (lines_of (run.log()), expected) << c.name;
        EXPECT_EQ (run.notices(), std::vector<std::string> {}) << c.name;
    }
}

TEST_F (BridgeProcess, StartUpEndsWhereItMust)
{
    const std::string portHeld = "FATAL: port 47823 is held by another program \u2014 Tovel Bridge cannot start";
    const std::string portNotice = "Tovel Bridge could not start because port 47823 is held by another application.\\n\\n"
                                   "Tovel Bridge left that process untouched. Close the application yourself or choose "
                                   "another port for your local test. See bridge.log for details.";
    const std::string linkNotice = "This Tovel Session link is not supported. Open Tovel Session and choose Connect again.";
    const std::string restartNotice = "Tovel Bridge received an invalid restart request. Open it again from its install folder.";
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
        BridgeRun run (c.engine);
        auto child = run.start (c.args, c.holdPort, c.display);
        EXPECT_EQ (child->wait (20s), c.exit) << c.name;
        auto expected = c.out;
        for (auto& line : expected)
            if (line == "engine: ENGINE")
                line = "engine: " + run.engine().string();
        EXPECT_EQ (lines_of (child->readRemaining()), expected) << c.name;
        EXPECT_EQ (lines_of (run.log()), expected) << c.name;
        EXPECT_EQ (run.notices(), c.notices) << c.name;
    }
}
} // namespace
