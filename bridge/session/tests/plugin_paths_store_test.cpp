/*
 * Exercises the JSON file of granted plug-in folders: reading and checking it, removing a grant,
 * and comparing paths. Small builders produce store text, which the tests write to a temporary
 * folder, pass through the store functions and compare with exact text or error messages. Removal
 * is checked for its byte-exact output, its revision count, its temporary file and its lock, the
 * last with separate writer processes. The closing test covers the path rules that reading and
 * removal rest on.
 */
#include "bridge/session/plugins/plugin_inventory.h"
#include "bridge/session/plugins/plugin_paths_store.h"

#include "test_support/ChildProcess.h"
#include "test_support/FileText.h"
#include "test_support/TempHome.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
namespace store = tovel_plugin_paths::store;

namespace
{
// Ends in a colon because the reader's detail is appended, whereas the text for invalid entries is
// complete and does not say which entry failed.
const std::string UNREADABLE = "plugin folder permissions are unreadable; standard folders remain available: ";
const std::string INVALID = "plugin folder permissions contain invalid entries; standard folders remain available";

using tovel_test::read_file;

// Uses the same path for both members and does no JSON escaping, so a path holding a quote or
// backslash would produce broken JSON.
std::string grant_json (const std::string& path, const std::string& permission = "vst3-load")
{
    return R"({"path":")" + path + R"(","resolvedPath":")" + path + R"(","permission":")" + permission + R"("})";
}

// The revision is text so that a case can put any number in the file, including 2^64-1. With no
// grants the array is written as [].
std::string store_json (const std::vector<std::string>& grants, const std::string& revision = "7")
{
    std::string roots;
    for (const auto& g : grants)
        roots += (roots.empty() ? "" : ",") + g;
    return R"({"schemaVersion":1,"revision":)" + revision + R"(,"roots":[)" + roots + "]}";
}

// The paths differ from one another because a duplicate would make the store invalid, and the 32
// and 33 cases are meant to meet the limit and nothing else.
std::vector<std::string> numbered_grants (int count)
{
    std::vector<std::string> grants;
    for (int i = 0; i < count; ++i)
        grants.push_back (grant_json ("/plugins/p" + std::to_string (i)));
    return grants;
}

TEST (PluginRootsStore, ReadsAndChecksTheFile)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> content; // nothing: no file
        std::string error;                  // empty: accepted
        bool prefix = false;                // the text goes on with the reader's position
        std::size_t grants = 0;
        std::uint64_t revision = 0;
    };
    // A duplicate key is reported at its closing quote: in the one-line case the second "revision"
    // takes columns 33 to 42, and in the three-line case two blanks plus 15 characters give column
    // 17. The case with unknown members also leaves out the revision, which then reads as 0. The
    // nesting limit applies inside skipped members too, so unknown content cannot be nested
    // without bound.
    const Case cases[] = {
        { "no file is the empty store", std::nullopt, "", false, 0, 0 },
        { "32 grants are accepted", store_json (numbered_grants (32)), "", false, 32, 7 },
        { "33 grants exceed the limit", store_json (numbered_grants (33)),
          "plugin folder permissions exceed the supported limit; standard folders remain available" },
        { "schema 2 is unsupported", R"({"schemaVersion":2,"revision":1,"roots":[]})",
          "plugin folder permissions use unsupported schema 2; standard folders remain available" },
        { "a missing schemaVersion", R"({"revision":1,"roots":[]})", UNREADABLE + "missing field `schemaVersion` at line 1 column ", true },
        { "a missing grant member", R"({"schemaVersion":1,"roots":[{"path":"/a","permission":"vst3-load"}]})",
          UNREADABLE + "missing field `resolvedPath` at line 1 column ", true },
        { "an array is the wrong kind of store", "[]", UNREADABLE + "invalid type: sequence, expected struct PluginRootStore at line 1 column ", true },
        { "a number is the wrong kind of grant", R"({"schemaVersion":1,"roots":[1]})",
          UNREADABLE + "invalid type: integer `1`, expected struct PluginRootGrant at line 1 column ", true },
        { "a text schema version", R"({"schemaVersion":"1"})", UNREADABLE + "invalid type: string \"1\", expected u32 at line 1 column ", true },
        { "a negative revision", R"({"schemaVersion":1,"revision":-1})", UNREADABLE + "invalid value: integer `-1`, expected u64 at line 1 column ", true },
        { "a duplicate key", R"({"schemaVersion":1,"revision":1,"revision":2})",
          UNREADABLE + "duplicate field `revision` at line 1 column 42", false },
        { "the position counts lines", "{\n  \"schemaVersion\": 1,\n  \"schemaVersion\": 1\n}",
          UNREADABLE + "duplicate field `schemaVersion` at line 3 column 17", false },
        { "trailing text", store_json ({}) + " x", UNREADABLE + "trailing characters at line 1 column ", true },
        { "broken JSON", R"({"schemaVersion":1,)", UNREADABLE, true },
        { "an empty file", "", UNREADABLE, true },
        { "nested past the reader's limit in a skipped member",
          R"({"schemaVersion":1,"extra":)" + std::string (100000, '[') + std::string (100000, ']') + "}",
          UNREADABLE + "nesting deeper than 256 levels" },
        { "/a/../b is not a normalised path", store_json ({ grant_json ("/a/../b") }), INVALID },
        { "a relative path", store_json ({ grant_json ("a/b") }), INVALID },
        { "a duplicate of /a/b written /a/b/", store_json ({ grant_json ("/a/b"), grant_json ("/a/b/") }), INVALID },
        { "the permission is case-sensitive", store_json ({ grant_json ("/a/b", "VST3-LOAD") }), INVALID },
        { "unknown members are skipped at both levels",
          R"({"schemaVersion":1,"extra":{"x":[1,{"y":null}]},"roots":[{"path":"/a","resolvedPath":"/r","permission":"vst3-load","note":true}]})",
          "", false, 1, 0 },
        { "revision 2^64-1 is read", store_json ({}, "18446744073709551615"), "", false, 0, UINT64_MAX },
    };
    for (const auto& c : cases)
    {
        tovel_test::TempDir dir;
        // No file and an empty file are different inputs: the first is a valid empty store, the
        // second is unreadable.
        if (c.content)
            dir.write (store::STORE_FILE, *c.content);
        const auto result = store::read_store (dir.path());
        if (c.error.empty())
        {
            ASSERT_TRUE (result.ok()) << c.name << ": " << result.error();
            // Holds for the missing file as well, so the empty store already carries schema 1.
            EXPECT_EQ (result->schemaVersion, 1u) << c.name;
            EXPECT_EQ (result->roots.size(), c.grants) << c.name;
            EXPECT_EQ (result->revision, c.revision) << c.name;
        }
        else if (c.prefix)
            EXPECT_EQ (result.error().substr (0, c.error.size()), c.error) << c.name << ": " << result.error();
        else
            EXPECT_EQ (result.error(), c.error) << c.name;
    }
}

