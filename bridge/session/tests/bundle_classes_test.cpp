/*
 * Checks how the output of a VST3 inspector process becomes plug-in records or one error text.
 * Strings go straight to parse_inspector_output first; after that vst3_inspect_with starts real
 * processes, a fake program steered by environment variables and then the built rackmond, and the
 * last test enters through vst3_inspect_impl. The variables have to be set before each start,
 * since the child takes them from this process. Many error texts are compared word for word, so
 * rewording a message in the library means changing it here too.
 */
#include "bridge/session/core/line_reader.h"
#include "bridge/session/plugins/bundle_classes.h"

#include "test_support/ChildProcess.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using tovel_session_lib::parse_inspector_output;
using tovel_session_lib::vst3_inspect_with;
using tovel_session_lib::Vst3SubPlugin;

namespace
{
const fs::path FAKE_INSPECTOR = TOVEL_TEST_PROGRAM_DIR "/fake_inspector";
const fs::path RACKMOND = TOVEL_BIN_DIR "/rackmond";

// Serves both as input and as expected value: one test parses it and compares the record's JSON
// with this same text. The table below also edits it by searching for exact pieces such as
// "vendor":"Tovel", so spacing and spelling matter here.
const std::string FX
    = R"({"name":"Fx","vendor":"Tovel","version":"1.0.0","category":"Fx","format":"VST3","unique_id":-1414743738,"num_inputs":2,"num_outputs":2,"is_instrument":false})";
const std::string SYNTH
    = R"({"name":"Synth","vendor":"Tovel","version":"1.0.0","category":"Instrument|Synth","format":"VST3","unique_id":7,"num_inputs":0,"num_outputs":2,"is_instrument":true})";

// Brackets around records (built by appending: GCC 12 warns falsely on "[" + text).
std::string array_of (const std::string& inner)
{
    std::string out = "[";
    out += inner;
    out += "]";
    return out;
}

// The full text of a parse failure: the problem, then the untouched output. With empty output the
// text still ends with the marker and its line feed.
std::string with_raw (const std::string& problem, const std::string& out)
{
    return "parse: " + problem + "\n--- raw stdout ---\n" + out;
}

TEST (PluginInspect, ReadsTheInspectorsArray)
{
    // Equal in shape to FX except that is_instrument is absent. It is placed on a second line
    // below, so its length is also the column of its closing brace, where the missing field is
    // noticed.
    const std::string missing = R"({"name":"Fx","vendor":"v","version":"1","category":"Fx","format":"VST3","unique_id":1,"num_inputs":2,"num_outputs":2})";
    struct Case
    {
        const char* name;
        std::string out;
        std::vector<std::string> names; // the records read, or
        std::string error;              // the error text
    };
    // Swaps the first occurrence only. A piece that is not in the text makes find return npos and
    // replace throw, so a case cannot silently run on unedited input.
    auto replacing = [] (std::string text, const std::string& from, const std::string& to) {
        return text.replace (text.find (from), from.size(), to);
    };
    // Some numbers sit right at a limit: 2147483648 is one more than the largest 32-bit signed
    // value, and 2.0 is refused although it is whole. In the last case a bracket, a quote and
    // 100,000 letters make 100,002 bytes, so the end of input is at column 100,003.
    const Case cases[] = {
        { "an empty array", "[]", {}, "" },
        { "records in the engine's order, white space around", " \n" + array_of (SYNTH + "," + FX) + "\n", { "Synth", "Fx" }, "" },
        { "extra keys are dropped", array_of (replacing (FX, "{", R"({"extra":[1,{"name":2}],"bundle_id":"x",)")), { "Fx" }, "" },
        { "nothing at all", "", {},
          with_raw ("syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1", "") },
        { "a missing is_instrument", array_of (FX + ",\n" + missing), {},
          with_raw ("missing field `is_instrument` at line 2 column " + std::to_string (missing.size()), array_of (FX + ",\n" + missing)) },
        { "a repeated field", array_of (replacing (FX, R"("vendor":"Tovel")", R"("vendor":"Tovel","name":"Again")")), {},
          "duplicate" },
        { "null for a text", array_of (replacing (FX, R"("Tovel")", "null")), {}, "invalid type: null, expected a string" },
        { "a fraction for a count", array_of (replacing (FX, R"("num_inputs":2)", R"("num_inputs":2.0)")), {},
          "invalid type: floating point `2.0`, expected i32" },
        { "a count beyond 32 bits", array_of (replacing (FX, R"("num_outputs":2)", R"("num_outputs":2147483648)")), {},
          "invalid value: integer `2147483648`, expected i32" },
        { "a number for the flag", array_of (replacing (FX, "false", "0")), {}, "invalid type: integer `0`, expected a boolean" },
        { "an object, not an array", FX, {}, "invalid type: map, expected a sequence" },
        { "text after the array", "[] []", {}, "syntax error while parsing value - unexpected '['; expected end of input" },
        { "an unclosed text of 100,000 bytes is quoted whole with its place",
          "[\"" + std::string (100000, 'a'), {}, "missing closing quote; last read: '\"" + std::string (100000, 'a') + "' at line 1 column 100003" },
    };
    // An empty error text marks a case that has to succeed. For the others the error is checked in
    // three places: its prefix, the expected fragment somewhere inside, and the raw output at its
    // end.
    for (const auto& c : cases)
    {
        const auto result = parse_inspector_output (c.out);
        if (c.error.empty())
        {
            ASSERT_TRUE (result.ok()) << c.name << ": " << result.error();
            std::vector<std::string> names;
            for (const auto& r : *result)
                names.push_back (r.name);
            EXPECT_EQ (names, c.names) << c.name;
        }
        else
        {
            ASSERT_FALSE (result.ok()) << c.name;
            EXPECT_EQ (result.error().rfind ("parse: ", 0), 0u) << c.name;
            EXPECT_NE (result.error().find (c.error), std::string::npos) << c.name << ": " << result.error();
            // The marker with its line feed is 19 bytes, so this cuts out exactly the marker and
            // the output. For the output "[] []" that is the last 24 bytes.
            EXPECT_EQ (result.error().substr (result.error().size() - c.out.size() - 19), "--- raw stdout ---\n" + c.out)
                << c.name;
        }
    }
    // The table asks only for the word "duplicate"; here the field's name and the start of its
    // position are checked as well.
    const auto repeated = parse_inspector_output (array_of (replacing (FX, R"("vendor":"Tovel")", R"("vendor":"Tovel","name":"Again")")));
    EXPECT_NE (repeated.error().find ("duplicate field `name` at line 1 column"), std::string::npos) << repeated.error();

    const auto fx = parse_inspector_output (array_of (FX));
    ASSERT_TRUE (fx.ok());
    EXPECT_EQ (fx->front().unique_id, -1414743738);
    // Compared as parsed JSON, so key order and white space do not count, but a lost, added or
    // retyped field does.
    EXPECT_EQ (tovel_session_lib::vst3_sub_plugin_json (fx->front()), nlohmann::json::parse (FX));
}

TEST (PluginInspect, FakeEngine)
{
    tovel_test::ScopedEnv env;
    struct Case
    {
        const char* name;
        std::string mode, out, err, exit;
        std::string result; // the error text, or "" for an empty list, or "ok" for one record
    };
    // The error quotes the last stderr line that is not empty, without its leading blanks and cut
    // to 200 characters: 300 x's followed by two line feeds give 200 x's. Stderr counts for
    // nothing when the exit is 0. In the output that is not UTF-8, the bracket and the quote are
    // bytes 0 and 1, so the broken sequence is at byte 2. The flood case would lock up a caller
    // that read stdout to its end before touching stderr.
    const Case cases[] = {
        { "prints an empty array", "", "[]", "", "", "" },
        { "prints nothing", "", "", "", "", with_raw ("syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1", "") },
        { "exits 3", "", "", "  {\"error\":\"no VST3 sub-plugins found in /x.vst3\"}\n", "3",
          R"(rackmond exit Some(3): {"error":"no VST3 sub-plugins found in /x.vst3"})" },
        { "exits 0 after a stderr line", "", "[]", "a warning\n", "", "" },
        { "is killed", "kill", "[", "half a line", "", "rackmond exit None: ended by signal 9 (SIGKILL): half a line" },
        { "ends after many lines", "", "", "a plug-in's line\n" + std::string (300, 'x') + "\n\n", "4",
          "rackmond exit Some(4): " + std::string (200, 'x') },
        { "stderr that is not UTF-8", "", "", "bad \xff byte", "5", "rackmond exit Some(5): bad \xEF\xBF\xBD byte" },
        { "stdout that is not UTF-8", "", "[\"\xc3\"]", "", "", "invalid utf-8 sequence in rackmond output at byte 2" },
        { "fills stderr before writing stdout", "flood", "[]", "", "", "" },
        { "leaves a helper holding the pipes", "orphan", array_of (FX), "", "", "ok" },
    };
    for (const auto& c : cases)
    {
        // All four variables are set for every case, empty ones included, so that a mode or an
        // exit code from the case before does not carry over.
        env.set ("TOVEL_FAKE_INSPECTOR_MODE", c.mode);
        env.set ("TOVEL_FAKE_INSPECTOR_OUT", c.out);
        env.set ("TOVEL_FAKE_INSPECTOR_ERR", c.err);
        env.set ("TOVEL_FAKE_INSPECTOR_EXIT", c.exit);
        const auto result = vst3_inspect_with (FAKE_INSPECTOR, "/x.vst3", std::chrono::seconds (10));
        if (c.result.empty() || c.result == "ok")
        {
            ASSERT_TRUE (result.ok()) << c.name << ": " << result.error();
            EXPECT_EQ (result->size(), c.result.empty() ? 0u : 1u) << c.name;
        }
        else
            EXPECT_EQ (result.error(), c.result) << c.name;
    }

    // In this mode the record reports what the program was given: its name is the path received
    // and its version tells the state of stdin. The blank and the semicolon would split the path
    // if a shell were involved.
    env.set ("TOVEL_FAKE_INSPECTOR_MODE", "probe");
    const auto probed = vst3_inspect_with (FAKE_INSPECTOR, "/a b/Fx;rm.vst3");
    ASSERT_TRUE (probed.ok()) << probed.error();
    EXPECT_EQ (probed->front().name, "/a b/Fx;rm.vst3") << "the path is the one argument, unchanged";
    EXPECT_EQ (probed->front().version, "stdin at end");

    // Here no process runs at all, so the error is the start failure itself, without an exit
    // status or raw output.
    EXPECT_EQ (vst3_inspect_with ("/no/such/rackmond", "/x.vst3").error(), "spawn /no/such/rackmond: No such file or directory");
}

// Output past the bound of an engine's line is not kept: the inspection fails with that, not
// with what the bridge could hold of it.
TEST (PluginInspect, OutputPastTheBoundIsDiscarded)
{
    tovel_test::ScopedEnv env;
    // The amount follows the reader's constant, while the error text below spells out 128 MiB; a
    // new bound needs that text changed too. The long limit leaves time to move that much data
    // through a pipe.
    env.set ("TOVEL_FAKE_INSPECTOR_SPILL", std::to_string (tovel_session_lib::process::LineReader::MAX_LINE));
    env.set ("TOVEL_FAKE_INSPECTOR_OUT", "[]");
    const auto result = vst3_inspect_with (FAKE_INSPECTOR, "/x.vst3", std::chrono::seconds (60));
    EXPECT_EQ (result.error(), "rackmond inspector output (more than 128 MiB, discarded)");
}

// A plug-in whose loading never ends: the inspector is killed and reaped at the limit.
TEST (PluginInspect, HangingEngineIsStopped)
{
    tovel_test::ScopedEnv env;
    env.set ("TOVEL_FAKE_INSPECTOR_MODE", "hang");
    // An unfinished array is already written when the limit strikes. The error still has to be the
    // timeout, not a parse failure of the part that came.
    env.set ("TOVEL_FAKE_INSPECTOR_OUT", "[");
    const auto result = vst3_inspect_with (FAKE_INSPECTOR, "/x.vst3", std::chrono::seconds (1));
    // The limit of one second appears in the text. The waitpid below returns a pid only if some
    // child has ended without being reaped; with no children left it returns -1.
    EXPECT_EQ (result.error(), "rackmond inspection timed out after 1 s; the inspector was stopped");
    // Reaped: no child of ours is left as a zombie.
    EXPECT_LE (::waitpid (-1, nullptr, WNOHANG), 0);
}

TEST (PluginInspect, RealEngineOnTheTestPlugins)
{
    if (! fs::exists (RACKMOND))
        GTEST_SKIP() << "no rackmond in " TOVEL_BIN_DIR;
    const std::string plugins = TOVEL_TEST_PLUGIN_DIR;
    // Run directly to see the bare exit code. Exit 1 is taken as a rackmond without an inspector
    // and skips the test, whereas 2 and 3 are inspector answers that are checked further down.
    const auto probe = tovel_test::runProgram ({ RACKMOND.string(), plugins + "/TovelTestFx.vst3" }, {}, std::chrono::seconds (60));
    if (probe.exitCode == 1)
        GTEST_SKIP() << "rackmond has no inspector yet";

    struct Case
    {
        // Used twice: as the bundle's file name without its extension and as the name expected in
        // its single record.
        const char* bundle;
        bool instrument;
    };
    const Case cases[] = {
        { "TovelTestSynth", true },
        { "TovelTestFx", false },
        { "TovelTestMonoFx", false },
        { "TovelTestNoInputFx", false },
    };
    for (const auto& c : cases)
    {
        const auto result = vst3_inspect_with (RACKMOND, plugins + "/" + c.bundle + ".vst3");
        ASSERT_TRUE (result.ok()) << c.bundle << ": " << result.error();
        ASSERT_EQ (result->size(), 1u) << c.bundle;
        EXPECT_EQ (result->front().name, c.bundle);
        EXPECT_EQ (result->front().format, "VST3") << c.bundle;
        EXPECT_EQ (result->front().is_instrument, c.instrument) << c.bundle;
    }
    const std::string empty = plugins + "/TovelEmpty.vst3";
    EXPECT_EQ (vst3_inspect_with (RACKMOND, empty).error(),
               R"(rackmond exit Some(3): {"error":"no VST3 sub-plugins found in )" + empty + R"("})");
    // A missing bundle exits with 2, an empty one with 3. Only the prefix is compared here, which
    // leaves the wording after it free.
    EXPECT_EQ (vst3_inspect_with (RACKMOND, plugins + "/Missing.vst3").error().rfind ("rackmond exit Some(2): ", 0), 0u);
}

// The inspection started through the bridge's own locator: beside this test program there is no
// rackmond, so the locator's text comes back unchanged.
TEST (PluginInspect, LocatorFailureIsPassedOn)
{
    // With a rackmond in this folder the locator could succeed and the expected failure would not
    // come, so the test steps aside.
    if (fs::exists (fs::path (TOVEL_BUILD_DIR) / "tests" / "rackmond"))
        GTEST_SKIP();
    const auto result = tovel_session_lib::vst3_inspect_impl ("/x.vst3");
    EXPECT_EQ (result.error().rfind ("rackmond binary not found", 0), 0u) << result.error();
}
} // namespace
