// tovel-bridge as a whole program: each run has a temporary HOME and a network namespace of
// its own, so port 47823 is private to it.
#include "bridge/server/version.h"

#include "bridge/session/tests/master_frames.h"
#include "test_support/ChildProcess.h"
#include "test_support/JackServer.h"
#include "test_support/TempHome.h"
#include "ws_test_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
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

/** A copy of tovel-bridge in a folder of its own (with or without an engine beside it: the stand-in
    that is only found, or the real one), a temporary HOME and recording stand-ins for zenity and
    xdg-open. */
class BridgeRun
{
public:
    explicit BridgeRun (bool withEngine, const fs::path& engineProgram = PROGRAMS / "fake_engine")
    {
        fs::create_directories (bin);
        fs::copy_file (fs::path (TOVEL_BIN_DIR) / "tovel-bridge", bridge);
        if (withEngine)
            fs::copy_file (engineProgram, bin / "rackmond");
        fs::create_directories (tools);
        for (const char* name : { "zenity", "xdg-open" })
            fs::create_symlink (PROGRAMS / "fake_desktop_tool", tools / name);
    }

    /** Starts it in a private network namespace; a plain listener holds the port first when asked. */
    std::unique_ptr<tovel_test::ChildProcess> start (const std::vector<std::string>& args, bool holdPort = false,
                                                     bool display = true, const std::vector<std::string>& moreEnv = {})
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
        env.insert (env.end(), moreEnv.begin(), moreEnv.end());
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
    fs::path homeFolder() const { return home.home(); }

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
        const std::vector<std::string> expected = {
            banner(),
            "engine: " + run.engine().string(),
            "no paired browsers \u2014 the first connection will ask for approval",
            "listening on ws://127.0.0.1:47823",
        };
        EXPECT_EQ (seen, expected) << c.name;
        EXPECT_TRUE (child->running()) << c.name;
        child->kill (c.signal);
        EXPECT_EQ (child->wait (10s), 0) << c.name << ": a quit signal ends it as a Quit";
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

// The shipped program with the real engine on a private JACK server, reached by pages in the
// bridge's own network namespace.
namespace e2e
{
const fs::path RACKMOND = fs::path (TOVEL_BIN_DIR) / "rackmond";
const std::string TIMED_OUT = ": timed out: the engine is not reading its input";

/** The bridge's output up to its listening line; false when that never came. */
bool listening (tovel_test::ChildProcess& bridge)
{
    while (auto line = bridge.readLine (20s))
        if (*line == "listening on ws://127.0.0.1:47823")
            return true;
    return false;
}

/** A tab of the studio connected to the bridge and admitted by hello. */
std::unique_ptr<ws_test::Client> admitted_tab (pid_t bridge)
{
    auto tab = std::make_unique<ws_test::Client> (ws_test::connect_in_net_namespace (bridge, 47823), 47823);
    if (tab->upgraded())
        (void) tab->request (R"({"cmd":"hello","id":1,"args":{"version":1}})");
    return tab;
}

nlohmann::json request (ws_test::Client& tab, const std::string& cmd, const nlohmann::json& args, std::uint64_t id = 2)
{
    // Starting an engine on the JACK server can take a while on a loaded machine.
    const auto reply = tab.request (nlohmann::json { { "id", id }, { "cmd", cmd }, { "args", args } }.dump(), 40s);
    const auto parsed = nlohmann::json::parse (reply, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json { { "ok", false }, { "error", cmd + ": " + reply } } : parsed;
}

/** The first process whose parent is `parent` and whose name is `name`, or -1. */
pid_t child_named (pid_t parent, const std::string& name)
{
    for (const auto& entry : fs::directory_iterator ("/proc"))
    {
        const std::string folder = entry.path().filename().string();
        if (folder.find_first_not_of ("0123456789") != std::string::npos)
            continue;
        const std::string stat = read_file (entry.path() / "stat");
        const auto open = stat.find (" ("), close = stat.rfind (") ");
        if (open == std::string::npos || close == std::string::npos || stat.substr (open + 2, close - open - 2) != name)
            continue;
        std::istringstream rest (stat.substr (close + 2));
        char state = 0;
        pid_t ppid = -1;
        rest >> state >> ppid;
        if (ppid == parent)
            return static_cast<pid_t> (std::stol (folder));
    }
    return -1;
}

bool gone (pid_t pid) { return ::kill (pid, 0) != 0 && errno == ESRCH; }

/** Waits until the process has ended (a zombie counts). */
bool ended (pid_t pid)
{
    for (int i = 0; i < 500; ++i)
    {
        const std::string stat = read_file ("/proc/" + std::to_string (pid) + "/stat");
        const auto close = stat.rfind (") ");
        if (stat.empty() || (close != std::string::npos && stat[close + 2] == 'Z'))
            return true;
        std::this_thread::sleep_for (10ms);
    }
    return false;
}

/** Sends master-input frames until one is acknowledged (the engine has connected its input). */
bool master_input_flows (ws_test::Client& tab)
{
    for (std::uint32_t id = 1000; id < 1300; ++id)
    {
        tab.send_binary (ws_test::binary_frame (1, id, engine_test::tvm2_frame (0, 480, 1, 48000, 440, 0.1f)));
        if (tab.read_text() == R"({"id":)" + std::to_string (id) + R"(,"ok":true})")
            return true;
        std::this_thread::sleep_for (10ms);
    }
    return false;
}

/** The frequency of what a captured channel holds: the median distance between rising zero
    crossings of the loud parts (a gap in the stream does not count as a long period). */
double heard_frequency (const std::vector<float>& samples, double rate)
{
    std::vector<std::size_t> periods;
    std::size_t previous = 0;
    float loudest = 0.0f;
    for (std::size_t i = 1; i < samples.size(); ++i)
    {
        loudest = std::max (loudest * 0.999f, std::abs (samples[i]));
        if (! (samples[i - 1] < 0.0f && samples[i] >= 0.0f))
            continue;
        if (loudest > 0.1f && previous > 0 && i - previous < static_cast<std::size_t> (rate / 50))
            periods.push_back (i - previous);
        previous = loudest > 0.1f ? i : 0;
    }
    if (periods.size() < 50)
        return 0.0;
    std::nth_element (periods.begin(), periods.begin() + static_cast<std::ptrdiff_t> (periods.size() / 2), periods.end());
    return rate / static_cast<double> (periods[periods.size() / 2]);
}

/** A bridge with the real engine and the test synth in the user's VST3 folder. */
struct ShippedBridge
{
    explicit ShippedBridge (const std::vector<std::string>& env = {}) : run (true, RACKMOND)
    {
        const auto vst3 = run.homeFolder() / ".vst3";
        fs::create_directories (vst3);
        fs::copy (TOVEL_TEST_PLUGIN_DIR "/TovelTestSynth.vst3", vst3 / "TovelTestSynth.vst3", fs::copy_options::recursive);
        synth = fs::canonical (vst3 / "TovelTestSynth.vst3").string();
        std::vector<std::string> all = { jack.envEntry() };
        if (const char* display = std::getenv ("DISPLAY"))
            all.push_back (std::string ("DISPLAY=") + display);
        all.insert (all.end(), env.begin(), env.end());
        bridge = run.start ({ "--startup" }, false, true, all);
    }

    tovel_test::JackServer jack { 48000, 256 };
    BridgeRun run;
    std::string synth;
    std::unique_ptr<tovel_test::ChildProcess> bridge;
};

class ShippedBridgeProcess : public BridgeProcess
{
protected:
    void SetUp() override
    {
        BridgeProcess::SetUp();
        if (! IsSkipped() && ! fs::exists (RACKMOND))
            GTEST_SKIP() << "rackmond is built only in a full build";
    }
};

// A page starts the native master and sends a second of sine as master input: the engine plays it
// on the device and counts it; another tab's frame is refused as not its own.
TEST_F (ShippedBridgeProcess, NativeMasterInputOfAPageIsHeardAndCounted)
{
    ShippedBridge shipped;
    ASSERT_TRUE (shipped.jack.running());
    ASSERT_TRUE (listening (*shipped.bridge)) << shipped.bridge->stderrText();
    auto owner = admitted_tab (shipped.bridge->pid());
    ASSERT_TRUE (owner->upgraded()) << owner->response;

    const auto started = request (*owner, "vst3_master_start", { { "sampleRate", 48000 } });
    ASSERT_EQ (started["ok"], true) << started.dump();
    tovel_test::JackCapture capture (shipped.jack.name());
    ASSERT_TRUE (capture.ok());
    ASSERT_TRUE (capture.connectSources()) << "the engine never joined the JACK server";
    ASSERT_EQ (request (*owner, "vst3_master_on", { { "on", true } })["ok"], true);
    capture.clear();

    // The engine connects to the master-input port in its own time: until then frames are refused.
    constexpr std::uint32_t FRAMES = 480, BLOCKS = 100;
    int64_t position = 0;
    std::uint32_t acknowledged = 0;
    for (std::uint32_t id = 10; acknowledged < BLOCKS && id < 10 + BLOCKS + 300; ++id)
    {
        owner->send_binary (ws_test::binary_frame (1, id, engine_test::tvm2_frame (position, FRAMES, 1, 48000, 440, 0.5f)));
        const auto reply = owner->read_text();
        ASSERT_TRUE (reply);
        if (*reply == R"({"error":"master stream not connected","id":)" + std::to_string (id) + R"(,"ok":false})" && acknowledged == 0)
        {
            std::this_thread::sleep_for (10ms);
            continue;
        }
        ASSERT_EQ (*reply, R"({"id":)" + std::to_string (id) + R"(,"ok":true})");
        ++acknowledged;
        position += FRAMES;
        std::this_thread::sleep_for (10ms);
    }
    ASSERT_EQ (acknowledged, BLOCKS) << "the engine never connected its master input";

    auto other = admitted_tab (shipped.bridge->pid());
    other->send_binary (ws_test::binary_frame (1, 77, engine_test::tvm2_frame (0, FRAMES, 2, 48000, 440, 0.5f)));
    EXPECT_EQ (other->read_text(), R"({"error":"not-owner: track __native_master__ stream is owned by another tab","id":77,"ok":false})");

    nlohmann::json stats;
    for (int i = 0; i < 100; ++i)
    {
        const auto reply = request (*owner, "vst3_master_stats", nlohmann::json::object());
        ASSERT_EQ (reply["ok"], true) << reply.dump();
        stats = nlohmann::json::parse (reply["data"].get<std::string>(), nullptr, false);
        if (stats.value ("received", 0u) >= FRAMES * (BLOCKS - 1) && capture.peak() > 0.1f)
            break;
        std::this_thread::sleep_for (50ms);
    }
    EXPECT_GE (stats.value ("received", 0u), FRAMES * (BLOCKS - 1)) << stats.dump();
    EXPECT_EQ (stats.value ("v2Frames", 0u), BLOCKS) << stats.dump();
    EXPECT_GT (capture.peak(), 0.1f) << "the master input was not heard";
    EXPECT_NEAR (heard_frequency (capture.left(), 48000), 440.0, 20.0);

    const pid_t engine = child_named (shipped.bridge->pid(), "rackmond");
    shipped.bridge->kill (SIGTERM);
    EXPECT_EQ (shipped.bridge->wait (15s), 0);
    EXPECT_TRUE (engine < 0 || gone (engine));
}

// The shared engine killed from outside: the next load starts a new one (a load of the same track
// and path included, which must not answer from what the dead engine held), and so does a master
// start, whose input then reaches the new engine.
TEST_F (ShippedBridgeProcess, AKilledSharedEngineIsStartedAgainByTheNextLoadOrMasterStart)
{
    struct Case
    {
        const char* name;
        std::string cmd;
        nlohmann::json args;
    };
    ShippedBridge shipped;
    ASSERT_TRUE (shipped.jack.running());
    ASSERT_TRUE (listening (*shipped.bridge)) << shipped.bridge->stderrText();
    const Case cases[] = {
        { "a load of another track", "vst3_load", { { "path", shipped.synth }, { "id", "t2" }, { "sampleRate", 48000 } } },
        { "a load of the same track and path", "vst3_load", { { "path", shipped.synth }, { "id", "t1" }, { "sampleRate", 48000 } } },
        { "a master start", "vst3_master_start", { { "sampleRate", 48000 } } },
    };
    auto tab = admitted_tab (shipped.bridge->pid());
    ASSERT_TRUE (tab->upgraded());
    ASSERT_EQ (request (*tab, "vst3_set_engine_mode", { { "multi", true } })["ok"], true);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto loaded = request (*tab, "vst3_load", { { "path", shipped.synth }, { "id", "t1" }, { "sampleRate", 48000 } });
        ASSERT_EQ (loaded["ok"], true) << loaded.dump();
        const pid_t killed = child_named (shipped.bridge->pid(), "rackmond");
        ASSERT_GT (killed, 0);
        ASSERT_EQ (::kill (killed, SIGKILL), 0);
        ASSERT_TRUE (ended (killed));

        const auto next = request (*tab, c.cmd, c.args);
        EXPECT_EQ (next["ok"], true) << next.dump();
        const pid_t started = child_named (shipped.bridge->pid(), "rackmond");
        EXPECT_GT (started, 0);
        EXPECT_NE (started, killed);
        if (c.cmd == "vst3_master_start")
            EXPECT_TRUE (master_input_flows (*tab)) << "the new engine's master input never connected";
        else
        {
            const auto meters = request (*tab, "vst3_track_meters", { { "id", c.args["id"] } });
            EXPECT_EQ (meters["ok"], true) << "the track is not in the new engine: " << meters.dump();
        }
    }
    shipped.bridge->kill (SIGTERM);
    EXPECT_EQ (shipped.bridge->wait (15s), 0);
}

// An engine that reads nothing more (stopped, or stuck in an unload behind a plug-in stalled in
// its render) fills its input: pages get their answers within their time-outs and a quit still
// ends the bridge and the engine.
TEST_F (ShippedBridgeProcess, AnEngineThatStopsReadingHangsNeitherPagesNorQuit)
{
    struct Case
    {
        const char* name;
        bool stop;                    // SIGSTOP the engine, else unload t1 behind the stalled render
        std::vector<std::string> env; // of the bridge, and so of its engines and plug-ins
    };
    const Case cases[] = {
        { "the engine stopped by SIGSTOP", true, {} },
        { "an unload waiting for a plug-in stalled in its render", false, { "TOVEL_TEST_STALL_MS=10000" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ShippedBridge shipped (c.env);
        ASSERT_TRUE (shipped.jack.running());
        ASSERT_TRUE (listening (*shipped.bridge)) << shipped.bridge->stderrText();
        auto first = admitted_tab (shipped.bridge->pid());
        auto second = admitted_tab (shipped.bridge->pid());
        ASSERT_TRUE (first->upgraded() && second->upgraded());
        ASSERT_EQ (request (*first, "vst3_set_engine_mode", { { "multi", true } })["ok"], true);
        for (const char* id : { "t1", "t2" })
        {
            const auto loaded = request (*first, "vst3_load", { { "path", shipped.synth }, { "id", id }, { "sampleRate", 48000 } });
            ASSERT_EQ (loaded["ok"], true) << loaded.dump();
        }
        const pid_t engine = child_named (shipped.bridge->pid(), "rackmond");
        ASSERT_GT (engine, 0);
        if (c.stop)
            ASSERT_EQ (::kill (engine, SIGSTOP), 0);
        else
            ASSERT_EQ (request (*first, "vst3_unload", { { "id", "t1" } })["ok"], true);

        // States of 60 kB: the pipe holds one or two, the next write gives up at its deadline.
        nlohmann::json refused;
        const std::string state (60000, 's');
        for (int i = 0; i < 6 && refused.is_null(); ++i)
            if (const auto reply = request (*first, "vst3_set_state", { { "id", "t2" }, { "state", state } }); reply["ok"] != true)
                refused = reply;
        EXPECT_EQ (refused.value ("error", ""), "write t2" + TIMED_OUT) << refused.dump();
        EXPECT_EQ (request (*second, "vst3_set_gain", { { "id", "t2" }, { "gain", 0.5 } }).value ("error", ""), "write t2" + TIMED_OUT);
        EXPECT_EQ (request (*second, "vst3_set_bpm", { { "bpm", 100 } })["ok"], true);
        EXPECT_EQ (request (*second, "vst3_master_hello", nlohmann::json::object()).value ("error", ""),
                   "no handshake \u2014 this daemon predates master_hello");

        shipped.bridge->kill (SIGTERM);
        EXPECT_EQ (shipped.bridge->wait (10s), 0) << "the quit waited on the engine";
        EXPECT_TRUE (gone (engine)) << "the engine was left behind";
    }
}
} // namespace e2e
} // namespace
