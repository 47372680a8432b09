// The settings watchers of the running bridge against the real shared engine on private JACK
// servers: a page starts the engine, the stored settings reach it, a JACK restart is repaired
// and a page's own device switch is left standing.

#include "running_bridge.h"
#include "test_support/JackServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace
{
namespace fs = std::filesystem;
using shell_test::json;
using shell_test::Page;
using shell_test::RunningBridge;
using namespace std::chrono_literals;

class SettingsWatchers : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a private network namespace needs root";
        if (! fs::exists (TOVEL_BIN_DIR "/rackmond"))
            GTEST_SKIP() << "rackmond is built only in a full build";
    }

    /** The page starts the shared engine on the bridge's JACK server. */
    static void start_engine (Page& page)
    {
        const auto started = page.call ("vst3_master_start", { { "sampleRate", 48000 } });
        ASSERT_TRUE (started.value ("ok", false)) << started.dump();
    }

    static json hello (Page& page)
    {
        // The router hands the engine's reply on as its text.
        const auto reply = page.call ("vst3_master_hello");
        EXPECT_TRUE (reply.value ("ok", false)) << reply.dump();
        return json::parse (reply.value ("data", std::string ("{}")), nullptr, false);
    }

    static json stored (const tovel_test::TempHome& home)
    {
        std::ifstream in (home.configHome() / "TovelBridge" / "window_settings.json");
        return json::parse (std::string (std::istreambuf_iterator<char> (in), {}), nullptr, false);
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
        tovel_test::TempHome home;
        shell_test::store_settings (home, c.settings);

        RunningBridge bridge (home, { "--startup" }, { jack.envEntry() });
        auto page = bridge.page();
        ASSERT_TRUE (page.ready()) << bridge.log_text();
        start_engine (page);
        for (const auto& line : c.lines)
            EXPECT_TRUE (bridge.wait_for (line)) << line << "\n" << bridge.log_text();

        const auto live = hello (page);
        EXPECT_EQ (live.value ("deviceName", ""), c.device);
        EXPECT_EQ (live.value ("blockSize", 0), c.server_frames);
        const auto file = stored (home);
        EXPECT_EQ (file.value ("blocksize", ""), c.settings.value ("blocksize", "")) << "the choice stays as stored";
        EXPECT_EQ (json::array ({ file.value ("default_driver", ""), file.value ("default_device", "") }), c.defaults);
        EXPECT_EQ (file.value ("cached_types", json()), json::parse (R"([{"name":"JACK","devices":["system",)" + json (quoted).dump() + "]}]"));
    }
}

TEST_F (SettingsWatchers, AJackRestartIsRepairedAndAPagesSwitchStands)
{
    tovel_test::JackServer jack (48000, 256);
    ASSERT_TRUE (jack.running());
    auto other = std::make_unique<tovel_test::JackCapture> (jack.name(), "none", "tovel-other");
    ASSERT_TRUE (other->ok());
    tovel_test::TempHome home;
    shell_test::store_settings (home, { { "driver", "JACK" }, { "device", "system" } });

    RunningBridge bridge (home, { "--startup" }, { jack.envEntry() });
    auto page = bridge.page();
    ASSERT_TRUE (page.ready()) << bridge.log_text();
    start_engine (page);
    ASSERT_TRUE (bridge.wait_for ("[bridge] device already JACK / system \u2014 left alone")) << bridge.log_text();

    // The watcher only notes the first generation it reads of a new engine: give it two of its
    // 1.5 s looks. The switch then stops the old device, which the engine counts as an error.
    std::this_thread::sleep_for (3s);
    const auto switched = page.call ("vst3_set_audio_device", { { "typeName", "JACK" }, { "deviceName", "tovel-other" } });
    ASSERT_TRUE (switched.value ("ok", false)) << switched.dump();
    EXPECT_TRUE (bridge.wait_for ("[bridge] JACK / tovel-other was opened by a device switch \u2014 left alone")) << bridge.log_text();
    EXPECT_EQ (hello (page).value ("deviceName", ""), "tovel-other");
    EXPECT_FALSE (bridge.logged ("restoring configured device")) << bridge.log_text();

    other.reset();
    ASSERT_TRUE (jack.restart());
    EXPECT_TRUE (bridge.wait_for ("[bridge] restoring configured device after fault: JACK / system")) << bridge.log_text();
    EXPECT_TRUE (bridge.wait_for ("[bridge] configured device restored")) << bridge.log_text();
    const auto live = hello (page);
    EXPECT_EQ (live.value ("deviceName", ""), "system");
    EXPECT_EQ (live.value ("devStopped", 1), 0) << "the device plays again";
}
} // namespace