TEST (PluginRootsStore, UnreadableFileNamesThePath)
{
    tovel_test::TempDir dir;
    // A folder under the store's name makes the read fail while the name exists. This must surface
    // as an error, unlike a missing file, and it works whatever user runs the test, which removing
    // read permission would not.
    fs::create_directory (dir.path() / store::STORE_FILE);
    EXPECT_EQ (store::read_store (dir.path()).error(),
               "could not read " + (dir.path() / store::STORE_FILE).string() + ": Is a directory (os error 21)");
}

TEST (PluginRootsStore, RemoveRootRewritesTheFileByteExact)
{
    // The extra members here and at the top level are readable but not kept: a rewrite writes the
    // known fields alone, so "why" and "extra" disappear.
    const std::string kept = R"(,{"path":"/u/Other","resolvedPath":"/r/Other","permission":"vst3-load","why":"dropped"})";
    const std::string initial = R"({"schemaVersion":1,"revision":7,"extra":1,"roots":[)" + grant_json ("/u/VST") + kept + "]}";
    // The exact layout is two-space indentation, this member order and no final newline. Revision
    // 7 becomes 8 because a grant was removed.
    const std::string rewritten = "{\n"
                                  "  \"schemaVersion\": 1,\n"
                                  "  \"revision\": 8,\n"
                                  "  \"roots\": [\n"
                                  "    {\n"
                                  "      \"path\": \"/u/Other\",\n"
                                  "      \"resolvedPath\": \"/r/Other\",\n"
                                  "      \"permission\": \"vst3-load\"\n"
                                  "    }\n"
                                  "  ]\n"
                                  "}";
    struct Case
    {
        const char* name;
        std::string folder;
        bool removes;
    };
    // The requested folder is normalised before it is compared, so /u/x/../VST finds the grant for
    // /u/VST, although a stored path with a dot-dot component would be refused. When nothing
    // matches, the call still succeeds but the file keeps its bytes, unknown members included, and
    // its revision.
    const Case cases[] = {
        { "the same path", "/u/VST", true },
        { "a trailing separator", "/u/VST/", true },
        { "a doubled separator", "/u//VST", true },
        { "a dot-dot component", "/u/x/../VST", true },
        { "another letter case is another folder", "/u/vst", false },
        { "a folder no grant names", "/elsewhere", false },
    };
    for (const auto& c : cases)
    {
        tovel_test::TempHome home;
        const fs::path config = home.configHome() / "TovelBridge";
        fs::create_directories (config);
        std::ofstream (config / store::STORE_FILE, std::ios::binary) << initial;
        const auto result = store::remove_root (config, c.folder);
        ASSERT_TRUE (result.ok()) << c.name << ": " << result.error();
        EXPECT_EQ (read_file (config / store::STORE_FILE), c.removes ? rewritten : initial) << c.name;
        EXPECT_EQ (result->policyRevision, c.removes ? 8u : 7u) << c.name;
        std::size_t tempFiles = 0;
        // A successful removal must leave no temporary file behind, whether or not it had anything
        // to rewrite.
        for (const auto& entry : fs::directory_iterator (config))
            tempFiles += entry.path().extension() == ".tmp";
        EXPECT_EQ (tempFiles, 0u) << c.name;
    }
}

