/*
 * Drives the audio insert and VST3 commands by name with JSON arguments and checks the reply or
 * the error text that comes back. Two plain tests cover the order of the argument checks and the
 * rule for plug-in folders. The InsertEngine tests copy built test plug-ins into a temporary HOME,
 * make the engine reachable beside the test program, and then load, process, query and unload
 * inserts. A tab number tells connections apart, so one insert id can stand for two inserts.
 * Several tests compare the size of the shared instance map before and after, to show that nothing
 * stays registered.
 */
#include "bridge/server/commands/insert_commands.h"
#include "bridge/server/commands/router.h"
#include "bridge/server/vst3_host_binary.h"
#include "bridge/session/plugins/audio_insert.h"
#include "bridge/session/engines/engine_locator.h"
#include "test_support/TempHome.h"
#include "dispatch_outcome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{
namespace fs = std::filesystem;
using namespace bridge::server;
using nlohmann::json;

// Two connection numbers. The tests use the same insert id under both, so a mix-up between
// connections would show.
constexpr std::uint64_t TAB_A = 8301;
constexpr std::uint64_t TAB_B = 8302;
const fs::path RACKMOND = TOVEL_BIN_DIR "/rackmond";
const fs::path PLUGINS = TOVEL_TEST_PLUGIN_DIR;

using tovel_test::call;

// Makes an empty file. The parent folders come first because an ofstream does not create them; a
// file already there would be truncated.
void touch (const fs::path& path)
{
    fs::create_directories (path.parent_path());
    std::ofstream (path) << "";
}

// Size of the process-wide instance map, read under its lock. Callers compare it with a count
// taken earlier and not with zero, so inserts registered before the test do not matter.
std::size_t registered()
{
    std::lock_guard guard (tovel_session_lib::audio_insert::instances::INSTANCES.lock);
    return tovel_session_lib::audio_insert::instances::INSTANCES.map.size();
}

