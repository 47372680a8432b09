/*
 * Exercises the three ways into a local sample library on real temporary folders: listing the
 * whole tree, browsing one level and reading the bytes of one file. Listing and browsing yield
 * entries with a relative path, name and size, and reading takes such a relative path back.
 * Expected failures are compared as complete error texts, which also fixes which check speaks
 * first when a path is wrong in some way. A shared fixture full of links serves the tests about
 * staying inside the folder and about loops, while sparse files stand in for samples too large to
 * write out.
 */
#include "bridge/session/library/local_library.h"

#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovel_session_lib::local_project
{
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// LibraryEntry for failed comparisons to show the entry as JSON.
void PrintTo (const LibraryEntry& entry, std::ostream* out) { *out << nlohmann::json (entry).dump(); }
} // namespace tovel_session_lib::local_project

namespace
{
namespace fs = std::filesystem;
using namespace tovel_session_lib::local_project;

// Keeps the order of the entries, so comparing the result checks sorting, missing files and
// duplicates at once.
std::vector<std::string> rel_paths (const std::vector<LibraryEntry>& entries)
{
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back (e.relPath);
    return out;
}

std::vector<std::string> names_of (const std::vector<LibraryEntry>& entries)
{
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back (e.name);
    return out;
}

// ftruncate sets the length without writing data, so even a huge file takes up next to no disk
// space and reads as zeros. The helper returns void because the ASSERT_ macros leave a function
// without a value.
void make_sparse (const fs::path& path, off_t size)
{
    const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (::ftruncate (fd, size), 0) << path;
    ::close (fd);
}

// Bytes this process has read through read(2) so far, or -1 when the kernel does not say.
long long bytes_read_so_far()
{
    // The file holds pairs such as "rchar: 1234", so the key is read with its colon. Where the
    // file does not exist the first extraction fails and the loop is skipped. Reads served from
    // the page cache count as well, so a cached file would not hide a read.
    std::ifstream io ("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

std::string bytes_text (const std::string& bytes) { return bytes; }

TEST (LocalLibrary, AudioExtensions)
{
    struct Case
    {
        const char* path;
        bool audio;
    };
    // The extension is matched without regard to case and taken from the last dot of the last path
    // component. So archive.wav.zip counts as zip, .wav is a hidden name without an extension, and
    // folder.wav/.. ends in a component that has none.
    const Case cases[] = {
        { "Kick.WAV", true },
        { "pad.Aiff", true },
        { "loop.m4a", true },
        { "dir.d/take.flac", true },
        { "a.mp3", true },
        { "b.aif", true },
        { "c.ogg", true },
        { "d.aac", true },
        { "notes.txt", false },
        { "archive.wav.zip", false },
        { "noext", false },
        { "ends-in-a-dot.", false },
        { ".wav", false },
        { "bad.w\xffv", false },
        { "folder.wav/..", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (is_audio_ext (c.path), c.audio) << c.path;
}

TEST (LocalLibrary, ListOrdersByLowerCasedPathAndSkipsHiddenAndOtherFiles)
{
    tovel_test::TempDir lib;
    lib.write ("b.wav", "bb");
    lib.write ("A.wav", "a");
    lib.write ("c/a.wav", "ccc");
    lib.write ("notes.txt", "x");
    lib.write (".hidden.wav", "x");
    // The file's own name is not hidden; the dotted folder above it is enough to keep it out.
    lib.write (".dot/inside.wav", "x");
    // The literal is split because b is a hex digit and would otherwise be taken into the escape
    // before it. The same goes for the a in the next name.
    lib.write ("\xC3\x89" "b.wav", "x"); // "Éb.wav" sorts after "éa.wav" only with Unicode lower-casing
    lib.write ("\xC3\xA9" "a.wav", "x");

    const auto list = local_library_list_impl (lib.path().string());
    ASSERT_TRUE (list) << list.error();
    EXPECT_EQ (rel_paths (*list), (std::vector<std::string> { "A.wav", "b.wav", "c/a.wav", "\xC3\xA9" "a.wav", "\xC3\x89" "b.wav" }));
    EXPECT_EQ ((*list)[2], (LibraryEntry { "c/a.wav", "a.wav", 3 }));
    // nlohmann::json sorts object keys, so the text is stable and fixes the field names that users
    // of the JSON see.
    EXPECT_EQ (nlohmann::json ((*list)[2]).dump(), R"({"name":"a.wav","relPath":"c/a.wav","size":3})");
}

TEST (LocalLibrary, ListRelPathFollowsTheFolderTextAsGiven)
{
    tovel_test::TempDir lib;
    lib.write ("x/y.wav", "1");
    // The surplus slashes and the dot must not leak into relPath, which has to start at x.
    const auto list = local_library_list_impl (lib.path().string() + "//./");
    ASSERT_TRUE (list) << list.error();
    EXPECT_EQ (rel_paths (*list), (std::vector<std::string> { "x/y.wav" }));
}

TEST (LocalLibrary, ListReadsEightLevelsDown)
{
    tovel_test::TempDir lib;
    const std::string eight = "1/2/3/4/5/6/7/8";
    // This file lies in the eighth folder below the library and is the last depth still listed.
    // The one a folder deeper is left out without turning the list into an error.
    lib.write (eight + "/level8.wav", "x");
    lib.write (eight + "/9/level9.wav", "x");
    const auto list = local_library_list_impl (lib.path().string());
    ASSERT_TRUE (list) << list.error();
    EXPECT_EQ (rel_paths (*list), (std::vector<std::string> { eight + "/level8.wav" }));
}

TEST (LocalLibrary, ListStopsAtTenThousandEntries)
{
    tovel_test::TempDir lib;
    fs::create_directory (lib.path() / "many");
    // One file more than the limit. The list is cut and still succeeds, and since just its size is
    // compared, the test does not fix which file is dropped.
    for (int i = 0; i < 10001; ++i)
    {
        const int fd = ::open ((lib.path() / "many" / (std::to_string (i) + ".wav")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE (fd, 0);
        ::close (fd);
    }
    const auto list = local_library_list_impl (lib.path().string());
    ASSERT_TRUE (list) << list.error();
    EXPECT_EQ (list->size(), MAX_LIST_ENTRIES);
}

TEST (LocalLibrary, ListRefusesWhatIsNotAFolder)
{
    tovel_test::TempDir dir;
    const auto file = dir.write ("file.wav", "x").string();
    const auto missing = (dir.path() / "missing").string();
    // The error repeats the folder text as it was given, and a file is refused in the same way as
    // a missing path.
    for (const auto& folder : { file, missing, std::string() })
    {
        const auto list = local_library_list_impl (folder);
        ASSERT_FALSE (list) << folder;
        EXPECT_EQ (list.error(), "not a folder: " + folder);
    }
}

// lib/A.wav, lib/sub/s.wav, lib/empty.wav, lib/notes.txt, lib/Zed/, lib/dir.wav/ and links:
// out -> a folder outside, alias -> sub, sub/back -> lib, sub/self -> sub, linked.wav -> A.wav,
// fake.wav -> notes.txt, p/toq -> q and q/top -> p (a loop through two folders).
struct LinkedLibrary
{
    // Must stay the first member: lib and outside are built from its path, and members are
    // initialised in the order of their declaration.
    tovel_test::TempDir dir;
    fs::path lib = dir.path() / "lib";
    fs::path outside = dir.path() / "outside";

    LinkedLibrary()
    {
        dir.write ("lib/A.wav", "aaa");
        dir.write ("lib/sub/s.wav", "ss");
        dir.write ("lib/empty.wav", "");
        dir.write ("lib/notes.txt", "text");
        dir.write ("lib/p/p.wav", "p");
        dir.write ("lib/q/q.wav", "q");
        dir.write ("outside/o.wav", "outside");
        fs::create_directories (lib / "Zed");
        // A folder with an audio extension: listing must not report it as a file, browsing shows
        // it among the folders, and reading it fails.
        fs::create_directories (lib / "dir.wav");
        fs::create_directory_symlink (outside, lib / "out");
        // A relative link target is resolved from the folder that holds the link, so "sub" here
        // means lib/sub, and ".." inside lib/sub means lib.
        fs::create_directory_symlink ("sub", lib / "alias");
        fs::create_directory_symlink ("..", lib / "sub" / "back");
        fs::create_directory_symlink (".", lib / "sub" / "self");
        fs::create_directory_symlink ("../q", lib / "p" / "toq");
        fs::create_directory_symlink ("../p", lib / "q" / "top");
        fs::create_symlink ("A.wav", lib / "linked.wav");
        // Listing goes by the link's own name and reports it, while reading goes by the target and
        // refuses it.
        fs::create_symlink ("notes.txt", lib / "fake.wav");
    }
};

// The same folder may appear by two routes, so both sub/s.wav and alias/s.wav are expected. What
// ends a descent is a link back to a folder already on the current route: from p, toq leads to q
// and lists q.wav, but top inside it leads to p again and is not entered.
TEST (LocalLibrary, ListFollowsFolderLinksOnlyInsideAndNeverRoundInALoop)
{
    LinkedLibrary fixture;
    const auto list = local_library_list_impl (fixture.lib.string());
    ASSERT_TRUE (list) << list.error();
    // Not "out/o.wav": the link leads outside. Not "sub/back/..." or "sub/self/...": they lead back up.
    EXPECT_EQ (rel_paths (*list), (std::vector<std::string> {
                                      "A.wav", "alias/s.wav", "empty.wav", "fake.wav", "linked.wav",
                                      "p/p.wav", "p/toq/q.wav", "q/q.wav", "q/top/p.wav", "sub/s.wav" }));
    // An audio link is listed with its own size (the length of its target text).
    EXPECT_EQ ((*list)[4], (LibraryEntry { "linked.wav", "linked.wav", 5 }));
}

TEST (LocalLibrary, BrowseStaysInsideTheFolder)
{
    LinkedLibrary fixture;
    const auto lib = fixture.lib.string();
    struct Case
    {
        const char* name;
        std::string folder;
        std::string sub;
        std::string error; // empty: succeeds
        std::vector<std::string> folders;
        std::vector<std::string> files;
    };
    const std::string enoent = "No such file or directory (os error 2)";
    // Links to folders are shown by name even when they lead outside, as out does; opening one is
    // what gets refused. Zed comes last because the order ignores case. A path has to resolve
    // before its place can be judged, so ../outside escapes while ../missing is merely not found.
    const Case cases[] = {
        { "an empty sub is the folder's own level", lib, "", "",
          { "alias", "dir.wav", "out", "p", "q", "sub", "Zed" }, { "A.wav", "empty.wav", "fake.wav", "linked.wav" } },
        { "a sub-folder", lib, "sub", "", { "back", "self" }, { "s.wav" } },
        { "a link to an inside folder", lib, "alias", "", { "back", "self" }, { "s.wav" } },
        { "a sub naming a file is an empty level", lib, "A.wav", "", {}, {} },
        { "dots that stay inside", lib, "sub/../sub", "", { "back", "self" }, { "s.wav" } },
        { "dots that climb out", lib, "../outside", "path escapes the library folder", {}, {} },
        { "dots that climb to nothing", lib, "../missing", "not found: " + enoent, {}, {} },
        { "an absolute sub outside", lib, fixture.outside.string(), "path escapes the library folder", {}, {} },
        { "a link that leads outside", lib, "out", "path escapes the library folder", {}, {} },
        { "a missing folder", lib + "/nope", "", "bad folder: " + enoent, {}, {} },
    };
    for (const auto& c : cases)
    {
        const auto level = local_library_browse_impl (c.folder, c.sub);
        if (! c.error.empty())
        {
            EXPECT_FALSE (level) << c.name;
            EXPECT_EQ (level.error(), c.error) << c.name;
            // A failed result holds no level, so the checks below are skipped.
            continue;
        }
        ASSERT_TRUE (level) << c.name << ": " << level.error();
        EXPECT_EQ (level->folders, c.folders) << c.name;
        EXPECT_EQ (names_of (level->files), c.files) << c.name;
    }
}

TEST (LocalLibrary, BrowseGivesPathsRelativeToTheCanonicalFolder)
{
    LinkedLibrary fixture;
    const auto viaLink = fixture.dir.path() / "lib-link";
    fs::create_directory_symlink (fixture.lib, viaLink);
    // The folder text goes through a link and then into sub and back out, so it resolves to lib
    // itself. The relPath expected below is counted from there and shows nothing of the detour.
    const auto level = local_library_browse_impl (viaLink.string() + "/./sub/..", "sub");
    ASSERT_TRUE (level) << level.error();
    ASSERT_EQ (level->files.size(), 1u);
    EXPECT_EQ (level->files[0], (LibraryEntry { "sub/s.wav", "s.wav", 2 }));
    EXPECT_EQ (nlohmann::json (*level).dump(), R"({"files":[{"name":"s.wav","relPath":"sub/s.wav","size":2}],"folders":["back","self"]})");
}

TEST (LocalLibrary, NamesThatAreNotUtf8AreReplaced)
{
    tovel_test::TempDir lib;
    // The byte ff cannot occur in UTF-8, and c3 in the next name opens a two-byte character that
    // the slash does not complete. Both become U+FFFD, which is EF BF BD in UTF-8.
    lib.write ("bad\xff" "name.wav", "x");
    lib.write ("f\xc3/x.wav", "x");
    const auto list = local_library_list_impl (lib.path().string());
    ASSERT_TRUE (list) << list.error();
    EXPECT_EQ (rel_paths (*list), (std::vector<std::string> { "bad\xEF\xBF\xBDname.wav", "f\xEF\xBF\xBD/x.wav" }));
    const auto level = local_library_browse_impl (lib.path().string(), "");
    ASSERT_TRUE (level) << level.error();
    EXPECT_EQ (level->folders, (std::vector<std::string> { "f\xEF\xBF\xBD" }));
    // dump() throws on strings that are not valid UTF-8, so the names must have been replaced
    // before they get here.
    EXPECT_NO_THROW (nlohmann::json (*level).dump());
}

TEST (LocalLibrary, ReadStaysInsideAndReturnsAudioBytes)
{
    LinkedLibrary fixture;
    // Opening a FIFO for reading normally waits for a writer. None exists here, so a plain
    // blocking open would hang the test instead of failing it.
    ASSERT_EQ (::mkfifo ((fixture.lib / "pipe.wav").c_str(), 0644), 0);
    const auto lib = fixture.lib.string();
    // The errors name the resolved path, which differs from the given one if the temporary folder
    // itself is reached through a link.
    const auto canonicalLib = fs::canonical (fixture.lib).string();
    const std::string enoent = "No such file or directory (os error 2)";
    struct Case
    {
        const char* name;
        std::string folder;
        std::string rel;
        std::string expected; // the bytes, or the error text
        bool ok;
    };
    // Links are resolved first, and both the place and the extension are judged on the result:
    // linked.wav yields the three bytes of A.wav, although the listing gives it size 5. A folder
    // named dir.wav passes the extension check and fails on the read itself. An empty file is an
    // error here even though it is listed.
    const Case cases[] = {
        { "an audio file", lib, "A.wav", "aaa", true },
        { "a file in a sub-folder", lib, "sub/s.wav", "ss", true },
        { "through a link to an inside folder", lib, "alias/s.wav", "ss", true },
        { "an audio link reads its target", lib, "linked.wav", "aaa", true },
        { "a file listed under a link that leads outside", lib, "out/o.wav", "path escapes the library folder", false },
        { "dots that climb out", lib, "../outside/o.wav", "path escapes the library folder", false },
        { "an absolute path outside", lib, (fixture.outside / "o.wav").string(), "path escapes the library folder", false },
        { "a missing file", lib, "missing.wav", "not found: " + enoent, false },
        { "not an audio file", lib, "notes.txt", "not an audio file", false },
        { "an audio link to another kind of file", lib, "fake.wav", "not an audio file", false },
        { "an empty file", lib, "empty.wav", "empty file", false },
        { "a folder with an audio name", lib, "dir.wav", "read " + canonicalLib + "/dir.wav: Is a directory (os error 21)", false },
        { "a FIFO does not block", lib, "pipe.wav", "read " + canonicalLib + "/pipe.wav: not a regular file", false },
        { "a missing folder", lib + "/nope", "A.wav", "bad folder: " + enoent, false },
    };
    for (const auto& c : cases)
    {
        const auto bytes = local_library_read_impl (c.folder, c.rel);
        EXPECT_EQ (bytes.ok(), c.ok) << c.name;
        EXPECT_EQ (bytes ? bytes_text (*bytes) : bytes.error(), c.expected) << c.name;
    }
}

TEST (LocalLibrary, ReadRefusesFilesOverTheCapUnread)
{
    tovel_test::TempDir lib;
    const off_t cap = static_cast<off_t> (MAX_READ_BYTES);
    make_sparse (lib.path() / "at-cap.wav", cap);
    // The cap itself is allowed, so one byte more is the smallest file to be refused.
    make_sparse (lib.path() / "over-cap.wav", cap + 1);
    // Far more than memory could hold.
    make_sparse (lib.path() / "huge.wav", off_t (1) << 40);

    const auto atCap = local_library_read_impl (lib.path().string(), "at-cap.wav");
    ASSERT_TRUE (atCap) << atCap.error();
    EXPECT_EQ (atCap->size(), MAX_READ_BYTES);

    // Taken after the read at the cap, whose bytes would otherwise spoil the difference.
    const auto before = bytes_read_so_far();
    const auto over = local_library_read_impl (lib.path().string(), "over-cap.wav");
    EXPECT_EQ (over.error(), "sample too large to stream over the bridge (40 MB)");
    const auto huge = local_library_read_impl (lib.path().string(), "huge.wav");
    // The message counts in units of 2^20 bytes: 2^40 / 2^20 = 1048576. The file one byte over the
    // cap shows as a whole 40, without the extra byte.
    EXPECT_EQ (huge.error(), "sample too large to stream over the bridge (1048576 MB)");
    if (before >= 0)
    {
        // The allowance of 1 MiB covers small reads in between, such as the one of the counter
        // itself, and is still far below the size of either file.
        EXPECT_LT (bytes_read_so_far() - before, 1 << 20) << "refused files are not read";
    }
}
} // namespace
