/*
 * Sends the vst3_master_* commands as one of two tabs and checks both the returned text and the
 * exact lines that reach the engine. Three kinds of state carry over from call to call: which tab
 * holds the master, which tab holds the broadcast, and who has the audible output, which owner()
 * reports. Because a claim lasts until its holder stops or disables it, the steps inside a test
 * depend on their order. Refusals are checked to write nothing to the engine.
 */
#include "bridge/server/commands/master_commands.h"

#include "engine_commands_fixture.h"

#include <gtest/gtest.h>

#include <regex>

namespace
{
using namespace engine_commands_test;
using namespace std::chrono_literals;
namespace vh = tovel_session_lib::vst3_host;

// The names under which the two claims are refused. They are separate claims, and not_owner turns
// each into the error that the other tab should get.
const std::string NATIVE = "__native_master__";
const std::string BROADCAST = "__master_bcast__";

// One call and what it should cause. args is the raw JSON text of the arguments.
struct LineCase
{
    const char* name;
    std::uint64_t tab;
    std::string command;
    std::string args;
    std::string expected;
    // All that the engine receives from the call, each line with its line end; empty means that
    // nothing may be written.
    std::string lines;
};

using MasterCommands = EngineCommandTest;

TEST_F (MasterCommands, SettingLinesWithDefaultsAndClamps)
{
    start_engine (48000);
    // Values out of range are pulled to the nearest limit and values of the wrong type are
    // replaced by the default; neither is an error. The check is per argument: with "algo" given
    // as 1.0, the algorithm falls back to 2 while the threshold and release beside it are kept. A
    // map position may be negative, but an offset may not. Setting a value claims nothing, which
    // is why the second tab can set the gain after the first one did.
    const LineCase cases[] = {
        { "gain by default: unity over 120 ms", TAB_A, "vst3_master_gain", "{}", "null", "master_gain 1 120\n" },
        { "gain and ramp clamped above", TAB_A, "vst3_master_gain", R"({"gain":3,"ms":9000})", "null", "master_gain 1 5000\n" },
        { "and below", TAB_A, "vst3_master_gain", R"({"gain":-1,"ms":-5})", "null", "master_gain 0 0\n" },
        { "a gain given as text takes the default", TAB_A, "vst3_master_gain", R"({"gain":"0.5","ms":10})", "null",
          "master_gain 1 10\n" },
        { "limiter by default", TAB_A, "vst3_master_limit", "{}", "null", "master_limit -0.3 0.05 2\n" },
        { "a floating algorithm takes the default", TAB_A, "vst3_master_limit",
          R"({"threshold":-1,"release":0.2,"algo":1.0})", "null", "master_limit -1 0.2 2\n" },
        { "limiter algorithm", TAB_A, "vst3_master_limit", R"({"algo":1})", "null", "master_limit -0.3 0.05 1\n" },
        { "no position turns the map off", TAB_A, "vst3_master_map", "{}", "null", "master_map off\n" },
        { "a floating position counts as none", TAB_A, "vst3_master_map", R"({"p0":48000.0})", "null", "master_map off\n" },
        { "a position", TAB_A, "vst3_master_map", R"({"p0":-4800})", "null", "master_map -4800\n" },
        { "offset by default", TAB_A, "vst3_master_offset", "{}", "null", "master_offset 0\n" },
        { "offset", TAB_A, "vst3_master_offset", R"({"frames":64})", "null", "master_offset 64\n" },
        { "a negative offset is 0", TAB_A, "vst3_master_offset", R"({"frames":-64})", "null", "master_offset 0\n" },
        { "another tab may set a free master", TAB_B, "vst3_master_gain", R"({"gain":0.5})", "null", "master_gain 0.5 120\n" },
        { "stop: off, master input closed, unity gain at once", TAB_A, "vst3_master_stop", "{}", "null",
          "master 0\nmaster_input 0\nmaster_gain 1 0\n" },
        { "broadcast off", TAB_A, "vst3_master_broadcast_disable", "{}", "null", "master_broadcast 0\n" },
    };
    for (const auto& c : cases)
    {
        // The result and the lines are compared separately, since a command could return null and
        // still send the wrong text.
        const auto [result, lines] = call_and_lines (c.tab, c.command, c.args);
        EXPECT_EQ (result, c.expected) << c.name;
        EXPECT_EQ (lines, c.lines) << c.name;
    }
}

TEST_F (MasterCommands, MasterOnModeTable)
{
    start_engine (48000);
    struct Case
    {
        const char* name;
        std::string args;
        std::string expected;
        std::string lines;
        // Who holds the audible output after the call, which is a separate matter from the mode
        // sent to the engine.
        std::string owner;
    };
    // In order: the audible output, once taken, is only given back by a stop.
    const Case cases[] = {
        { "mode 3 selects master mode 0", R"({"mode":3})", "null", "master 0\n", "none" },
        { "mode 258 selects master mode 2 (low 8 bits)", R"({"mode":258})", "null", "master 2\n", "none" },
        { "mode 2", R"({"mode":2,"on":true})", "null", "master 2\n", "none" },
        { "mode 257 is refused (low 8 bits 1)", R"({"mode":257})", "error: use master_promote to become audible", "", "none" },
        { "mode 0", R"({"mode":0})", "null", "master 0\n", "none" },
        { "neither mode nor on", "{}", "null", "master 0\n", "none" },
        { "on false", R"({"on":false})", "null", "master 0\n", "none" },
        { "a floating mode falls back to on", R"({"mode":2.0})", "null", "master 0\n", "none" },
        { "a mode given as text falls back to on", R"({"mode":"1"})", "null", "master 0\n", "none" },
        { "mode -1 falls back to on, true promotes", R"({"mode":-1,"on":true})", "null", "master 1\n", "native-master" },
        { "mode 1 promotes", R"({"mode":1,"on":false})", "null", "master 1\n", "native-master" },
        { "a mode keeps the audible output", R"({"mode":0})", "null", "master 0\n", "native-master" },
    };
    for (const auto& c : cases)
    {
        // A whole, non-negative mode wins over "on": mode 1 with "on" false still promotes.
        // Otherwise "on" decides, and missing counts as false. Only the low 8 bits of a mode
        // count, so 258 = 256 + 2 selects 2, but 257 = 256 + 1 is refused, although a plain 1
        // promotes.
        const auto [result, lines] = call_and_lines (TAB_A, "vst3_master_on", c.args);
        EXPECT_EQ (result, c.expected) << c.name;
        EXPECT_EQ (lines, c.lines) << c.name;
        EXPECT_EQ (owner(), c.owner) << c.name;
    }
    // The last case switched to mode 0 and kept the output, so it takes this stop to give it back.
    EXPECT_EQ (call (TAB_A, "vst3_master_stop"), "null");
    EXPECT_EQ (owner(), "none") << "the stop gives the audible output back";
}

TEST_F (MasterCommands, StartClaimsTheMasterAndASampleRateMismatchKeepsTheClaim)
{
    // Skipped instead of failed where no engine can be found beside the test program.
    if (! engine_locatable())
        GTEST_SKIP() << "no engine can be located beside the test program";
    start_engine (48000);

    // The first number is the rate the tab asked for and the second the device's. The call fails
    // but is not undone completely: the audible output goes back while the claim on the master
    // stays, and the cases below rely on that.
    EXPECT_EQ (call (TAB_A, "vst3_master_start", R"({"sampleRate":44100})"),
               "error: sample-rate mismatch: engine 44100 vs daemon device 48000");
    EXPECT_EQ (owner(), "none") << "the audible output taken for the start is given back";
    EXPECT_FALSE (connected());
    // The second tab is shut out from each command that changes the master, even from stopping it,
    // so a failed start blocks it until the first tab stops.
    const std::vector<LineCase> refused = {
        { "the claim stays: another tab cannot start", TAB_B, "vst3_master_start", "{}", not_owner (NATIVE), "" },
        { "nor switch the master on", TAB_B, "vst3_master_on", R"({"mode":1})", not_owner (NATIVE), "" },
        { "nor set its gain", TAB_B, "vst3_master_gain", "{}", not_owner (NATIVE), "" },
        { "nor its limiter", TAB_B, "vst3_master_limit", "{}", not_owner (NATIVE), "" },
        { "nor its map", TAB_B, "vst3_master_map", R"({"p0":1})", not_owner (NATIVE), "" },
        { "nor its offset", TAB_B, "vst3_master_offset", "{}", not_owner (NATIVE), "" },
        { "nor stop it", TAB_B, "vst3_master_stop", "{}", not_owner (NATIVE), "" },
    };
    for (const auto& c : refused)
    {
        const auto [result, lines] = call_and_lines (c.tab, c.command, c.args);
        EXPECT_EQ (result, c.expected) << c.name;
        EXPECT_EQ (lines, c.lines) << c.name << ": nothing reaches the engine";
    }
    // Hello, stats and meters only read, so they answer a tab that does not hold the claim.
    const std::string hello = call (TAB_B, "vst3_master_hello");
    EXPECT_EQ (hello, json (R"({"protocol":1,"nativeMaster":1,"frameVersion":2,"sampleRate":48000})").dump())
        << "the handshake makes no ownership call";
    EXPECT_EQ (call (TAB_B, "vst3_master_stats"), json (R"({"fill":0,"received":0})").dump());
    // json(...) wraps the text as a string, so the result is a quoted string and its inner text is
    // compared character by character, down to the four decimals of the peaks.
    EXPECT_EQ (call (TAB_B, "vst3_master_meters"), json (R"({"peakL":0.0000,"peakR":0.0000})").dump());

    // Within 1 Hz of the device rate, audible when `audible` is not a boolean.
    const auto [started, lines] = call_and_lines (TAB_A, "vst3_master_start", R"({"sampleRate":48000.5,"audible":"no"})");
    EXPECT_EQ (started, "null");
    // The port differs from run to run, so just its form is checked. It may not begin with 0, as
    // "master_input 0" is what closes the input. The match covers the whole text, so a second line
    // would fail.
    EXPECT_TRUE (std::regex_match (lines, std::regex ("master_input [1-9][0-9]*\n"))) << lines;
    EXPECT_TRUE (wait_connected()) << "the engine connects to the announced port";
    EXPECT_EQ (owner(), "native-master");
    EXPECT_EQ (call (TAB_A, "vst3_master_start"), "null") << "its owner may start it again, with no rate";

    // Stopping gives up both the output and the claim, which the next start by the other tab
    // shows.
    EXPECT_EQ (call (TAB_A, "vst3_master_stop"), "null");
    EXPECT_EQ (owner(), "none");
    EXPECT_EQ (call (TAB_B, "vst3_master_start", R"({"audible":false})"), "null") << "the stop released the claim";
    EXPECT_EQ (owner(), "none") << "an inaudible start leaves the output alone";
    // An inaudible start claims the master just like an audible one, so now the first tab is the
    // one refused.
    EXPECT_EQ (call (TAB_A, "vst3_master_gain"), not_owner (NATIVE));
}

TEST_F (MasterCommands, BroadcastOwnership)
{
    // Asked before start_engine on purpose: with no engine running the answer is false, not an
    // error.
    EXPECT_EQ (call (TAB_A, "vst3_master_broadcast_supported"), "false") << "no shared engine";
    start_engine (48000);
    EXPECT_EQ (call (TAB_B, "vst3_master_broadcast_supported"), "true");

    const auto [enabled, lines] = call_and_lines (TAB_A, "vst3_master_broadcast_enable", "{}");
    EXPECT_EQ (enabled, "null");
    // As with the master input, a port above 0 switches the broadcast on and 0 switches it off.
    EXPECT_TRUE (std::regex_match (lines, std::regex ("master_broadcast [1-9][0-9]*\n"))) << lines;
    // The order matters: once the owner has switched the broadcast off, the other tab may do so
    // too, although it is already off, and the engine is sent the line again.
    const std::vector<LineCase> steps = {
        { "another tab cannot take it", TAB_B, "vst3_master_broadcast_enable", "{}", not_owner (BROADCAST), "" },
        { "nor switch it off", TAB_B, "vst3_master_broadcast_disable", "{}", not_owner (BROADCAST), "" },
        { "the owner switches it off", TAB_A, "vst3_master_broadcast_disable", "{}", "null", "master_broadcast 0\n" },
        { "which frees it for another tab", TAB_B, "vst3_master_broadcast_disable", "{}", "null", "master_broadcast 0\n" },
    };
    for (const auto& c : steps)
    {
        const auto [result, written] = call_and_lines (c.tab, c.command, c.args);
        EXPECT_EQ (result, c.expected) << c.name;
        EXPECT_EQ (written, c.lines) << c.name;
    }
    // The second tab can take the broadcast now, so its own disable before this left no claim
    // behind.
    EXPECT_EQ (call (TAB_B, "vst3_master_broadcast_enable"), "null");
    EXPECT_EQ (call (TAB_A, "vst3_master_broadcast_disable"), not_owner (BROADCAST));
}

TEST_F (MasterCommands, BroadcastUnsupportedByAnEngineThatDoesNotAnnounceIt)
{
    // Has to be set before start_engine, so that the engine reports this text when it starts. It
    // announces the native master but has no entry for the broadcast.
    env.set ("TOVEL_FAKE_READY", R"({"ready":true,"multi":1,"sched":1,"native_master":1,"sample_rate":48000,"buffer_size":256})");
    start_engine (48000);
    // The same question was answered with true in the test above, so a running engine alone is not
    // enough.
    EXPECT_EQ (call (TAB_A, "vst3_master_broadcast_supported"), "false");
}
} // namespace
