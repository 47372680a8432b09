/*
 * Checks how the shell learns the audio device from engine replies, and when it must not ask. The
 * first two tests feed literal reply texts to the parsers and compare whole results, so they need
 * no engine. The last one loads a real per-track engine against a private JACK server, holds the
 * engine-wide query lock, and requires the reads and the cache refresh to return without it. That
 * test skips itself where the engine or the test plug-in was not built.
 */
#include "bridge/shell/engine_audio_state.h"

#include "bridge/session/core/config_dir.h"
#include "bridge/session/engines/engine_mode.h"
#include "bridge/session/engines/engine_replies.h"
#include "bridge/session/engines/engine_transport.h"
#include "bridge/session/engines/track_load.h"
#include "bridge/shell/settings_apply.h"
#include "test_support/FileText.h"
#include "test_support/JackServer.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <future>

namespace
{
namespace fs = std::filesystem;
namespace vh = tovel_session_lib::vst3_host;
using namespace bridge::shell;
using namespace std::chrono_literals;

TEST (EngineAudioState, LiveStateIsReadFromTheHelloReply)
{
    // Left open on purpose: each case appends its own fields and the closing brace.
    const std::string head = R"({"protocol":1,"sampleRate":48000,)";
    struct Case
    {
        const char* name;
        std::string reply;
        std::optional<LiveAudioState> expected;
    };
    // Absent devStopped and devErr count as a running device, as the second case shows; either one
    // at 1 turns running off but keeps the names and the block size. A missing or empty device
    // name, a missing type or an unusable block size gives no state at all. A block size of 0 is
    // accepted, while 4294967296 is 2^32, one more than 32 bits hold.
    const Case cases[] = {
        { "a running device", head + R"("blockSize":256,"deviceName":"system","deviceType":"JACK","devStopped":0,"devErr":0})",
          LiveAudioState { "JACK", "system", 256, true } },
        { "a quote and a backslash in the name are unescaped",
          head + R"("blockSize":512,"deviceName":"Desk \"A\" \\ 2","deviceType":"JACK"})",
          LiveAudioState { "JACK", "Desk \"A\" \\ 2", 512, true } },
        { "a stopped device keeps its names", head + R"("blockSize":0,"deviceName":"system","deviceType":"JACK","devStopped":1,"devErr":0})",
          LiveAudioState { "JACK", "system", 0, false } },
        { "a failed device", head + R"("blockSize":256,"deviceName":"system","deviceType":"JACK","devStopped":0,"devErr":1})",
          LiveAudioState { "JACK", "system", 256, false } },
        { "an empty device name", head + R"("blockSize":256,"deviceName":"","deviceType":"JACK"})", std::nullopt },
        { "no device type", head + R"("blockSize":256,"deviceName":"system"})", std::nullopt },
        { "no block size", head + R"("deviceName":"system","deviceType":"JACK"})", std::nullopt },
        { "a negative block size", head + R"("blockSize":-1,"deviceName":"system","deviceType":"JACK"})", std::nullopt },
        { "a block size past 32 bits", head + R"("blockSize":4294967296,"deviceName":"system","deviceType":"JACK"})", std::nullopt },
        { "not JSON", "no handshake", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ (live_state_from_hello (c.reply), c.expected) << c.name;

    EXPECT_EQ (err_gen_from_hello (R"({"devErrGen":3})"), 3u);
    // The largest 64-bit value must come back exactly; read through a double it would round up to
    // 2^64.
    EXPECT_EQ (err_gen_from_hello (R"({"devErrGen":18446744073709551615})"), UINT64_MAX);
    EXPECT_EQ (err_gen_from_hello (R"({"devErrGen":18446744073709551616})"), std::nullopt) << "past 64 bits";
    // Without the counter the result is empty, not 0, and the similarly named devErr is not taken
    // for it.
    EXPECT_EQ (err_gen_from_hello (R"({"devErr":0})"), std::nullopt);
}

TEST (EngineAudioState, DeviceListKeepsTypesWithDevices)
{
    // Of the five entries two survive. ALSA has no devices, Odd has a string where the array
    // belongs, and the last is no object. JACK loses only the number 7 from its devices, and the
    // entry without a type is kept under an empty type name.
    const auto list = parse_devices (R"({"current":"system","currentType":"JACK","types":[
        {"type":"ALSA","devices":[]},
        {"type":"JACK","devices":["system",7,"Desk \"A\""]},
        {"type":"Odd","devices":"system"},
        {"devices":["nameless"]},
        "not a type"]})");
    ASSERT_TRUE (list.has_value());
    EXPECT_EQ (list->current, "system");
    EXPECT_EQ (list->current_type, "JACK");
    EXPECT_EQ (list->types, (std::vector<bridge::base::CachedType> { { "JACK", { "system", "Desk \"A\"" } }, { "", { "nameless" } } }));

    // A current device that is not a string reads as empty, and an empty types array is still a
    // valid list. Only types of the wrong kind, or text that is not JSON, rejects the whole reply.
    const auto blank = parse_devices (R"({"current":5,"types":[]})");
    ASSERT_TRUE (blank.has_value());
    EXPECT_EQ (blank->current, "");
    EXPECT_TRUE (blank->types.empty());
    EXPECT_FALSE (parse_devices (R"({"current":"system","types":{}})").has_value());
    EXPECT_FALSE (parse_devices ("timeout").has_value());
}

