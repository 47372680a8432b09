/*
 * Sends engine-wide commands through the router and checks both ends: the reply the page would get
 * and the text lines that reach a fake engine. With a shared engine running, call_and_lines
 * captures the two together, so a refused command can be shown to have written nothing. Per-track
 * engines are checked through the input log of each. The engine mode is a program-wide flag that
 * these tests set through the router and read back directly. The last tests cover an engine that
 * never answers and no shared engine at all.
 */
#include "bridge/server/commands/engine_commands.h"

#include "bridge/session/engines/track_commands.h"
#include "engine_commands_fixture.h"
#include "test_support/Eventually.h"

#include <gtest/gtest.h>

namespace
{
using namespace engine_commands_test;
using namespace std::chrono_literals;
namespace vh = tovel_session_lib::vst3_host;

// Replies are compared as text, so the keys must stand in the alphabetical order in which the JSON
// library writes them.
const std::string OWNER_NONE_CLOSED = R"({"arbitrated":true,"audibleOwner":"none","daemonDeviceOpen":false,)"
                                      R"("deviceHandlesArbitrated":false,"legacyDeviceOpen":false})";

// One command with the reply it must give and the lines it must cause.
struct LineCase
{
    const char* name;
    std::string command;
    // JSON text, parsed by call before the dispatch.
    std::string args;
    // A command that succeeds without data replies "null"; a failure reads "error: " and its
    // sentence.
    std::string expected;
    // Each line ends in a line break, and an empty text means that nothing may be written.
    std::string lines;
};

using EngineWideCommands = EngineCommandTest;

TEST_F (EngineWideCommands, LinesToTheSharedEngine)
{
    start_engine (48000);
    ASSERT_EQ (call (TAB_A, "vst3_set_engine_mode", R"({"multi":true})"), "null");
    // A success reply does not prove that a line was sent: zero frames and the mode switch both
    // reply null and write nothing. Commands are separated by line breaks, so a device name with
    // one inside would reach the engine as two commands, "quit" being the second; it is refused
    // before any write. Buffer sizes follow the unsigned 32-bit rule, where 4294967424 is 2^32 +
    // 128 and gives 128.
    const LineCase cases[] = {
        { "tempo by default", "vst3_set_bpm", "{}", "null", "bpm 120\n" },
        { "tempo", "vst3_set_bpm", R"({"bpm":98.5})", "null", "bpm 98.5\n" },
        { "arguments that are not an object read as absent", "vst3_set_bpm", "[1,2]", "null", "bpm 120\n" },
        { "a tempo given as text takes the default", "vst3_set_bpm", R"({"bpm":"90"})", "null", "bpm 120\n" },
        { "stopped by default", "vst3_transport", "{}", "null", "transport stop\n" },
        { "playing", "vst3_transport", R"({"playing":true})", "null", "transport play\n" },
        { "a flag is only true or false", "vst3_transport", R"({"playing":1})", "null", "transport stop\n" },
        { "position by default", "vst3_set_position", "{}", "null", "setpos 0\n" },
        { "position", "vst3_set_position", R"({"sec":12.25})", "null", "setpos 12.25\n" },
        { "buffer by default", "vst3_set_buffer_size", "{}", "null", "buffer_size 256\n" },
        { "a negative buffer takes the default", "vst3_set_buffer_size", R"({"frames":-128})", "null", "buffer_size 256\n" },
        { "a floating buffer takes the default", "vst3_set_buffer_size", R"({"frames":128.0})", "null", "buffer_size 256\n" },
        { "a buffer's low 32 bits", "vst3_set_buffer_size", R"({"frames":4294967424})", "null", "buffer_size 128\n" },
        { "a zero buffer writes nothing", "vst3_set_buffer_size", R"({"frames":0})", "null", "" },
        { "output device", "vst3_set_output_device", R"({"name":"Out 1/2"})", "null", "output_device Out 1/2\n" },
        { "an empty output device is refused first", "vst3_set_output_device", R"({"name":""})", "error: empty device name", "" },
        { "an output device is required", "vst3_set_output_device", R"({"name":7})", "error: missing name", "" },
        { "a line break in an output device writes nothing", "vst3_set_output_device", R"({"name":"a\nquit"})",
          "error: invalid control character in device name", "" },
        { "delay bus by default", "vst3_bus_delay_set", "{}", "null", "bus_delay_set 0.25 0.3 12000\n" },
        { "delay bus values pass unchanged", "vst3_bus_delay_set", R"({"time":2,"feedback":1.5,"lowpass":-3})", "null",
          "bus_delay_set 2 1.5 -3\n" },
        { "reverb bus by default", "vst3_bus_verb_set", "{}", "null", "bus_verb_set 0.5 0.5 0.5 1\n" },
        { "reverb bus", "vst3_bus_verb_set", R"({"size":0.9,"decay":0.1,"damping":0,"width":0.25})", "null",
          "bus_verb_set 0.9 0.1 0 0.25\n" },
        { "the engine mode writes nothing", "vst3_set_engine_mode", R"({"multi":true})", "null", "" },
    };
    for (const auto& c : cases)
    {
        // Reply and lines come from the same single call, and both are checked even if the first
        // differs.
        const auto [result, lines] = call_and_lines (TAB_A, c.command, c.args);
        EXPECT_EQ (result, c.expected) << c.name;
        EXPECT_EQ (lines, c.lines) << c.name;
    }
}

TEST_F (EngineWideCommands, LinesToEveryPerTrackEngine)
{
    // The pair is the size requested and the size an engine reported, with 0 for none. It goes
    // from [0,0] to [0,256] once engines are loaded and to [128,256] after the request for 128,
    // since the reported size stays as it was.
    EXPECT_EQ (call (TAB_A, "vst3_get_buffer_size"), "[0,0]") << "nothing requested, no engine reported";
    for (const std::string id : { "a", "b" })
    {
        log_to (id);
        const auto loaded = vh::load (engine_test::fake_engine(), id, bundle, std::nullopt, 48000);
        ASSERT_TRUE (loaded.ok()) << loaded.error();
    }
    EXPECT_EQ (call (TAB_A, "vst3_get_buffer_size"), "[0,256]") << "the size an engine reported";

    // The order matters, because the log below is compared as one text. The output device comes
    // last among the commands a per-track engine receives, which makes its line the sign that the
    // earlier ones have arrived.
    for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>> {
             { "vst3_set_bpm", R"({"bpm":90})" },
             { "vst3_transport", R"({"playing":true})" },
             { "vst3_set_position", R"({"sec":1.5})" },
             { "vst3_set_buffer_size", R"({"frames":128})" },
             { "vst3_set_output_device", R"({"name":"Out"})" },
             { "vst3_bus_verb_set", "{}" },
         })
        EXPECT_EQ (call (TAB_A, command, args), "null") << command;
    EXPECT_EQ (call (TAB_A, "vst3_get_buffer_size"), "[128,256]");