// Each case is wrong in a chosen way, and the error that wins shows which check runs first. The
// text from call() is "error: " plus the message on failure, or the dumped JSON on success, so a
// command without a result gives "null".
TEST (InsertCommands, CommandClassComesFirst)
{
    const std::string wrong = "error: Wrong audio insert command class";
    struct Case
    {
        const char* name;
        std::string command;
        json args;
        std::string expected;
    };
    // With empty arguments audio_insert_request lacks both cmd and id, and the class error wins,
    // so the class is checked first. With cmd 1 and audio_insert_control the value is not
    // "process", so it passes the class check and fails later as an unknown command.
    const Case cases[] = {
        { "a state request is not a block", "audio_insert_request", { { "id", "lane" }, { "request", { { "cmd", "state" } } } }, wrong },
        { "nor is a request without cmd", "audio_insert_request", { { "id", "lane" } }, wrong },
        { "the class is checked before the id", "audio_insert_request", json::object(), wrong },
        { "a block is not a control request", "audio_insert_control", { { "request", { { "cmd", "process" } } } }, wrong },
        { "a control request reaches the insert", "audio_insert_control", { { "id", "lane" }, { "request", { { "cmd", "state" } } } },
          "error: Audio insert is not loaded" },
        { "a cmd that is not a text is a control request", "audio_insert_control", { { "id", "lane" }, { "request", { { "cmd", 1 } } } },
          "error: Unknown audio insert command" },
        { "a block reaches the insert client", "audio_insert_request", { { "id", "lane" }, { "request", { { "cmd", "process" } } } },
          "error: Invalid PCM block" },
        { "control without id", "audio_insert_control", { { "request", { { "cmd", "reset" } } } }, "error: missing id" },
        { "state without id", "audio_insert_state", json::object(), "error: missing id" },
        { "unloading an unknown insert is no error", "audio_insert_unload", { { "id", "none" } }, "null" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (call (TAB_A, c.command, c.args), c.expected) << c.name;
}

// The check works on the resolved path alone: the plug-in libraries here are empty files that
// could not be loaded, yet Local.vst3 is accepted.
TEST (InsertCommands, PluginPathsGoThroughTheFolderPolicy)
{
    tovel_test::TempHome home;
    tovel_test::TempDir elsewhere;
    elsewhere.write ("Stray.vst3/Contents/x86_64-linux/Stray.so", "");
    touch (home.home() / ".vst3/Local.vst3/Contents/x86_64-linux/Local.so");
    fs::create_directory_symlink (home.home() / ".vst3/Local.vst3", home.home() / ".vst3/Alias.vst3");

    // Alias.vst3 is a link to Local.vst3 in the same folder, so the answer names Local.vst3. Code
    // that kept the link's name could later open something else if the link were changed.
    EXPECT_EQ (validate_plugin_path ((home.home() / ".vst3/Alias.vst3").string()).value(),
               fs::canonical (home.home() / ".vst3/Local.vst3").string())
        << "the canonical path is used from then on";
    EXPECT_EQ (validate_plugin_path ((elsewhere.path() / "Stray.vst3").string()).error(),
               "plugin outside the authorized VST3 folders");
    EXPECT_EQ (validate_plugin_path ("").error(), "empty plugin path");
    // The same refusal must reach the page through the command, now with the "error: " prefix that
    // call() adds.
    EXPECT_EQ (call (TAB_A, "vst3_inspect", { { "path", (elsewhere.path() / "Stray.vst3").string() } }),
               "error: plugin outside the authorized VST3 folders");
    EXPECT_EQ (call (TAB_A, "vst3_inspect", json::object()), "error: missing path");
}

// The real worker, scanner and inspector with our test plug-ins in the temporary HOME's ~/.vst3.
class InsertEngine : public ::testing::Test
{
protected:
    // Prepares the plug-in folder and the engine link. A GTEST_SKIP in SetUp also keeps the test
    // body from running, so the tests below can take the engine and the plug-ins for granted.
    void SetUp() override
    {
        if (! fs::exists (RACKMOND) || ! fs::exists (PLUGINS / "TovelTestFx.vst3"))
            GTEST_SKIP() << "no rackmond or test plug-ins in this build";
        fs::create_directories (home.home() / ".vst3");
        // The handlers find the engine as the bridge does, beside the running program; the test
        // program lives one folder away from the built engine.
        const auto beside = tovel_session_lib::engine_locator::own_folder() / "rackmond";
        // The error code keeps a failed link from throwing. That can happen with a dangling link:
        // exists() follows it and reports nothing there, but the name is taken. Whether the engine
        // can be found is decided by vst3_host_binary() below.
        std::error_code ignored;
        if (! fs::exists (beside))
            fs::create_symlink (RACKMOND, beside, ignored);
        if (! vst3_host_binary().ok())
            GTEST_SKIP() << "the engine cannot be located from " << beside;
    }

    // Copies a built test bundle into the temporary ~/.vst3 and returns its new path. A bundle is
    // a folder, hence the recursive copy. Install each name once per test: without an overwrite
    // option, copying over existing files throws.
    fs::path install (const std::string& name)
    {
        const fs::path target = home.home() / ".vst3" / (name + ".vst3");
        fs::copy (PLUGINS / (name + ".vst3"), target, fs::copy_options::recursive);
        return target;
    }

    // Builds a load config with a single plug-in at 48000 Hz. json::array states outright that
    // "plugins" is a list, even with one item in it.
    static json chain (const fs::path& bundle)
    {
        return { { "sampleRate", 48000 }, { "plugins", json::array ({ { { "path", bundle.string() } } }) } };
    }

    // Built with the fixture object, so HOME is already the temporary one when SetUp runs, and
    // each test gets a fresh one.
    tovel_test::TempHome home;
};

// Follows two inserts with the same id on two connections from load to unload, and shows that work
// on one leaves the other alone.
TEST_F (InsertEngine, InsertsPerConnectionThroughTheCommands)
{
    const fs::path effect = install ("TovelTestFx");
    fs::create_directory_symlink (effect, home.home() / ".vst3/Alias.vst3");
    const auto before = registered();

    // The page's path goes through a link inside the folder: the worker gets the canonical one.
    const auto loadA = dispatch ("audio_insert_load", json { { "id", "lane" }, { "config", chain (home.home() / ".vst3/Alias.vst3") } }, TAB_A);
    // Two levels of success: ok() says the command was carried out, and the "ok" field inside the
    // reply is the worker's own answer.
    ASSERT_TRUE (loadA.ok()) << loadA.error();
    EXPECT_EQ (loadA->at ("ok"), true) << loadA->dump();
    const auto loadB = dispatch ("audio_insert_load", json { { "id", "lane" }, { "config", chain (effect) } }, TAB_B);
    ASSERT_TRUE (loadB.ok()) << loadB.error();
    EXPECT_EQ (registered(), before + 2) << "two connections, two inserts under one id";

    // Base64 for zero bytes: 21,844 letters are 5,461 groups of three bytes, and "AA==" adds one
    // more, so 16,383 + 1 = 16,384 bytes in 21,848 characters. The processed block must come back
    // at the same length.
    const std::string silence = std::string (21'844, 'A') + "AA==";
    const auto processed
        = dispatch ("audio_insert_request", json { { "id", "lane" }, { "request", { { "cmd", "process" }, { "pcm", silence } } } }, TAB_A);
    ASSERT_TRUE (processed.ok()) << processed.error();
    EXPECT_EQ (processed->at ("pcm").get<std::string>().size(), 21'848u);
    const auto state = dispatch ("audio_insert_state", json { { "id", "lane" } }, TAB_A);
    ASSERT_TRUE (state.ok()) << state.error();
    // One state for the one plug-in in the chain.
    EXPECT_EQ (state->at ("states").size(), 1u);
    EXPECT_TRUE (dispatch ("audio_insert_control", json { { "id", "lane" }, { "request", { { "cmd", "reset" } } } }, TAB_A).ok());
    EXPECT_EQ (call (TAB_A, "audio_insert_control", { { "id", "lane" }, { "request", { { "cmd", "bogus" } } } }),
               "error: Unknown audio insert command");

    // Only TAB_A's insert goes. The next two lines ask both connections for the same id: the first
    // has lost it, the second still answers.
    EXPECT_EQ (call (TAB_A, "audio_insert_unload", { { "id", "lane" } }), "null");
    EXPECT_EQ (call (TAB_A, "audio_insert_state", { { "id", "lane" } }), "error: Audio insert is not loaded");
    EXPECT_TRUE (dispatch ("audio_insert_state", json { { "id", "lane" } }, TAB_B).ok()) << "the other connection keeps its own";
    EXPECT_EQ (call (TAB_B, "audio_insert_unload", { { "id", "lane" } }), "null");
    // Both unloads took their entries out of the map, so the count is back where it started.
    EXPECT_EQ (registered(), before);
}

// A page that asks for the editor of an effect without one gets that answer, and no window opens.
TEST_F (InsertEngine, AnEffectWithoutAnEditorSaysSo)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "no X server (the tests run under xvfb-run)";
    // The worker inherits this process's environment, and with it the test plug-in's setting.
    tovel_test::ScopedEnv env;
    // Must be set before the load, because a worker that is already running would not see a later
    // change to this process's environment.
    env.set ("TOVEL_TEST_EDITOR", "none");
    const auto loaded = dispatch ("audio_insert_load", json { { "id", "lane" }, { "config", chain (install ("TovelTestFx")) } }, TAB_A);
    ASSERT_TRUE (loaded.ok()) << loaded.error();
    EXPECT_EQ (call (TAB_A, "audio_insert_control", { { "id", "lane" }, { "request", { { "cmd", "editor" }, { "index", 0 } } } }),
               "error: This plugin has no editor");
    // The refused editor request must not take the insert down, so a plain reset still has to
    // work.
    EXPECT_TRUE (dispatch ("audio_insert_control", json { { "id", "lane" }, { "request", { { "cmd", "reset" } } } }, TAB_A).ok())
        << "the insert goes on";
    EXPECT_EQ (call (TAB_A, "audio_insert_unload", { { "id", "lane" } }), "null");
}

// Every refused load must leave the instance map at its old size, whether the config, the path or
// the id was at fault.
TEST_F (InsertEngine, RefusedLoadsStartNoWorker)
{
    const fs::path effect = install ("TovelTestFx");
    tovel_test::TempDir elsewhere;
    // A complete, working bundle, so the refusal can only come from where it lies.
    fs::copy (PLUGINS / "TovelTestFx.vst3", elsewhere.path() / "Stray.vst3", fs::copy_options::recursive);
    const auto before = registered();
    struct Case
    {
        const char* name;
        json args;
        std::string expected;
    };
    // The last case has a good config and no id, and gets as far as "missing id". A config that is
    // not an object is treated like one without plugins, and the items of the list are checked for
    // a path.
    const Case cases[] = {
        { "a config that is a number", { { "id", "x" }, { "config", 5 } }, "error: Missing plugins" },
        { "no config at all", { { "id", "x" } }, "error: Missing plugins" },
        { "plugins that are not a list", { { "id", "x" }, { "config", { { "plugins", "a" } } } }, "error: Missing plugins" },
        { "an item without path", { { "id", "x" }, { "config", { { "plugins", json::array ({ json::object() }) } } } },
          "error: Missing plugin path" },
        { "a plug-in outside the folders", { { "id", "x" }, { "config", chain (elsewhere.path() / "Stray.vst3") } },
          "error: plugin outside the authorized VST3 folders" },
        { "no id after a good config", { { "config", chain (effect) } }, "error: missing id" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (call (TAB_A, "audio_insert_load", c.args), c.expected) << c.name;
    EXPECT_EQ (registered(), before);
}

TEST_F (InsertEngine, ScanAndInspectTheTestPlugins)
{
    install ("TovelTestFx");
    install ("TovelTestSynth");
    // The scan takes no arguments, so null is enough.
    const auto rows = dispatch ("scan_vst_dirs", json(), TAB_A);
    ASSERT_TRUE (rows.ok()) << rows.error();
    std::vector<std::string> names;
    const auto root = (home.home() / ".vst3").string();
    // Rows from other scan roots are left out, since plug-ins installed on the machine could turn
    // up there.
    for (const auto& row : *rows)
        if (row.at ("scanRoot") == root)
        {
            names.push_back (row.at ("name"));
            EXPECT_EQ (row.at ("format"), "VST3");
        }
    // Comparing vectors checks the order as well: the scan has to list the effect before the
    // synth.
    EXPECT_EQ (names, (std::vector<std::string> { "TovelTestFx", "TovelTestSynth" }));

    const auto classes = dispatch ("vst3_inspect", json { { "path", root + "/TovelTestSynth.vst3" } }, TAB_A);
    ASSERT_TRUE (classes.ok()) << classes.error();
    // ASSERT rather than EXPECT, because at(0) below throws on an empty list.
    ASSERT_EQ (classes->size(), 1u) << classes->dump();
    EXPECT_EQ (classes->at (0).at ("name"), "TovelTestSynth");
    EXPECT_EQ (classes->at (0).at ("is_instrument"), true);
}
} // namespace
