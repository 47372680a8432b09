/*
 * Checks how browser pairings are kept: the random ids and digests, the comparison of secrets, the
 * JSON text written and strictly read back, and the store that holds the list in memory and in a
 * file. A caller changes the store's list under its lock, marks the change with changed_locked()
 * and takes a snapshot under the same lock; save() then writes that snapshot once the lock is
 * released. The revoke calls do the writing themselves. The tests that touch files work in
 * temporary folders and compare whole file contents, so a change of the format shows up in several
 * of them.
 */
#include "bridge/server/protocol/pairing.h"

#include "test_support/FileText.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>


#include <sys/stat.h>

using namespace bridge::server;
namespace fs = std::filesystem;

namespace
{
// Gives 0 when the file cannot be examined, so a missing file never passes for one with mode 0600.
unsigned file_mode (const fs::path& path)
{
    struct stat info {};
    return ::stat (path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// Only the id varies, so two samples with the same id compare equal and lists can be told apart by
// their ids alone.
Pairing sample (const std::string& id)
{
    return Pairing { id, std::string (64, 'a'), "http://localhost:1420", "Work laptop", 1700000000, 1700000100 };
}
} // namespace

TEST (PairingSupport, RandomHexAndDigest)
{
    // The argument counts bytes, each written as two hex digits: 16 give 32 characters. Two equal
    // draws of 128 random bits are too unlikely to make the comparison below fail by chance.
    const auto a = random_hex (16), b = random_hex (16);
    EXPECT_EQ (a.size(), 32u);
    EXPECT_EQ (random_hex (32).size(), 64u);
    EXPECT_EQ (a.find_first_not_of ("0123456789abcdef"), std::string::npos);
    EXPECT_NE (a, b);
    EXPECT_EQ (sha256_hex ("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ (sha256_hex (""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Only the results are checked here, not the time taken. The differences sit at the first byte, at
// the last byte and in the length, where a loop with a wrong bound would miss them.
TEST (PairingSupport, ConstantTimeEqual)
{
    struct Case { const char* name; std::string a, b; bool equal; };
    const std::vector<Case> cases = {
        { "same text", "abcdef", "abcdef", true },
        { "last byte differs", "abcdef", "abcdeg", false },
        { "first byte differs", "xbcdef", "abcdef", false },
        { "prefix is not equal", "abc", "abcdef", false },
        { "both empty", "", "", true },
    };
    for (const auto& c : cases)
        EXPECT_EQ (constant_time_equal (c.a, c.b), c.equal) << c.name;
}

// The whole text is compared, which fixes the order of the keys, the indent of two spaces and the
// absence of a line feed at the end.
TEST (PairingFile, WrittenWithFieldOrderAndIndent)
{
    EXPECT_EQ (serialise_pairings ({}), "[]");
    EXPECT_EQ (serialise_pairings ({ sample ("00112233445566778899aabbccddeeff") }),
               "[\n"
               "  {\n"
               "    \"id\": \"00112233445566778899aabbccddeeff\",\n"
               "    \"verifier\": \"" + std::string (64, 'a') + "\",\n"
               "    \"origin\": \"http://localhost:1420\",\n"
               "    \"label\": \"Work laptop\",\n"
               "    \"created\": 1700000000,\n"
               "    \"last_used\": 1700000100\n"
               "  }\n"
               "]");
}

// A list loads as a whole or not at all: one entry that is incomplete or of the wrong type refuses
// the good ones beside it. Unknown keys are passed over, but their values must still keep to the
// nesting limit, which the last case exceeds with 100000 open brackets.
TEST (PairingFile, StrictReader)
{
    const std::string good = R"({"id":"i","verifier":"v","origin":"o","label":"l","created":1,"last_used":2})";
    struct Case { const char* name; std::string text; bool loads; };
    const std::vector<Case> cases = {
        { "object with all six keys", "[" + good + "]", true },
        { "array of six values in field order", R"([["i","v","o","l",1,2]])", true },
        { "unknown key is skipped", R"([{"id":"i","verifier":"v","origin":"o","label":"l","created":1,"last_used":2,"x":[]}])", true },
        { "empty list", "[]", true },
        { "entry missing last_used", R"([{"id":"i","verifier":"v","origin":"o","label":"l","created":1}])", false },
        { "key given twice", R"([{"id":"i","id":"j","verifier":"v","origin":"o","label":"l","created":1,"last_used":2}])", false },
        { "negative time", R"([{"id":"i","verifier":"v","origin":"o","label":"l","created":-1,"last_used":2}])", false },
        { "fractional time", R"([{"id":"i","verifier":"v","origin":"o","label":"l","created":1.5,"last_used":2}])", false },
        { "label that is a number", R"([{"id":"i","verifier":"v","origin":"o","label":7,"created":1,"last_used":2}])", false },
        { "array of five values", R"([["i","v","o","l",1]])", false },
        { "one bad entry spoils the list", "[" + good + ",3]", false },
        { "an object, not a list", good, false },
        { "not JSON", "[{", false },
        { "nested past the reader's limit in a skipped key",
          R"([{"id":"i","verifier":"v","origin":"o","label":"l","created":1,"last_used":2,"x":)" + std::string (100000, '[')
              + std::string (100000, ']') + "}]",
          false },
    };
    for (const auto& c : cases)
    {
        const auto list = parse_pairings (c.text);
        EXPECT_EQ (list.ok(), c.loads) << c.name;
        // The empty list loads too but has no first entry to compare; in the other cases that
        // load, the entry is the same six values.
        if (c.loads && ! list->empty())
        {
            EXPECT_EQ ((*list)[0], (Pairing { "i", "v", "o", "l", 1, 2 })) << c.name;
        }
    }
}

TEST (PairingFile, SavedWithMode0600AndNothingElseLeft)
{
    tovel_test::TempDir dir;
    // The folder "support" does not exist yet, so saving has to create it.
    const auto path = dir.path() / "support" / "pairings.json";
    PairingStore store (path);
    EXPECT_EQ (store.count(), 0u);
    {
        std::lock_guard<std::mutex> held (store.lock);
        store.list.push_back (sample ("a1"));
        store.changed_locked();
    }
    PairingSnapshot snapshot;
    {
        // The snapshot is a copy to be written after the lock is released, so save() is called
        // outside this scope.
        std::lock_guard<std::mutex> held (store.lock);
        snapshot = store.snapshot_locked();
    }
    store.save (snapshot);
    EXPECT_EQ (tovel_test::read_file (path), serialise_pairings ({ sample ("a1") }));
    EXPECT_EQ (file_mode (path), 0600u);
    // A single entry in the folder means that no temporary file stayed behind from the writing.
    EXPECT_EQ (std::distance (fs::directory_iterator (path.parent_path()), fs::directory_iterator()), 1);

    PairingStore reloaded (path);
    EXPECT_EQ (reloaded.copy(), std::vector<Pairing> { sample ("a1") });
}

// Two threads may take snapshots in one order and save them in the other. Here the newer one is
// saved first, and the late save of the older must leave both entries in the file; otherwise b2
// would be lost.
TEST (PairingFile, OlderSnapshotNeverOverwritesNewerFile)
{
    tovel_test::TempDir dir;
    const auto path = dir.path() / "pairings.json";
    PairingStore store (path);
    PairingSnapshot older, newer;
    {
        std::lock_guard<std::mutex> held (store.lock);
        store.list.push_back (sample ("a1"));
        store.changed_locked();
        older = store.snapshot_locked();
        store.list.push_back (sample ("b2"));
        store.changed_locked();
        newer = store.snapshot_locked();
    }
    store.save (newer);
    store.save (older);
    EXPECT_EQ (tovel_test::read_file (path), serialise_pairings ({ sample ("a1"), sample ("b2") }));
}

TEST (PairingFile, UnreadableFileIsKeptAsideBeforeTheFirstWrite)
{
    tovel_test::TempDir dir;
    const auto path = dir.write ("pairings.json", "[{\"id\": broken");
    PairingStore store (path);
    EXPECT_EQ (store.count(), 0u);
    EXPECT_EQ (tovel_test::read_file (path), "[{\"id\": broken") << "loading alone changes nothing";

    // Nothing was there to revoke, yet the file is rewritten as an empty list, and the text that
    // could not be read is moved aside first.
    EXPECT_TRUE (store.revoke_all() == 0);
    EXPECT_EQ (tovel_test::read_file (path), "[]");
    EXPECT_EQ (tovel_test::read_file (dir.path() / "pairings.json.unreadable"), "[{\"id\": broken");

    // A later unreadable file gets its own name beside the first.
    dir.write ("pairings.json", "{}");
    // The text {} is valid JSON but not a list, so it counts as unreadable as well; the number in
    // its name keeps it from replacing the copy set aside earlier.
    PairingStore again (path);
    (void) again.revoke_all();
    EXPECT_EQ (tovel_test::read_file (dir.path() / "pairings.json.unreadable"), "[{\"id\": broken");
    EXPECT_EQ (tovel_test::read_file (dir.path() / "pairings.json.unreadable-2"), "{}");
}

// The id a1 is in the list twice, and one revoke has to remove both entries, leaving only b2.
TEST (PairingFile, RevokeRewritesOnlyWhenSomethingWentAway)
{
    tovel_test::TempDir dir;
    const auto path = dir.write ("pairings.json", serialise_pairings ({ sample ("a1"), sample ("b2"), sample ("a1") }));
    PairingStore store (path);
    ASSERT_EQ (store.count(), 3u);

    // With the file gone, any write would make it appear again, which shows whether a revoke
    // without a match touches the disk.
    fs::remove (path);
    EXPECT_FALSE (store.revoke ("zz"));
    EXPECT_FALSE (fs::exists (path)) << "nothing removed, nothing written";

    EXPECT_TRUE (store.revoke ("a1"));
    EXPECT_EQ (tovel_test::read_file (path), serialise_pairings ({ sample ("b2") }));

    EXPECT_EQ (store.revoke_all(), 1u);
    EXPECT_EQ (tovel_test::read_file (path), "[]");
    // Revoking from an empty list reports 0 and leaves the file a valid empty list.
    EXPECT_EQ (store.revoke_all(), 0u);
    EXPECT_EQ (tovel_test::read_file (path), "[]");
}

TEST (PairingFile, RevokeAllNotice)
{
    EXPECT_EQ (revoke_all_notice (3), "3 paired browser(s) removed.\n\nEach browser will ask for approval again next time you open Tovel Session.");
}

TEST (PairingFile, ProcessStoreLivesInTheSupportFolder)
{
    // Made before the path is asked for, so that the path is looked up under the temporary home
    // and not the real one.
    tovel_test::TempHome home;
    EXPECT_EQ (pairings_file(), home.configHome() / "TovelBridge" / "pairings.json");
}