    // The bus settings are the shared engine's alone: no per-track engine gets them.
    const std::string expected = "bpm 90\ntransport play\nsetpos 1.5\nbuffer_size 128\noutput_device Out\n";
    for (const std::string id : { "a", "b" })
    {
        std::string read;
        // An engine is a separate process and logs in its own time, so the log is read again every
        // 10 ms for up to 4 s. The outcome of the wait is not checked: after a timeout the
        // comparison below fails and shows what had arrived.
        tovel_test::eventually ([&] {
            read = log (id, "in");
            return read.find ("output_device") != std::string::npos;
        }, 4s, 10ms);
        EXPECT_EQ (read, expected) << "engine of track " << id;
    }

    EXPECT_EQ (call (TAB_A, "vst3_set_engine_mode", R"({"multi":true})"), "null");
    EXPECT_TRUE (vh::MULTI_MODE.load());
    // A pid of -1 would mean that the track has no engine any more.
    EXPECT_NE (engine_test::track_pid ("a"), -1) << "changing the mode stops no engine";
    // The flag is true at this point, so the wrong kind visibly switches it off and does not
    // merely leave it alone.
    EXPECT_EQ (call (TAB_A, "vst3_set_engine_mode", R"({"multi":"yes"})"), "null");
    EXPECT_FALSE (vh::MULTI_MODE.load()) << "a flag that is not a boolean is false";
}

