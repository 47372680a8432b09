/*
 * Checks plug-in path validation, the bridge's config folder and the search for the engine binary
 * against real files in temporary folders. Path and locator cases sit in tables, and their
 * expected text is either the accepted path or the error message. The validator and config folder
 * are called in this process under a temporary home. The locator instead runs inside a copied
 * probe program, whose printed line is then compared, because its answer depends on where the
 * executable lies.
 */
#include "bridge/session/plugins/plugin_path_checks.h"

#include "bridge/session/core/config_dir.h"

#include "test_support/ChildProcess.h"
#include "test_support/TempHome.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using tovel_session_lib::validate_plugin_path;

namespace
{
// Lays out the smallest bundle these tests need: the Linux binary folder with a text file in place
// of a library. Expecting such a bundle to pass means validation must not need a loadable module.
// The path is returned as built, with links in it unresolved.
fs::path make_bundle (const fs::path& folder, const std::string& name)
{
    const fs::path bundle = folder / (name + ".vst3");
    fs::create_directories (bundle / "Contents" / "x86_64-linux");
    std::ofstream (bundle / "Contents" / "x86_64-linux" / (name + ".so")) << "elf";
    return bundle;
}

TEST (PluginPathChecks, ValidatePluginPath)
{
    tovel_test::TempHome home;
    const fs::path vst3 = home.home() / ".vst3";
    const fs::path elsewhere = home.home() / "elsewhere";
    // An accepted path comes back with its links resolved, so the expected text must be canonical
    // too. Otherwise a temporary folder that is itself reached through a link would make equal
    // places compare unequal.
    const fs::path inside = fs::canonical (make_bundle (vst3, "Synth"));
    const fs::path outside = make_bundle (elsewhere, "Stray");
    // Both files exist, so their refusals come from the extension. The missing none.dll covers the
    // other route and gets a "not found" error instead.
    std::ofstream (elsewhere / "x.DLL") << "MZ";
    std::ofstream (elsewhere / "x.vst3x") << "";
    fs::create_symlink (inside, elsewhere / "to-synth");
    fs::create_symlink (outside, elsewhere / "to-stray");
    // The link's own name has no extension. Getting the .dll error here, and not the "not a VST
    // plugin" one, shows that the extension is judged on the link's target.
    fs::create_symlink (elsewhere / "x.DLL", vst3 / "legacy");

    struct Case
    {
        const char* name;
        std::string path;
        std::string result; // the path to use, or the error text
        bool ok = false;
        bool prefix = false;
    };
    // Links are followed before the folder rule applies: elsewhere/to-synth is accepted because it
    // resolves into ~/.vst3, while elsewhere/to-stray resolves to a bundle outside and is refused.
    // The network cases expect their own error even for a name ending in .dll, so that check comes
    // ahead of the extension and existence checks.
    const Case cases[] = {
        { "an empty path", "", "empty plugin path" },
        { "three blanks", "   ", "empty plugin path" },
        { "two slashes are a network path", "//server/share/x.dll", "network/UNC plugin paths are not allowed" },
        { "two backslashes are a network path", "\\\\server\\x.dll", "network/UNC plugin paths are not allowed" },
        { "a slash and a backslash are a network path", "/\\server", "network/UNC plugin paths are not allowed" },
        { "the root has no extension", "/", "not a VST plugin (.vst3 or .dll required)" },
        { "another extension", (elsewhere / "x.vst3x").string(), "not a VST plugin (.vst3 or .dll required)" },
        { "a .DLL is not hosted here", (elsewhere / "x.DLL").string(), "not a VST3 bundle path" },
        { "a link to a .dll inside the plug-in folder is not hosted either", (vst3 / "legacy").string(), "not a VST3 bundle path" },
        { "a missing .dll", (elsewhere / "none.dll").string(), "plugin path not found: No such file or directory (os error 2)" },
        { "a bundle in ~/.vst3", (vst3 / "Synth.vst3").string(), inside.string(), true },
        { "an upper-case extension takes the folder policy route", (elsewhere / "None.VST3").string(),
          "plugin not found: " + (elsewhere / "None.VST3").string() },
        { "a bundle elsewhere is outside the folders", outside.string(), "plugin outside the authorized VST3 folders" },
        { "the same bundle through a link from outside", (elsewhere / "to-synth").string(), inside.string(), true },
        { "a link to a bundle elsewhere", (elsewhere / "to-stray").string(), "plugin outside the authorized VST3 folders" },
    };
    for (const auto& c : cases)
    {
        const auto result = validate_plugin_path (c.path);
        if (c.ok)
        {
            ASSERT_TRUE (result.ok()) << c.name << ": " << result.error();
            EXPECT_EQ (result->string(), c.result) << c.name;
        }
        else
            EXPECT_EQ (result.error(), c.result) << c.name;
    }

    // Calling the VST3 check directly, with the config folder passed in, must give the same text
    // for a .DLL as the general entry point does.
    EXPECT_EQ (tovel_session_lib::validate_vst3_plugin_path ((elsewhere / "x.DLL").string(), home.configHome()).error(),
               "not a VST3 bundle path");
}

TEST (PluginPathChecks, ConfigDirIsTheBridgesOwn)
{
    // The second pass covers an environment with no home, where the folder falls back to one
    // relative to the working folder.
    for (const bool homeSet : { true, false })
    {
        tovel_test::TempHome home;
        if (! homeSet)
        {
            // XDG_CONFIG_HOME can name a config folder without HOME, so both must go to reach the
            // fallback.
            home.env().unset ("HOME");
            home.env().unset ("XDG_CONFIG_HOME");
        }
        EXPECT_EQ (tovel_session_lib::bridge_config_dir(), tovel_session_lib::config_dir());
        EXPECT_EQ (tovel_session_lib::bridge_config_dir(),
                   homeSet ? home.configHome() / "TovelBridge" : fs::path ("./TovelBridge"));
    }
}

// The probe is copied into a temporary tree so that the locator looks around it there.
TEST (PluginPathChecks, InspectorLocatesTheBridgesEngine)
{
    const fs::path devPath = fs::path ("rackmond") / "build" / "rackmond_artefacts" / "Release" / "rackmond";
    // The mode is set after writing because a newly created file has no execute bit and its other
    // bits depend on the umask.
    const auto executable = [] (const fs::path& path, fs::perms mode) {
        fs::create_directories (path.parent_path());
        std::ofstream (path) << "#!/bin/sh\n";
        fs::permissions (path, mode);
    };
    // These are modes 0755 and 0644, so the two differ in the execute bits alone.
    constexpr auto RUNNABLE = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                            | fs::perms::others_read | fs::perms::others_exec;
    constexpr auto NOT_RUNNABLE = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

    struct Case
    {
        const char* name;
        // Runs once bin exists and the probe is in it, so a case can create a link in bin without
        // making the folder first.
        std::function<void (const fs::path& top, const fs::path& bin)> lay;
        std::string expected; // relative to the tree, or an error prefix
        bool ok;
    };
    const Case cases[] = {
        { "the engine beside the executable wins over the development path",
          [&] (const fs::path& top, const fs::path& bin) {
              executable (bin / "rackmond", RUNNABLE);
              executable (top / devPath, RUNNABLE);
          },
          "app/bin/rackmond", true },
        { "a link beside the executable to a runnable engine is taken",
          [&] (const fs::path& top, const fs::path& bin) {
              executable (top / "engines" / "rackmond", RUNNABLE);
              fs::create_symlink (top / "engines" / "rackmond", bin / "rackmond");
          },
          "app/bin/rackmond", true },
        { "an engine beside that cannot be run is not chosen",
          [&] (const fs::path&, const fs::path& bin) { executable (bin / "rackmond", NOT_RUNNABLE); },
          "rackmond binary not found next to the app exe or at ", false },
        { "nothing anywhere names where it looked", [] (const fs::path&, const fs::path&) {},
          "rackmond binary not found next to the app exe or at ", false },
    };
    for (const auto& c : cases)
    {
        // A new tree for every case keeps an engine laid for one from being found in the next.
        tovel_test::TempDir tree;
        const fs::path top = tree.path() / "ws";
        const fs::path bin = top / "app" / "bin";
        fs::create_directories (bin);
        fs::copy_file (TOVEL_TEST_PROGRAM_DIR "/host_binary_probe", bin / "probe");
        c.lay (top, bin);
        // The probe answers with "ok " and a path, or "error " and a message. Failures are
        // compared by prefix, since the message goes on with a location that changes with the
        // tree; the 6 added to the length there covers "error ".
        const auto run = tovel_test::runProgram ({ (bin / "probe").string() });
        if (c.ok)
        {
            ASSERT_EQ (run.out.substr (0, 3), "ok ") << c.name << ": " << run.out;
            // Drops the 3 characters of "ok " and the final newline: "ok /x\n" has 6 characters,
            // so 2 are taken from position 3, giving "/x".
            const fs::path found = run.out.substr (3, run.out.size() - 4);
            // Resolving both sides means that in the link case each becomes ws/engines/rackmond,
            // so the link's path and its target's path both satisfy the check.
            EXPECT_EQ (fs::canonical (found), fs::canonical (top / c.expected)) << c.name << ": " << found;
        }
        else
            EXPECT_EQ (run.out.substr (0, 6 + c.expected.size()), "error " + c.expected) << c.name << ": " << run.out;
    }
}
} // namespace