TEST (PluginRootsStore, RemoveRootEdgeCases)
{
    tovel_test::TempHome home;
    // Neither "nested" nor the folder below it exists yet, so removal has to create the whole
    // chain.
    const fs::path config = home.configHome() / "nested" / "TovelBridge";

    // No store: the folder and the lock appear, the store does not.
    auto none = store::remove_root (config, "/any");
    ASSERT_TRUE (none.ok()) << none.error();
    EXPECT_TRUE (fs::is_regular_file (config / "plugin_roots.json.lock"));
    EXPECT_FALSE (fs::exists (config / store::STORE_FILE));

    // The last grant goes: an empty array and no final newline; the top revision stays.
    std::ofstream (config / store::STORE_FILE, std::ios::binary) << store_json ({ grant_json ("/u/VST") }, "18446744073709551615");
    ASSERT_TRUE (store::remove_root (config, "/u/VST").ok());
    EXPECT_EQ (read_file (config / store::STORE_FILE),
               "{\n  \"schemaVersion\": 1,\n  \"revision\": 18446744073709551615,\n  \"roots\": []\n}");

    // A relative folder is taken from the working folder.
    const fs::path work = home.home() / "work";
    fs::create_directories (work);
    std::ofstream (config / store::STORE_FILE, std::ios::binary) << store_json ({ grant_json (work.string() + "/VST") });
    // The working folder belongs to the whole process. It is put back before the assertion,
    // because a failed ASSERT leaves the test at once and would keep later tests in this temporary
    // folder.
    const auto oldCwd = fs::current_path();
    fs::current_path (work);
    const auto relative = store::remove_root (config, "VST");
    fs::current_path (oldCwd);
    ASSERT_TRUE (relative.ok()) << relative.error();
    EXPECT_TRUE (store::read_store (config)->roots.empty());

    // A read error is not repaired: the file stays as it was.
    const std::string broken = store_json ({ grant_json ("/a/../b") });
    // One invalid entry fails the whole read, so removal returns that error and writes nothing,
    // even though the requested folder is not the bad one.
    std::ofstream (config / store::STORE_FILE, std::ios::binary) << broken;
    EXPECT_EQ (store::remove_root (config, "/a/b").error(), INVALID);
    EXPECT_EQ (read_file (config / store::STORE_FILE), broken);

    // Picked folders are refused whatever they are.
    for (const char* picked : { "/usr/lib/vst3", "/tmp", "" })
        EXPECT_EQ (store::add_picked_root (config, picked).error(), "Custom VST3 folders are not enabled on this platform.");
}

