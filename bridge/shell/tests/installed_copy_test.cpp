/*
 * Checks which executables count as an installed copy and which folder an uninstall may remove.
 * The first test builds a small tree of dummy files under a temporary HOME and validates one path
 * in it per case. The second gives bare paths to the folder rule, and the third applies the checks
 * to the running test program. Failures are compared by their full message, so each case also pins
 * down which check refused it.
 */
#include "bridge/shell/installed_copy.h"

#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using namespace bridge::shell;

const std::string OUTSIDE = "Tovel Bridge is running from a build folder or another uninstalled copy. Install it into "
                            "~/.local/opt/tovel-bridge or /opt/tovel-bridge, then open the installed copy.";
const std::string WRONG_SHAPE = "Tovel Bridge must be running from its install folder, as tovel-bridge/tovel-bridge";

TEST (InstalledCopy, TheRuleForAnInstalledExecutable)
{
    struct Case
    {
        const char* name;
        std::string executable; // relative to HOME
        std::string error;      // empty: installed
        bool unset_home = false;
        uid_t owner = 0;        // 0: left as created
    };
    // The path is resolved before it is judged: link/tovel-bridge has the wrong parent name as
    // written, yet passes. A wrong shape is reported ahead of a wrong place, so
    // build/bin/tovel-bridge fails on its parent folder's name, while the copy under Downloads has
    // the right shape and fails only on where it is.
    const Case cases[] = {
        { "the per-user install folder", ".local/opt/tovel-bridge/tovel-bridge", "" },
        { "reached through a link to its folder", "link/tovel-bridge", "" },
        { "a build folder", "build/bin/tovel-bridge", WRONG_SHAPE },
        { "another program in the install folder", ".local/opt/tovel-bridge/rackmond", WRONG_SHAPE },
        { "an install folder in the wrong place", "Downloads/tovel-bridge/tovel-bridge", OUTSIDE },
        { "a missing file", ".local/opt/tovel-bridge/gone/tovel-bridge",
          "resolve the running Bridge executable: No such file or directory (os error 2)" },
        { "no HOME", ".local/opt/tovel-bridge/tovel-bridge", "HOME is unavailable", true },
        { "owned by another account", ".local/opt/tovel-bridge/tovel-bridge",
          "the installed Tovel Bridge is owned by a different account; refusing to restart it", false, 4242 },
    };
    for (const auto& c : cases)
    {
        if (c.owner != 0 && ::geteuid() != 0)
            continue; // only root can give a file away
        tovel_test::TempHome home;
        // Every case gets all four files, so a refusal comes from the rule under test and not from
        // an absent file; only the path through "gone" is left missing.
        for (const char* file : { ".local/opt/tovel-bridge/tovel-bridge", ".local/opt/tovel-bridge/rackmond",
                                  "build/bin/tovel-bridge", "Downloads/tovel-bridge/tovel-bridge" })
        {
            fs::create_directories ((home.home() / file).parent_path());
            std::ofstream (home.home() / file) << "x";
        }
        fs::create_directory_symlink (home.home() / ".local/opt/tovel-bridge", home.home() / "link");
        if (c.owner != 0)
        {
            ASSERT_EQ (::chown ((home.home() / c.executable).c_str(), c.owner, c.owner), 0);
        }
        // Only the variable goes; the file stays at the same path, so HOME is the sole difference
        // from the first case.
        if (c.unset_home)
            home.env().unset ("HOME");

        const auto result = validate_installed_executable (home.home() / c.executable);
        if (c.error.empty())
        {
            ASSERT_TRUE (result.ok()) << c.name << ": " << result.error();
            // Made canonical because the result holds resolved paths: the case that goes through
            // the link must report the real folder, and the temporary folder may itself lie behind
            // a link.
            const auto folder = fs::canonical (home.home() / ".local/opt/tovel-bridge");
            EXPECT_EQ (result->bundle_path, folder) << c.name;
            EXPECT_EQ (result->executable_path, folder / "tovel-bridge") << c.name;
        }
        else
            EXPECT_EQ (result.error(), c.error) << c.name;
    }
}

TEST (InstalledCopy, TheFolderToRemove)
{
    struct Case
    {
        const char* name;
        fs::path executable;
        std::string folder_or_error;
    };
    // Unlike the check for an installed copy, this rule looks at the path's names alone: /anywhere
    // is accepted because the parent folder is called tovel-bridge, and bin is refused. A bare
    // file name has an empty parent path, which gets its own error.
    const Case cases[] = {
        { "the install folder, wherever it is", "/anywhere/tovel-bridge/tovel-bridge", "/anywhere/tovel-bridge" },
        { "a build folder", "/src/build/bin/tovel-bridge", "refusing to remove anything except the tovel-bridge install folder" },
        { "no folder at all", "tovel-bridge", "Tovel Bridge executable has no parent directory" },
    };
    for (const auto& c : cases)
    {
        const auto folder = install_folder_of (c.executable);
        EXPECT_EQ (folder.ok() ? folder->string() : folder.error(), c.folder_or_error) << c.name;
    }
}

TEST (InstalledCopy, TheTestProgramItselfIsNotInstalled)
{
    // The kernel's /proc/self/exe link is the independent reference for the path. The test program
    // does not sit in a folder named tovel-bridge under that name, so the shape check is the one
    // that refuses it.
    const auto running = running_executable();
    ASSERT_TRUE (running.ok()) << running.error();
    EXPECT_EQ (*running, fs::canonical ("/proc/self/exe"));
    EXPECT_EQ (installed_bundle_for_current_process().error(), WRONG_SHAPE);
}
} // namespace