// With per-track engines alone nothing answers engine-wide queries: asking anyway would hold
// the query lock for a whole time-out while a page's own queries wait behind it.
TEST (EngineAudioState, NothingIsAskedWithoutASharedEngine)
{
    const std::string rackmond = TOVEL_BIN_DIR "/rackmond", synth = TOVEL_TEST_PLUGIN_DIR "/TovelTestSynth.vst3";
    if (! fs::exists (rackmond) || ! fs::exists (synth))
        GTEST_SKIP() << "rackmond and the test plug-ins are built only in a full build";
    tovel_test::TempHome home;
    tovel_test::JackServer jack;
    ASSERT_TRUE (jack.running());
    // Set before the load, so that the engine started there finds the test's JACK server and not
    // the machine's default one.
    home.env().set ("JACK_DEFAULT_SERVER", jack.name());
    vh::set_engine_mode (false);
    const auto loaded = vh::load (rackmond, "t1", synth, std::nullopt, 48000);
    ASSERT_TRUE (loaded.ok()) << loaded.error();
    // An engine does run here, so the reads cannot pass merely because nothing is running.
    ASSERT_TRUE (vh::engine_running());

    // Held by this thread while another does the reads: a read that wanted the lock would block,
    // and locking it twice from one thread would be undefined.
    std::unique_lock<std::mutex> held (vh::GLOBAL_QUERY_LOCK);
    auto asked = std::async (std::launch::async, [] {
        const bool none = ! read_live_state() && ! read_err_gen();
        refresh_device_cache (true);
        return none;
    });
    const bool returned = asked.wait_for (20s) == std::future_status::ready;
    // Released before get(), since a read stuck on the lock would otherwise never finish and the
    // test would hang instead of failing.
    held.unlock();
    EXPECT_TRUE (returned) << "the reads waited for the engine-wide query lock";
    EXPECT_TRUE (asked.get());
    // Compared with the whole log: the refresh writes this one line and the two reads write
    // nothing.
    EXPECT_EQ (tovel_test::read_file (tovel_session_lib::config_dir() / "bridge.log"),
               "[bridge] device list unavailable, cache left as it was: no shared engine is running\n");
    EXPECT_FALSE (fs::exists (tovel_session_lib::config_dir() / "window_settings.json")) << "the cache was left as it was";
    vh::shutdown_all();
}
} // namespace