TEST (PluginRootsStore, TakenTemporaryNameIsLeftAlone)
{
    tovel_test::TempHome home;
    const fs::path config = home.configHome() / "TovelBridge";
    fs::create_directories (config);
    const std::string initial = store_json ({ grant_json ("/u/VST") });
    std::ofstream (config / store::STORE_FILE, std::ios::binary) << initial;

    // Another writer already holds the name this rewrite will use.
    const auto next = store::TEMP_SEQUENCE.load();
    const fs::path taken = config / (".plugin_roots.json." + std::to_string (::getpid()) + "." + std::to_string (next) + ".tmp");
    std::ofstream (taken, std::ios::binary) << "someone else's";

    // The temporary file has to be created exclusively. Opening it with truncation would destroy
    // the other writer's content and hide the clash.
    EXPECT_EQ (store::remove_root (config, "/u/VST").error(),
               "could not create plugin permission temporary file: File exists (os error 17)");
    EXPECT_EQ (read_file (taken), "someone else's");
    EXPECT_EQ (read_file (config / store::STORE_FILE), initial);
    // The number is used up even though the attempt failed. Were it kept, every retry in this
    // process would run into the same taken name.
    EXPECT_EQ (store::TEMP_SEQUENCE.load(), next + 1);

    // The next rewrite takes a fresh name and succeeds.
    ASSERT_TRUE (store::remove_root (config, "/u/VST").ok());
    EXPECT_TRUE (store::read_store (config)->roots.empty());
}

