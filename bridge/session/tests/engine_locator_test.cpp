/*
 * Builds small folder trees in a temporary directory and checks which rackmond program is picked
 * for a given bin folder, and which candidates are refused for their type, mode, owner or folder.
 * Each row's callback lays out the files, then the locator is asked from bin and its answer is
 * compared with a path under the root, or with no answer.
 */
#include "bridge/session/engines/engine_locator.h"

#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using tovel_session_lib::engine_locator::locate_engine_from;

// Relative, so that a row can hang it under any ancestor of bin: root / "a" / DEV is three levels
// above root/a/b/c/bin.
const fs::path DEV = "rackmond/build/rackmond_artefacts/Release/rackmond";

// Creates missing parent folders too. The mode is set with chmod after writing because, unlike the
// mode at creation, it is not cut down by the umask: 0777 really ends up world-writable.
void make_program (const fs::path& path, mode_t mode = 0755)
{
    fs::create_directories (path.parent_path());
    { std::ofstream (path) << "#!/bin/sh\n"; }
    ::chmod (path.c_str(), mode);
}

TEST (EngineLocator, FindsOnlyAProgramThatIsSafeToRun)
{
    // The bridge's folder is <root>/a/b/c/bin.
    struct Case
    {
        const char* name;
        std::function<void (const fs::path& root, const fs::path& bin)> build;
        // For a followed link this is the path of the link itself, not of its target.
        const char* expected; // relative to root; nullptr: nothing found
        // Giving a file to another user takes root, so these rows are skipped for other accounts.
        bool needs_root = false;
    };
    const Case cases[] = {
        { "beside the executable", [] (auto&, auto& bin) { make_program (bin / "rackmond"); }, "a/b/c/bin/rackmond" },
        { "beside wins over a development tree",
          [] (auto& root, auto& bin) { make_program (bin / "rackmond"); make_program (root / "a" / DEV); },
          "a/b/c/bin/rackmond" },
        { "the development tree three levels up", [] (auto& root, auto&) { make_program (root / "a" / DEV); },
          "a/rackmond/build/rackmond_artefacts/Release/rackmond" },
        { "the nearest ancestor's tree wins",
          [] (auto& root, auto&) { make_program (root / "a" / DEV); make_program (root / "a/b/c" / DEV); },
          "a/b/c/rackmond/build/rackmond_artefacts/Release/rackmond" },
        { "a folder named rackmond is refused", [] (auto&, auto& bin) { fs::create_directories (bin / "rackmond"); }, nullptr },
        { "a refused candidate falls back to the tree",
          [] (auto& root, auto& bin) { fs::create_directories (bin / "rackmond"); make_program (root / "a" / DEV); },
          "a/rackmond/build/rackmond_artefacts/Release/rackmond" },
        { "a file that is not executable is refused", [] (auto&, auto& bin) { make_program (bin / "rackmond", 0644); }, nullptr },
        { "a world-writable file is refused", [] (auto&, auto& bin) { make_program (bin / "rackmond", 0777); }, nullptr },
        { "a file in a world-writable folder is refused",
          [] (auto&, auto& bin) { make_program (bin / "rackmond"); ::chmod (bin.c_str(), 0777); }, nullptr },
        { "a world-writable development folder is refused",
          [] (auto& root, auto&) {
              // The program keeps mode 0755 and only its Release folder is opened up, so the
              // refusal has to come from the folder.
              make_program (root / "a" / DEV);
              ::chmod ((root / "a" / DEV).parent_path().c_str(), 0777);
          },
          nullptr },
        { "a link to a safe program is followed",
          [] (auto& root, auto& bin) { make_program (root / "real/rackmond"); fs::create_symlink (root / "real/rackmond", bin / "rackmond"); },
          "a/b/c/bin/rackmond" },
        { "a link into a world-writable folder is refused",
          [] (auto& root, auto& bin) {
              // 01777 has the sticky bit, as /tmp usually does; the folder still counts as
              // world-writable.
              make_program (root / "shared/rackmond");
              ::chmod ((root / "shared").c_str(), 01777);
              // The link sits in bin, whose mode is left alone, so the target's folder has to be
              // what is judged.
              fs::create_symlink (root / "shared/rackmond", bin / "rackmond");
          },
          nullptr },
        { "a file owned by another user is refused",
          [] (auto&, auto& bin) { make_program (bin / "rackmond"); (void) ::chown ((bin / "rackmond").c_str(), 4242, 4242); },
          nullptr, true },
        { "a folder owned by another user is refused",
          [] (auto&, auto& bin) { make_program (bin / "rackmond"); (void) ::chown (bin.c_str(), 4242, 4242); }, nullptr, true },
        { "nothing anywhere", [] (auto&, auto&) {}, nullptr },
    };
    for (const auto& c : cases)
    {
        if (c.needs_root && ::geteuid() != 0)
            continue;
        tovel_test::TempDir dir;
        const auto bin = dir.path() / "a/b/c/bin";
        // Made before the callback runs, since some rows only change its mode, put a link in it or
        // leave it empty.
        fs::create_directories (bin);
        c.build (dir.path(), bin);
        const auto found = locate_engine_from (bin);
        if (c.expected == nullptr)
            EXPECT_FALSE (found) << c.name << ": " << found.value_or ("");
        else
            EXPECT_EQ (found.value_or ("(none)"), dir.path() / c.expected) << c.name;
    }
}
} // namespace