// The record is read twice to show what master_on changes: the audible owner goes from none to
// native-master and the daemon's device from closed to open, while the other fields stay the same.
TEST_F (EngineWideCommands, OutputOwnerRecord)
{
    EXPECT_EQ (call (TAB_A, "vst3_output_owner"), OWNER_NONE_CLOSED) << "before any master start, no engine";
    start_engine (48000);
    ASSERT_EQ (call (TAB_A, "vst3_master_on", R"({"on":true})"), "null");
    EXPECT_EQ (call (TAB_A, "vst3_output_owner"),
               R"({"arbitrated":true,"audibleOwner":"native-master","daemonDeviceOpen":true,)"
               R"("deviceHandlesArbitrated":false,"legacyDeviceOpen":false})");
}

TEST_F (EngineWideCommands, DeviceQueriesPassTheEngineRepliesOn)
{
    start_engine (48000);
    const std::string devices = call (TAB_A, "vst3_audio_devices");
    // Wrapping the text in json makes it a JSON string, so dump adds the outer quotes and escapes
    // the inner ones. Had the router parsed the engine's reply, an object without them would come
    // back.
    EXPECT_EQ (devices, json (R"({"current":"system","currentType":"JACK","types":[]})").dump())
        << "the reply text as one string, unparsed";
    EXPECT_EQ (call (TAB_A, "vst3_set_audio_device", R"({"typeName":"JACK","deviceName":"system"})"),
               json (R"({"ok":true,"error":"","type":"JACK","name":"system","rate":48000,"buffer":256})").dump());

    // The rows also fix the order of the checks: a missing type is reported before the device is
    // looked at. Names made only of blanks count as empty, and "||" is refused because it would
    // split the engine's line in the wrong place.
    const LineCase refused[] = {
        { "the type is required", "vst3_set_audio_device", R"({"deviceName":"system"})", "error: missing typeName", "" },
        { "then the device", "vst3_set_audio_device", R"({"typeName":"JACK","deviceName":null})", "error: missing deviceName", "" },
        { "the engine line's separator in the type", "vst3_set_audio_device", R"({"typeName":"A||B","deviceName":"x"})",
          "error: invalid device identifier", "" },
        { "a line break", "vst3_set_audio_device", R"({"typeName":"JACK","deviceName":"x\nquit"})",
          "error: invalid device identifier", "" },
        { "a blank type", "vst3_set_audio_device", R"({"typeName":"  ","deviceName":"x"})", "error: empty device type", "" },
        { "a blank device", "vst3_set_audio_device", R"({"typeName":"JACK","deviceName":" "})", "error: empty device name", "" },
    };
    for (const auto& c : refused)
    {
        const auto [result, lines] = call_and_lines (TAB_A, c.command, c.args);
        EXPECT_EQ (result, c.expected) << c.name;
        EXPECT_EQ (lines, c.lines) << c.name;
    }
}

TEST_F (EngineWideCommands, QueriesOfASilentEngineTimeOut)
{
    // This has to come before the start, because a process receives its environment when it is
    // launched.
    env.set ("TOVEL_FAKE_SILENT", "1");
    start_engine (48000);
    // Each query has its own sentence for a missing answer, and the handshake takes silence as a
    // sign of an older daemon. The lines field is left empty and is not compared in this test.
    const LineCase cases[] = {
        { "handshake", "vst3_master_hello", "{}", "error: no handshake \u2014 this daemon predates master_hello", "" },
        { "meters", "vst3_master_meters", "{}", "error: timeout waiting for master meters", "" },
        { "statistics", "vst3_master_stats", "{}", "error: timeout waiting for master stats", "" },
        { "device list", "vst3_audio_devices", "{}", "error: timeout waiting for audio device list", "" },
        { "device switch", "vst3_set_audio_device", R"({"typeName":"JACK","deviceName":"system"})",
          "error: timeout waiting for audio device switch", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (call (TAB_A, c.command, c.args), c.expected) << c.name;
}

// No engine is started here. Meters and statistics then fail with the same sentences as for a
// silent engine, but the broadcast question has a plain answer, false, and is no error.
TEST_F (EngineWideCommands, QueriesWithoutASharedEngineTimeOut)
{
    EXPECT_EQ (call (TAB_A, "vst3_master_meters"), "error: timeout waiting for master meters");
    EXPECT_EQ (call (TAB_A, "vst3_master_stats"), "error: timeout waiting for master stats");
    EXPECT_EQ (call (TAB_A, "vst3_master_broadcast_supported"), "false");
}
} // namespace
