// The settings watchers of the installed bridge against the real shared engine on private JACK
// servers: a page starts the engine, the stored settings reach it, a JACK restart is repaired
// and a page's own device switch is left standing.

#include "test_support/bridge/studio_page.h"
#include "test_support/Eventually.h"
#include "test_support/JackServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace
{
using namespace bridge_run;
using shell_test::json;
using shell_test::logged_within;
using shell_test::Page;

size_t count_of (const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (auto at = text.find (what); at != std::string::npos; at = text.find (what, at + 1))
        ++n;
    return n;
}

class SettingsWatchers : public SharedNetworkTest
{
protected:
    /** The installed copy, on the JACK server, with these settings stored; in the test's
        network unless another is given. */
    std::unique_ptr<tovel_test::ChildProcess> start (BridgeRun& run, const tovel_test::JackServer& jack, const json& settings,
                                                     const tovel_test::PrivateNetwork* in = nullptr)
    {
        fs::create_directories (run.support());
        std::ofstream (run.support() / "window_settings.json") << settings.dump (2);
        return run.start_listening ({ "--startup" }, { .network = in != nullptr ? in : &network, .env = { jack.envEntry() } });
    }

    /** The page starts the shared engine; the engine's stderr is the bridge's. */
    static void start_engine (Page& page, tovel_test::ChildProcess& bridge)
    {
        const auto started = page.call ("vst3_master_start", { { "sampleRate", 48000 } });
        ASSERT_TRUE (started.value ("ok", false)) << started.dump() << "\n" << bridge.stderrText();
    }

    /** The engine's answer to a page's switch: the router hands it on as text, so a switch the
        engine refused still comes back as a reply of the router. */
    static json switch_device (Page& page, const std::string& name)
    {
        const auto reply = page.call ("vst3_set_audio_device", { { "typeName", "JACK" }, { "deviceName", name } });
        EXPECT_TRUE (reply.value ("ok", false)) << reply.dump();
        return json::parse (reply.value ("data", std::string ("{}")), nullptr, false);
    }

    /** What the engine says it has open; the router hands its reply on as text. */
    static json hello (Page& page)
    {
        const auto reply = page.call ("vst3_master_hello");
        EXPECT_TRUE (reply.value ("ok", false)) << reply.dump();
        // Always an object, so that the callers' looks fail rather than throw.
        const auto data = reply.find ("data");
        auto state = data == reply.end() ? json::object()
                     : data->is_string()  ? json::parse (data->get<std::string>(), nullptr, false)
                                          : json();
        EXPECT_TRUE (state.is_object()) << reply.dump();
        return state.is_object() ? state : json::object();
    }

    /** A Quit with the engine running ends the bridge cleanly. */
    static void stop (tovel_test::ChildProcess& bridge)
    {
        bridge.kill (SIGTERM);
        EXPECT_EQ (bridge.wait (15s), 0);
    }

    static json stored (const BridgeRun& run)
    {
        return json::parse (read_file (run.support() / "window_settings.json"), nullptr, false);
    }

    /** True once the engine plays on the device: not stopped, and its callback counter moving. */
    static bool plays_within (Page& page, const std::string& device, std::chrono::milliseconds timeout)
    {
        return tovel_test::eventually (
            [&] {
                const auto before = hello (page);
                if (before.value ("devStopped", 1) != 0 || before.value ("deviceName", "") != device)
                    return false;
                std::this_thread::sleep_for (100ms);
                return hello (page).value ("cb", uint64_t { 0 }) > before.value ("cb", uint64_t { 0 });
            },
            timeout, 100ms);
    }
};

TEST_F (SettingsWatchers, StoredSettingsReachTheEngineWhenItComesUp)
{
    // JACK fixes the buffer size, so the two sizes need two servers.
    const std::string quoted = "Desk \"A\" \\ 2";
    struct Case
    {
        const char* name;
        int server_frames;
        json settings;
        std::vector<std::string> lines;
        std::string device;
        json defaults;
    };
    const Case cases[] = {
        { "a size and a device whose name needs JSON escapes", 256,
          { { "driver", "JACK" }, { "device", quoted }, { "blocksize", "512" } },
          { "[bridge] applied persisted buffer size: 512 (device was at 256; it re-opens at the nearest size it supports)",
            "[bridge] applied persisted device: JACK / " + quoted,
            "[bridge] refreshed the device cache: 1 driver(s), 2 device(s); daemon is on JACK / " + quoted },
          quoted, { "", "" } },
        { "the size the device has, nothing chosen yet", 1024, { { "blocksize", "1024" } },
          { "[bridge] buffer size already 1024 \u2014 left alone",
            "[bridge] no persisted device to apply (Default, or never enumerated)",
            "[bridge] recorded the system default as JACK / system",
            "[bridge] refreshed the device cache: 1 driver(s), 2 device(s); daemon is on JACK / system" },
          "system", { "JACK", "system" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        tovel_test::JackServer jack (48000, c.server_frames);
        ASSERT_TRUE (jack.running());
        tovel_test::JackCapture desk (jack.name(), "none", quoted);
        ASSERT_TRUE (desk.ok());
        BridgeRun run (Copy::Installed);
        auto bridge = start (run, jack, c.settings);
        ASSERT_TRUE (bridge);
        Page page (network);
        ASSERT_TRUE (page.ready()) << run.log();
        start_engine (page, *bridge);
        for (const auto& line : c.lines)
            EXPECT_TRUE (logged_within (run, line)) << line << "\n" << run.log();

        const auto live = hello (page);
        EXPECT_EQ (live.value ("deviceName", ""), c.device);
        EXPECT_EQ (live.value ("blockSize", 0), c.server_frames);
        const auto file = stored (run);
        EXPECT_EQ (file.value ("blocksize", ""), c.settings.value ("blocksize", "")) << "the choice stays as stored";
        EXPECT_EQ (json::array ({ file.value ("default_driver", ""), file.value ("default_device", "") }), c.defaults);
        EXPECT_EQ (file.value ("cached_types", json()), json::parse (R"([{"name":"JACK","devices":["system",)" + json (quoted).dump() + "]}]"));
        stop (*bridge);
    }
}

// A file that was not UTF-8 read as the defaults without a word, and the device cache the
// engine's start writes replaced it.
TEST_F (SettingsWatchers, AnUnreadableSettingsFileIsKeptWhenTheCacheIsWritten)
{
    tovel_test::JackServer jack (48000, 256);
    ASSERT_TRUE (jack.running());
    BridgeRun run (Copy::Installed);
    const std::string unreadable = "{\"driver\":\"JACK\",\"device\":\"caf\xE9\"}";
    fs::create_directories (run.support());
    std::ofstream (run.support() / "window_settings.json", std::ios::binary) << unreadable;
    auto bridge = run.start_listening ({ "--startup" }, { .network = &network, .env = { jack.envEntry() } });
    ASSERT_TRUE (bridge);
    Page page (network);
    ASSERT_TRUE (page.ready()) << run.log();
    start_engine (page, *bridge);
    EXPECT_TRUE (logged_within (run, "[bridge] refreshed the device cache: ")) << run.log();

    EXPECT_EQ (read_file (run.support() / "window_settings.json.unreadable"), unreadable);
    EXPECT_EQ (stored (run).value ("default_device", ""), "system") << "the new file holds what the engine reported";
    const std::string kept = "[bridge] warning: " + (run.support() / "window_settings.json").string()
                             + " held no readable settings; kept as window_settings.json.unreadable and the settings written anew";
    EXPECT_EQ (count_of (run.log(), kept), 1u) << run.log();
    stop (*bridge);
}

TEST_F (SettingsWatchers, AJackRestartIsRepairedAndAPagesSwitchStands)
{
    tovel_test::JackServer jack (48000, 256);
    ASSERT_TRUE (jack.running());
    auto other = std::make_unique<tovel_test::JackCapture> (jack.name(), "none", "tovel-other");
    ASSERT_TRUE (other->ok());
    BridgeRun run (Copy::Installed);
    auto bridge = start (run, jack, { { "driver", "JACK" }, { "device", "system" } });
    ASSERT_TRUE (bridge);
    Page page (network);
    ASSERT_TRUE (page.ready()) << run.log();
    start_engine (page, *bridge);
    ASSERT_TRUE (logged_within (run, "[bridge] device already JACK / system \u2014 left alone")) << run.log();

    // The watcher only notes the first generation it reads of a new engine: give it two of its
    // 1.5 s looks. The switch then stops the old device, which the engine counts as an error.
    std::this_thread::sleep_for (3s);
    const auto switched = switch_device (page, "tovel-other");
    ASSERT_TRUE (switched.value ("ok", false)) << switched.dump() << "\n" << run.log() << bridge->stderrText();
    EXPECT_TRUE (logged_within (run, "[bridge] JACK / tovel-other was opened by a device switch \u2014 left alone")) << run.log();
    EXPECT_EQ (hello (page).value ("deviceName", ""), "tovel-other");
    EXPECT_EQ (run.log().find ("restoring configured device"), std::string::npos) << run.log();

    other.reset();
    ASSERT_TRUE (jack.restart());
    EXPECT_TRUE (logged_within (run, "[bridge] restoring configured device after fault: JACK / system")) << run.log();
    EXPECT_TRUE (logged_within (run, "[bridge] configured device restored")) << run.log();
    const auto live = hello (page);
    EXPECT_EQ (live.value ("deviceName", ""), "system");
    EXPECT_EQ (live.value ("devStopped", 1), 0) << "the device plays again";
    stop (*bridge);
}

// Each case is a test of its own, with its own JACK server, bridge and network, so that ctest runs
// them side by side: the outages take their time, the cases need not add it up. In one process
// they shared libjack, which holds one server's state per process, and the test's own JACK
// clients of one server crashed while another server restarted.
const std::string RESTORED = "[bridge] configured device restored";

class AudioServerOutage : public SettingsWatchers, public testing::WithParamInterface<std::chrono::seconds>
{
};

TEST_P (AudioServerOutage, OfAnyLengthIsRepairedOnceTheServerIsBack)
{
    const std::string not_back = "[bridge] JACK / system is not back \u2014 trying again every 2 s (every 10 s after 2 minutes) until it plays";
    const std::string did_not_start = "[bridge] WARNING: restore asked for JACK / system, but the device did not start";
    const std::string& restored = RESTORED;
    tovel_test::JackServer jack (48000, 256);
    ASSERT_TRUE (jack.running());
    BridgeRun run (Copy::Installed);
    auto bridge = start (run, jack, { { "driver", "JACK" }, { "device", "system" } });
    ASSERT_TRUE (bridge);
    Page page (network);
    ASSERT_TRUE (page.ready()) << run.log();
    start_engine (page, *bridge);
    ASSERT_TRUE (logged_within (run, "[bridge] device already JACK / system \u2014 left alone")) << run.log();
    // The watcher notes the first generation of a new engine: give it two of its looks.
    std::this_thread::sleep_for (3s);

    ASSERT_TRUE (jack.restart (GetParam()));
    EXPECT_TRUE (plays_within (page, "system", 5s)) << "silent 5 s after the server came back\n" << hello (page).dump() << "\n" << run.log();
    EXPECT_TRUE (logged_within (run, restored, 2s)) << run.log();
    // One line for each change of state, none for each attempt.
    const auto log = run.log();
    EXPECT_EQ (count_of (log, did_not_start), 1u) << log;
    EXPECT_EQ (count_of (log, not_back), 1u) << log;
    EXPECT_EQ (count_of (log, restored), 1u) << log;
    stop (*bridge);
}
INSTANTIATE_TEST_SUITE_P (Seconds, AudioServerOutage, testing::Values (8s, 30s),
                          [] (const testing::TestParamInfo<std::chrono::seconds>& info) { return std::to_string (info.param.count()) + "s"; });

// The configured device outlives the server's outage by far: a page picks another device
// meanwhile, and that choice stands when the configured one is back.
TEST_F (SettingsWatchers, APagesSwitchDuringAnOutageStandsWhenTheConfiguredDeviceIsBack)
{
    const std::string& restored = RESTORED;
    tovel_test::JackServer jack (48000, 256);
    ASSERT_TRUE (jack.running());
    auto desk = std::make_unique<tovel_test::JackCapture> (jack.name(), "none", "tovel-desk");
    ASSERT_TRUE (desk->ok());
    BridgeRun run (Copy::Installed);
    auto bridge = start (run, jack, { { "driver", "JACK" }, { "device", "tovel-desk" } });
    ASSERT_TRUE (bridge);
    Page page (network);
    ASSERT_TRUE (page.ready()) << run.log();
    start_engine (page, *bridge);
    ASSERT_TRUE (logged_within (run, "[bridge] applied persisted device: JACK / tovel-desk")) << run.log();
    std::this_thread::sleep_for (3s);

    desk.reset();
    ASSERT_TRUE (jack.restart (2s));
    ASSERT_TRUE (logged_within (run, "[bridge] JACK / tovel-desk is not back")) << run.log();
    const auto switched = switch_device (page, "system");
    ASSERT_TRUE (switched.value ("ok", false)) << switched.dump() << "\n" << run.log() << bridge->stderrText();
    EXPECT_TRUE (logged_within (run, "[bridge] JACK / system was opened by a device switch \u2014 left alone", 5s)) << run.log();

    desk = std::make_unique<tovel_test::JackCapture> (jack.name(), "none", "tovel-desk");
    ASSERT_TRUE (desk->ok());
    // Two of the retry's periods, had it gone on.
    std::this_thread::sleep_for (5s);
    EXPECT_TRUE (plays_within (page, "system", 2s)) << hello (page).dump();
    EXPECT_EQ (count_of (run.log(), restored), 0u) << run.log();
    stop (*bridge);
}

// The configured device is not there at all, so the engine plays on the device it was
// opened on. The repair used to wait for the configured one and left the engine silent.
TEST_F (SettingsWatchers, AnOutageOfAnAbsentConfiguredDeviceEndsOnTheDeviceItPlayedOn)
{
    tovel_test::JackServer jack (48000, 256);
    ASSERT_TRUE (jack.running());
    BridgeRun run (Copy::Installed);
    auto bridge = start (run, jack, { { "driver", "JACK" }, { "device", "nosuchdesk" } });
    ASSERT_TRUE (bridge);
    Page page (network);
    ASSERT_TRUE (page.ready()) << run.log();
    start_engine (page, *bridge);
    ASSERT_TRUE (logged_within (run, "[bridge] WARNING: asked for JACK / nosuchdesk, daemon opened JACK / system")) << run.log();
    ASSERT_TRUE (plays_within (page, "system", 5s)) << hello (page).dump();
    std::this_thread::sleep_for (3s);

    ASSERT_TRUE (jack.restart (8s));
    EXPECT_TRUE (plays_within (page, "system", 5s)) << "silent 5 s after the server came back\n" << hello (page).dump() << "\n" << run.log();
    const std::string back = "[bridge] JACK / nosuchdesk is not there \u2014 back on JACK / system, the device the engine played on before the fault";
    EXPECT_TRUE (logged_within (run, back, 2s)) << run.log();
    // The repair has ended there: two of its periods later nothing more was tried.
    std::this_thread::sleep_for (5s);
    EXPECT_TRUE (plays_within (page, "system", 2s)) << hello (page).dump();
    const auto log = run.log();
    EXPECT_EQ (count_of (log, back), 1u) << log;
    EXPECT_EQ (count_of (log, "[bridge] JACK / nosuchdesk is not back \u2014 trying again every 2 s (every 10 s after 2 minutes) "
                              "until it plays, or JACK / system while it is not there"),
               1u)
        << log;
    EXPECT_EQ (count_of (log, "restoring configured device after fault"), 1u) << log;
    stop (*bridge);
}
} // namespace
