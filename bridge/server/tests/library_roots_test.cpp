/*
 * Checks which folders a page may use as sample libraries. Folder paths are turned into canonical
 * keys, authorised keys are kept in memory and in a text file with one key per line, and the guard
 * admits a folder only at or below such a key. The key set is shared by the whole process, so
 * tests use folders of their own and do not expect an empty set. Reading the file at first use
 * therefore needs a separate probe process.
 */
#include "bridge/server/commands/library_roots.h"

#include "bridge/base/log.h"
#include "bridge/session/core/config_dir.h"
#include "test_support/ChildProcess.h"
#include "test_support/FileText.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace
{
namespace fs = std::filesystem;
using namespace bridge::server;
using namespace bridge::base;

using tovel_test::read_file;

// A function and not a constant, so that config_dir() is asked once the test has its temporary
// HOME and not at program start.
fs::path roots_file() { return tovel_session_lib::config_dir() / LIBRARY_ROOTS_FILE; }

// The folder must already exist, since canonical() throws for a missing path; tables using this
// are built after their folders.
std::string canonical_text (const fs::path& path) { return fs::canonical (path).native(); }

TEST (LibraryRoots, ParsesTheRootsFile)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::set<std::string> keys;
    };
    // Leading blanks and the carriage return of a line end are dropped, but a trailing blank stays
    // because a folder name may end in one. Thus "/a/Samples " keeps its blank and is a different
    // key from "/a/Samples".
    const std::vector<Case> cases = {
        { "empty file", "", {} },
        { "one key without a final line feed", "/a/b", { "/a/b" } },
        { "CR LF line ends and blank lines", "/a/b\r\n\r\n\n/c\r\n", { "/a/b", "/c" } },
        { "a lone carriage return at the end", "/a/b\r", { "/a/b" } },
        { "leading blanks dropped", "  \t/a/b\n", { "/a/b" } },
        { "letter case kept", "/Users/A/Samples\n/users/a/samples", { "/Users/A/Samples", "/users/a/samples" } },
        { "trailing blanks are part of the name", "/a/Samples \n", { "/a/Samples " } },
        { "a line of blanks only is skipped", "   \n/a", { "/a" } },
        { "duplicates collapse", "/a\n/a\n", { "/a" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (parse_library_roots (c.text), c.keys) << c.name;
}

TEST (LibraryRoots, CanonicalKeys)
{
    tovel_test::TempDir dir;
    // The temporary folder may itself be reached through a link, so the expected texts start from
    // its resolved path.
    const auto base = fs::canonical (dir.path());
    fs::create_directories (base / "Samples/Drums");
    fs::create_directory_symlink (base / "Samples", base / "link");

    struct Case
    {
        const char* name;
        std::string path;
        std::string key; // empty: an error
    };
    // For example, Samples/Drums/../. steps back out of Drums and gives the key for Samples, and
    // link/Drums gives Samples/Drums.
    const std::vector<Case> cases = {
        { "a plain folder", (base / "Samples").native(), (base / "Samples").native() },
        { "trailing slash dropped", (base / "Samples/").native(), (base / "Samples").native() },
        { "dots resolved", (base / "Samples/Drums/../.").native(), (base / "Samples").native() },
        { "links resolved", (base / "link/Drums").native(), (base / "Samples/Drums").native() },
        { "missing folder", (base / "Missing").native(), "" },
        { "empty path", "", "" },
    };
    for (const auto& c : cases)
    {
        const auto key = canon_key (c.path);
        if (c.key.empty())
        {
            ASSERT_FALSE (key.ok()) << c.name;
            // Only the fixed start of the message and the mark before the error number are
            // compared, since the system's wording lies between them.
            EXPECT_EQ (key.error().rfind ("bad folder: ", 0), 0u) << c.name << ": " << key.error();
            EXPECT_NE (key.error().find ("(os error "), std::string::npos) << c.name << ": " << key.error();
        }
        else
        {
            ASSERT_TRUE (key.ok()) << c.name << ": " << key.error();
            EXPECT_EQ (*key, c.key) << c.name;
        }
    }
}

// The guard compares resolved paths, so a link is judged by where it leads and not by where it
// lies.
TEST (LibraryRoots, GuardAdmitsOnlyFoldersInsideAnAuthorisedRoot)
{
    tovel_test::TempHome home;
    tovel_test::TempDir dir;
    const auto base = fs::canonical (dir.path());
    fs::create_directories (base / "Samples/Drums");
    fs::create_directories (base / "Samples2");
    fs::create_directories (base / "SAMPLES");
    fs::create_directories (base / "Other");
    fs::create_directory_symlink (base / "Other", base / "Samples/out");
    fs::create_directory_symlink (base / "Samples/Drums", base / "in");
    // Authorised with a trailing slash, yet the cases without one must match: both give the same
    // key.
    authorize_library_root ((base / "Samples/").native());

    struct Case
    {
        const char* name;
        fs::path folder;
        std::string admitted; // the canonical path handed on; empty: refused
    };
    // Samples2 begins with the same text as Samples, so a bare prefix comparison would admit it;
    // whole path parts have to match. Samples/out lies inside the root but resolves to Other and
    // is refused, while "in" lies outside and resolves to Samples/Drums.
    const std::vector<Case> cases = {
        { "the root itself", base / "Samples", canonical_text (base / "Samples") },
        { "the root with a trailing slash", base / "Samples/", canonical_text (base / "Samples") },
        { "a folder inside", base / "Samples/Drums", canonical_text (base / "Samples/Drums") },
        { "a link from outside into the root", base / "in", canonical_text (base / "Samples/Drums") },
        { "a sibling with the same prefix", base / "Samples2", "" },
        { "a case variant of the root", base / "SAMPLES", "" },
        { "a link inside the root leading out", base / "Samples/out", "" },
        { "the root's parent", base, "" },
    };
    for (const auto& c : cases)
    {
        const auto admitted = guard_library_root (c.folder.native());
        if (c.admitted.empty())
        {
            ASSERT_FALSE (admitted.ok()) << c.name;
            EXPECT_EQ (admitted.error(), UNAUTHORIZED_LIBRARY_ROOT) << c.name;
        }
        else
        {
            ASSERT_TRUE (admitted.ok()) << c.name << ": " << admitted.error();
            EXPECT_EQ (*admitted, c.admitted) << c.name;
        }
    }

    // A folder that does not exist fails while its key is made, so the error is "bad folder" and
    // not the refusal, even though its parent is authorised.
    const auto missing = guard_library_root ((base / "Samples/Missing").native());
    ASSERT_FALSE (missing.ok());
    EXPECT_EQ (missing.error().rfind ("bad folder: ", 0), 0u) << missing.error();
}

TEST (LibraryRoots, RefusalIsLoggedWithThePageText)
{
    tovel_test::TempHome home;
    tovel_test::TempDir dir;
    // A folder name may contain a line feed. Printed as it is, the rest of the name would look
    // like a separate line of the bridge's log.
    const auto outside = dir.path() / "Other\n[bridge] forged line";
    fs::create_directories (outside);

    // Standard output is captured for the guard call alone and released before the checks.
    testing::internal::CaptureStdout();
    const auto admitted = guard_library_root (outside.native());
    const auto printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE (admitted.ok());
    EXPECT_NE (printed.find ("[bridge] refused unauthorized library root: " + escape_control (outside.native()) + "\n"),
               std::string::npos)
        << printed;
}

// Which keys reach the file and in what form: a blank at the end survives, while a key with a line
// break or of a missing folder is left out.
TEST (LibraryRoots, AuthorisedKeysAreWrittenToTheFile)
{
    tovel_test::TempHome home;
    tovel_test::TempDir dir;
    const auto base = fs::canonical (dir.path());
    fs::create_directories (base / "Upper Case");
    fs::create_directories (base / "blank at end ");
    fs::create_directories (base / "line\nbreak");

    authorize_library_root ((base / "Upper Case").native());
    authorize_library_root ((base / "blank at end ").native());
    authorize_library_root ((base / "line\nbreak").native());
    authorize_library_root ((base / "Missing").native());

    // Earlier tests of this process may have added keys of their own folders; ours are all there.
    const auto text = read_file (roots_file());
    // Has to stop the test here, as back() on an empty string is undefined.
    ASSERT_FALSE (text.empty());
    EXPECT_NE (text.back(), '\n') << "no line feed after the last key";
    const auto keys = parse_library_roots (text);
    EXPECT_EQ (keys.count ((base / "Upper Case").native()), 1u) << text;
    EXPECT_EQ (keys.count ((base / "blank at end ").native()), 1u) << text;
    // The parser would split such a key into ".../line" and "break", so the search is for the
    // first half.
    for (const auto& key : keys)
        EXPECT_EQ (key.rfind ((base / "line").native(), 0), std::string::npos) << "a key with a line break was written";
    EXPECT_EQ (text.find ("Missing"), std::string::npos);

    EXPECT_TRUE (guard_library_root ((base / "blank at end ").native()).ok());
    // The folder exists, but its key was not taken up in memory either, so the guard and the file
    // agree.
    EXPECT_FALSE (guard_library_root ((base / "line\nbreak").native()).ok());

    // A key that is already there does not rewrite the file.
    struct stat before {}, after {};
    // Writing a new file and moving it into place would change the file number, so equal numbers
    // before and after show that this did not happen. The trailing slash in the call between them
    // leads to the key already listed.
    ASSERT_EQ (::stat (roots_file().c_str(), &before), 0);
    authorize_library_root ((base / "Upper Case/").native());
    ASSERT_EQ (::stat (roots_file().c_str(), &after), 0);
    EXPECT_EQ (before.st_ino, after.st_ino);
    EXPECT_EQ (read_file (roots_file()), text);
}

// The roots are read once, at first use: a fresh process shows what the file admits.
TEST (LibraryRoots, FirstUseReadsTheFile)
{
    tovel_test::TempHome home;
    tovel_test::TempDir dir;
    const auto base = fs::canonical (dir.path());
    fs::create_directories (base / "Samples/Drums");
    fs::create_directories (base / "Upper");
    fs::create_directories (base / "upper");
    fs::create_directories (base / "Unlisted");
    // Must exist first: opening a file for writing does not create its folder.
    fs::create_directories (tovel_session_lib::config_dir());
    // Written by hand with leading blanks, CR LF ends and a blank line, which the reader has to
    // cope with. The temporary stream is closed at the end of this statement, so the probe finds
    // the complete file.
    std::ofstream (roots_file(), std::ios::binary) << "  " << (base / "Samples").native() << "\r\n\r\n"
                                                   << (base / "Upper").native() << "\r\n";

    // The probe inherits the temporary HOME and answers for each argument in turn on its error
    // output.
    const auto run = tovel_test::runProgram ({ TOVEL_TEST_PROGRAM_DIR "/library_root_probe",
                                               (base / "Samples/Drums").native(), (base / "Upper").native(),
                                               (base / "upper").native(), (base / "Unlisted").native() });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    // Drums is admitted through its listed parent. The folder "upper" is refused although "Upper"
    // is listed, so letter case counts here as well.
    EXPECT_EQ (run.err, "ok " + (base / "Samples/Drums").native() + "\n" + "ok " + (base / "Upper").native() + "\n"
                            + "refused " + UNAUTHORIZED_LIBRARY_ROOT + "\n" + "refused " + UNAUTHORIZED_LIBRARY_ROOT + "\n");
}
} // namespace