TEST (PluginRootsStore, WritersInOtherProcessesWaitForTheLock)
{
    tovel_test::TempHome home;
    const fs::path config = home.configHome() / "TovelBridge";
    fs::create_directories (config);
    // Each writer removes its own grant, so the final file shows any lost update: a writer working
    // from an old copy would bring back a grant that another had removed.
    constexpr int WRITERS = 8;
    std::vector<std::string> grants;
    for (int i = 0; i < WRITERS; ++i)
        grants.push_back (grant_json ("/plugins/p" + std::to_string (i)));
    const std::string initial = store_json (grants, "100");
    std::ofstream (config / store::STORE_FILE, std::ios::binary) << initial;

    // No removal has run here yet, so the lock file is created by this open. The lock belongs to
    // this open file, and the writers open the file themselves and therefore have to wait.
    // O_CLOEXEC keeps the descriptor out of programs started later.
    const int lock = ::open ((config / "plugin_roots.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE (lock, 0);
    ASSERT_EQ (::flock (lock, LOCK_EX), 0);

    std::vector<std::unique_ptr<tovel_test::ChildProcess>> writers;
    for (int i = 0; i < WRITERS; ++i)
        writers.push_back (std::make_unique<tovel_test::ChildProcess> (std::vector<std::string> {
            TOVEL_TEST_PROGRAM_DIR "/plugin_roots_remover", config.string(), "/plugins/p" + std::to_string (i) }));
    // Gives the writers time to start and reach the lock before the checks. An unchanged file
    // afterwards shows that none of them wrote without holding it.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    for (auto& w : writers)
        EXPECT_TRUE (w->running()) << "a writer went ahead while the lock was held";
    EXPECT_EQ (read_file (config / store::STORE_FILE), initial);

    ::flock (lock, LOCK_UN);
    ::close (lock);
    // The order in which writers get the lock is not fixed, but the result does not depend on it:
    // eight removals take revision 100 to 108 and empty the array.
    for (auto& w : writers)
    {
        EXPECT_EQ (w->wait (std::chrono::seconds (10)), 0);
        EXPECT_EQ (w->readRemaining().substr (0, 3), "ok ");
    }
    // Every removal saw the one before it: nothing lost, one revision each.
    EXPECT_EQ (read_file (config / store::STORE_FILE),
               "{\n  \"schemaVersion\": 1,\n  \"revision\": 108,\n  \"roots\": []\n}");
}

TEST (PluginRootsStore, PathFunctions)
{
    struct SameCase
    {
        const char* a;
        const char* b;
        bool same;
    };
    // Paths are compared by their components without looking at the disk. Repeated and trailing
    // separators and inner dots do not count, but a leading dot does, letter case does, and a
    // dot-dot is not folded, so /a/b/.. differs from /a.
    const SameCase same[] = {
        { "/a/b", "/a//b", true },   { "/a/b", "/a/b/", true },  { "/a/b", "/a/./b", true },
        { "/a/b/..", "/a", false },  { "/A", "/a", false },      { "./a", "a", false },
        { "a/./b", "a/b", true },    { "/", "//", true },
    };
    for (const auto& c : same)
        EXPECT_EQ (store::same_path (c.a, c.b), c.same) << c.a << " vs " << c.b;

    struct NormalCase
    {
        const char* text;
        bool normalized;
    };
    // The test is looser than the name suggests: a trailing separator or a dot passes, while a
    // relative path, an empty one or a dot-dot component fails.
    const NormalCase normal[] = {
        { "/a/b/", true }, { "/a/./b", true }, { "/a/../b", false }, { "a/b", false }, { "", false }, { "/", true },
    };
    for (const auto& c : normal)
        EXPECT_EQ (store::is_normalized_absolute (c.text), c.normalized) << c.text;

    // Here dot-dot is folded: /a/b/c steps back to /a/b and then gains d. At the root there is
    // nothing to step back to, so it stays at /, and a relative path is first put under the
    // working folder.
    EXPECT_EQ (store::normalize_absolute ("/a//b/./c/../d/").value(), fs::path ("/a/b/d"));
    EXPECT_EQ (store::normalize_absolute ("/../..").value(), fs::path ("/"));
    EXPECT_EQ (store::normalize_absolute ("x/../y").value(), fs::current_path() / "y");

    // Uses the same comparison as same_path and keeps the first spelling, so both later forms of
    // /a/b are dropped and the order of the rest is unchanged.
    std::vector<fs::path> list;
    for (const char* p : { "/a/b", "/a/b/", "/c", "/a//b" })
        store::push_unique_path (list, p);
    EXPECT_EQ (list, (std::vector<fs::path> { "/a/b", "/c" }));

    // Invalid UTF-8 becomes U+FFFD, bytes EF BF BD. The lone FF gives one, and the cut-off
    // sequence E2 82 also gives one, not one per byte. The literals are split because b is a hex
    // digit and would otherwise be read as part of the escape.
    EXPECT_EQ (tovel_plugin_paths::path_text (fs::path ("/a\xFF" "b\xE2\x82")), "/a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}
} // namespace
