/*
 * Tests the first message of a browser page and the stored list of paired browsers behind it.
 * auth_step checks the command, then the protocol version, and then either recognises a stored id,
 * secret and origin or adds a new pairing, up to eight. The tests compare the reply with the file
 * on disk, because the store saves its changes there as they happen. The last test lists and
 * revokes pairings through dispatch_pairing on the same store.
 */
#include "bridge/server/protocol/hello.h"

#include "bridge/base/log.h"
#include "test_support/FileText.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <sys/stat.h>

using namespace bridge::server;
using namespace bridge::base;
using nlohmann::json;
namespace fs = std::filesystem;

namespace
{
// Both name the same machine and port, but as text they are two origins, and a pairing is tied to
// the origin it was made from.
constexpr const char* DEV_ORIGIN = "http://localhost:1420";
constexpr const char* OTHER_ORIGIN = "http://127.0.0.1:1420";

// Reads the list from the file and not from the store's memory, so the tests see what a newly
// built store would load. A file that cannot be parsed is recorded as a failure and gives an empty
// list.
std::vector<Pairing> stored (const fs::path& path)
{
    auto list = parse_pairings (tovel_test::read_file (path));
    EXPECT_TRUE (list.ok());
    return list.ok() ? std::move (*list) : std::vector<Pairing> {};
}

// nlohmann::json keeps object keys sorted by default, so the expected lists in the tests are
// alphabetical whatever order the server fills the reply in.
std::vector<std::string> keys (const json& object)
{
    std::vector<std::string> names;
    for (auto it = object.begin(); it != object.end(); ++it)
        names.push_back (it.key());
    return names;
}

bool lower_hex (const std::string& text, std::size_t length)
{
    return text.size() == length && text.find_first_not_of ("0123456789abcdef") == std::string::npos;
}

// The members depend on their order: the file path is built from the home directory and the store
// from the file path. They are destroyed in reverse, so the store goes before the directory it
// saves to.
struct Fixture
{
    tovel_test::TempHome home;
    fs::path file = home.home() / "support" / "pairings.json";
    PairingStore store { file };

    tovel_session_lib::Result<AuthReply> hello (const json& args, const char* origin = DEV_ORIGIN)
    {
        return auth_step ("hello", args, origin, store);
    }
};
} // namespace

TEST (Hello, RefusedBeforeThePairingCheck)
{
    Fixture f;
    struct Case { const char* name; std::string command; json args; std::string error; };
    // The command is checked before the version: an empty command without arguments is answered
    // "not authenticated", not with a mismatch. A version that is not a non-negative integer is
    // reported as page=0, so "1" and -1 look the same as none, while 2 is reported as it is.
    const std::vector<Case> cases = {
        { "no arguments", "hello", json(), "version mismatch: bridge=1 page=0" },
        { "version as a text counts as absent", "hello", json { { "version", "1" } }, "version mismatch: bridge=1 page=0" },
        { "another version", "hello", json { { "version", 2 } }, "version mismatch: bridge=1 page=2" },
        { "negative version counts as absent", "hello", json { { "version", -1 } }, "version mismatch: bridge=1 page=0" },
        { "another command", "track_load", json { { "version", 1 } }, "not authenticated — send hello" },
        { "empty command", "", json(), "not authenticated — send hello" },
        { "command differs in case", "Hello", json { { "version", 1 } }, "not authenticated — send hello" },
    };
    for (const auto& c : cases)
    {
        const auto result = auth_step (c.command, c.args, DEV_ORIGIN, f.store);
        ASSERT_FALSE (result.ok()) << c.name;
        EXPECT_EQ (result.error(), c.error) << c.name;
    }
    // None of these refusals may create the pairing file.
    EXPECT_FALSE (fs::exists (f.file));
}

TEST (Hello, PairsAndRecognisesABrowser)
{
    Fixture f;
    const auto first = f.hello ({ { "version", 1 } });
    ASSERT_TRUE (first.ok()) << first.error();
    EXPECT_TRUE (first->authenticated);
    const auto& reply = first->reply;
    // Only a reply that makes a new pairing carries pairingId and secret; the recognised hello
    // further down gets the same keys without those two.
    EXPECT_EQ (keys (reply), (std::vector<std::string> { "bridgeVersion", "buildId", "capabilities", "connected", "machineId",
                                                         "pairingId", "secret", "securityVersion", "version" }));
    EXPECT_EQ (reply["bridgeVersion"], "1.2.1");
    EXPECT_EQ (reply["securityVersion"], 3);
    EXPECT_EQ (reply["version"], 1);
    EXPECT_EQ (reply["connected"], true);
    EXPECT_EQ (reply["capabilities"], json ({ "plugin-folder-inventory-v1", "sample-library-folder-picker-v1" }));
    EXPECT_TRUE (lower_hex (reply["machineId"], 32)) << reply["machineId"];
    const std::string id = reply["pairingId"], secret = reply["secret"];
    EXPECT_TRUE (lower_hex (id, 32));
    EXPECT_TRUE (lower_hex (secret, 64));

    auto list = stored (f.file);
    ASSERT_EQ (list.size(), 1u);
    EXPECT_EQ (list[0].id, id);
    // The store keeps the SHA-256 of the secret's text. The secret itself leaves the server only
    // in this reply, so the browser has to remember it.
    EXPECT_EQ (list[0].verifier, sha256_hex (secret));
    EXPECT_EQ (list[0].origin, DEV_ORIGIN);
    // No label was sent, so the default is stored.
    EXPECT_EQ (list[0].label, "Browser");
    EXPECT_EQ (tovel_test::read_file (f.file).find (secret), std::string::npos) << "the secret is never stored";

    // An old last_used shows that a recognised hello brings it up to date.
    {
        // The list is shared state guarded by this lock. The scope ends before the next hello so
        // that the lock is free again when the store needs it.
        std::lock_guard<std::mutex> held (f.store.lock);
        f.store.list[0].created = f.store.list[0].last_used = 5;
    }
    const auto again = f.hello ({ { "version", 1 }, { "pairingId", id }, { "secret", secret } });
    ASSERT_TRUE (again.ok());
    EXPECT_TRUE (again->authenticated);
    EXPECT_EQ (keys (again->reply), (std::vector<std::string> { "bridgeVersion", "buildId", "capabilities", "connected",
                                                                "machineId", "securityVersion", "version" }));
    EXPECT_EQ (again->reply["machineId"], reply["machineId"]);
    list = stored (f.file);
    ASSERT_EQ (list.size(), 1u);
    // The untouched creation time shows that the entry was updated and not replaced. The last use
    // may differ from now by two seconds, since the clock can move on between the hello and this
    // check.
    EXPECT_EQ (list[0].created, 5u);
    EXPECT_NEAR (static_cast<double> (list[0].last_used), static_cast<double> (now_unix()), 2.0);
}

TEST (Hello, MismatchesPairAnew)
{
    Fixture f;
    const auto first = f.hello ({ { "version", 1 } });
    ASSERT_TRUE (first.ok());
    const std::string id = first->reply["pairingId"], secret = first->reply["secret"];
    // As a hex number this equals the secret, but the verifier is a hash of the text, so a change
    // of case must not match.
    std::string capitalised = secret;
    for (auto& c : capitalised)
        c = static_cast<char> (std::toupper (static_cast<unsigned char> (c)));
    struct Case { const char* name; json args; const char* origin; };
    // None of these is an error to the page: whatever does not match completely leads to a fresh
    // pairing. The wrong secret is the real one shifted by one digit, so its length is still 64
    // and only the content differs.
    const std::vector<Case> cases = {
        { "wrong secret", { { "version", 1 }, { "pairingId", id }, { "secret", secret.substr (1) + "0" } }, DEV_ORIGIN },
        { "secret in capitals", { { "version", 1 }, { "pairingId", id }, { "secret", capitalised } }, DEV_ORIGIN },
        { "unknown id", { { "version", 1 }, { "pairingId", std::string (32, '0') }, { "secret", secret } }, DEV_ORIGIN },
        { "same pairing from another origin", { { "version", 1 }, { "pairingId", id }, { "secret", secret } }, OTHER_ORIGIN },
        { "empty id", { { "version", 1 }, { "pairingId", "" }, { "secret", secret } }, DEV_ORIGIN },
    };
    // The first hello stored one pairing and the five rows bring the list to six. The limit is
    // eight, so two more rows would fit before a hello is turned away.
    std::size_t expected = 1;
    for (const auto& c : cases)
    {
        const auto result = f.hello (c.args, c.origin);
        ASSERT_TRUE (result.ok()) << c.name;
        EXPECT_TRUE (result->authenticated) << c.name;
        EXPECT_TRUE (result->reply.contains ("secret")) << c.name << ": a new pairing";
        EXPECT_EQ (stored (f.file).size(), ++expected) << c.name;
        // A new pairing goes to the end of the list and carries the origin of the hello that made
        // it.
        EXPECT_EQ (stored (f.file).back().origin, c.origin) << c.name;
    }
}

TEST (Hello, AtTheLimitOnlyAKnownPairingGetsIn)
{
    Fixture f;
    std::string id, secret;
    // Fills the list to its limit. After the loop id and secret belong to the last pairing made,
    // which is used again below.
    for (int i = 0; i < 8; ++i)
    {
        const auto r = f.hello ({ { "version", 1 } });
        ASSERT_TRUE (r.ok() && r->authenticated);
        id = r->reply["pairingId"];
        secret = r->reply["secret"];
    }
    const auto before = tovel_test::read_file (f.file);
    // Being at the limit is a successful call that does not authenticate, so the page gets a reply
    // it can show instead of an error text.
    const auto refused = f.hello ({ { "version", 1 } });
    ASSERT_TRUE (refused.ok());
    EXPECT_FALSE (refused->authenticated);
    // The build id differs between builds, so it is copied from the reply itself and only its type
    // is checked afterwards.
    EXPECT_EQ (refused->reply, (json { { "atLimit", true }, { "bridgeVersion", "1.2.1" }, { "buildId", refused->reply["buildId"] },
                                       { "pairedBrowsers", 8 }, { "securityVersion", 3 } }));
    EXPECT_TRUE (refused->reply["buildId"].is_string());
    EXPECT_EQ (tovel_test::read_file (f.file), before);

    // A known browser adds no entry, so the full list does not keep it out.
    const auto known = f.hello ({ { "version", 1 }, { "pairingId", id }, { "secret", secret } });
    ASSERT_TRUE (known.ok());
    EXPECT_TRUE (known->authenticated);
    EXPECT_EQ (stored (f.file).size(), 8u);
}

TEST (Hello, LabelRule)
{
    struct Case { const char* name; json label; std::string stored; };
    // ASCII letters, digits, blanks, dots, hyphens and underscores are kept. Dropping comes before
    // cutting: two brackets and 45 letters give 40 letters, where cutting first would leave 38. If
    // nothing but blanks remains, or the label is no text, "Browser" is stored.
    const std::vector<Case> cases = {
        { "allowed characters kept with their spaces", " My Mac-book_2.0 ", " My Mac-book_2.0 " },
        { "parentheses and other punctuation dropped", "Chrome (work)! #1", "Chrome work 1" },
        { "non-ASCII letters dropped", "Caf\xc3\xa9 M\xc3\xbcller", "Caf Mller" },
        { "fifty letters keep the first forty", std::string (50, 'x'), std::string (40, 'x') },
        { "forty kept after dropped ones", "((" + std::string (45, 'y'), std::string (40, 'y') },
        { "only spaces", "     ", "Browser" },
        { "nothing allowed", "()<>", "Browser" },
        { "a number", 42, "Browser" },
        { "absent", json(), "Browser" },
    };
    for (const auto& c : cases)
    {
        // Each row needs its own store: entry 0 must be the one just made, and nine rows in one
        // store would pass the limit of eight.
        Fixture f;
        json args { { "version", 1 } };
        if (! c.label.is_null())
            args["label"] = c.label;
        ASSERT_TRUE (f.hello (args).ok()) << c.name;
        EXPECT_EQ (stored (f.file).at (0).label, c.stored) << c.name;
    }
}

TEST (Hello, EntryMissingLastUsedIsNotKept)
{
    Fixture f;
    fs::create_directories (f.file.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is complete on disk
    // before the next line reads it. The fixture's own store was built before the file existed,
    // hence the second store.
    std::ofstream (f.file) << R"([{"id":"0011","verifier":"aa","origin":"http://localhost:1420","label":"Old","created":1}])";
    PairingStore store (f.file);
    EXPECT_EQ (store.count(), 0u);
    const auto r = auth_step ("hello", { { "version", 1 } }, DEV_ORIGIN, store);
    ASSERT_TRUE (r.ok());
    const auto list = stored (f.file);
    // The entry without last_used was dropped on loading, so the next save writes only the new
    // pairing and the old one is gone from the file.
    ASSERT_EQ (list.size(), 1u);
    EXPECT_EQ (list[0].id, r->reply["pairingId"]);
}

TEST (Hello, ConcurrentHellosLeaveOneCompleteFile)
{
    Fixture f;
    std::vector<std::thread> threads;
    std::atomic<int> admitted { 0 };
    // Twelve threads compete for eight places. Exactly eight may be admitted, which holds only if
    // checking the limit and adding the entry happen as one step.
    for (int i = 0; i < 12; ++i)
        threads.emplace_back ([&]
        {
            const auto r = f.hello ({ { "version", 1 } });
            if (r.ok() && r->authenticated)
                ++admitted;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ (admitted.load(), 8);
    // The file must match the list in memory, so an older state may not be written over a newer
    // one.
    EXPECT_EQ (stored (f.file), f.store.copy());
    EXPECT_EQ (f.store.count(), 8u);
    struct stat info {};
    ASSERT_EQ (::stat (f.file.c_str(), &info), 0);
    // The mask removes the file type bits. What remains lets only the owner read and write.
    EXPECT_EQ (info.st_mode & 0777, 0600u);
    // One entry in the directory means that saving left no temporary file beside the list.
    EXPECT_EQ (std::distance (fs::directory_iterator (f.file.parent_path()), fs::directory_iterator()), 1);
}

TEST (PairingCommands, ListRevokeAndRevokeAll)
{
    Fixture f;
    // An empty optional means that the command is not a pairing command and belongs to another
    // handler. That includes hello, which goes through auth_step.
    EXPECT_FALSE (dispatch_pairing ("vst3_load", json(), f.store).has_value());
    EXPECT_FALSE (dispatch_pairing ("hello", json(), f.store).has_value());

    const auto empty = dispatch_pairing ("bridge_pairings", json(), f.store);
    ASSERT_TRUE (empty && empty->ok());
    EXPECT_EQ (empty->value(), json::array());

    const auto a = f.hello ({ { "version", 1 }, { "label", "One" } });
    const auto b = f.hello ({ { "version", 1 }, { "label", "Two" } }, OTHER_ORIGIN);
    ASSERT_TRUE (a.ok() && b.ok());
    const auto rows = dispatch_pairing ("bridge_pairings", json(), f.store);
    ASSERT_TRUE (rows && rows->ok());
    ASSERT_EQ (rows->value().size(), 2u);
    const auto& row = rows->value()[0];
    // The rows leave out the verifier, so listing the pairings does not reveal the stored hash.
    EXPECT_EQ (keys (row), (std::vector<std::string> { "created", "id", "label", "lastUsed", "origin" }));
    EXPECT_EQ (row["id"], a->reply["pairingId"]);
    EXPECT_EQ (row["label"], "One");
    EXPECT_EQ (rows->value()[1]["origin"], OTHER_ORIGIN);

    // An id that is not a text counts as missing.
    const auto missing = dispatch_pairing ("bridge_revoke_pairing", json { { "id", 5 } }, f.store);
    ASSERT_TRUE (missing);
    EXPECT_EQ (missing->error(), "missing id");

    const auto before = tovel_test::read_file (f.file);
    // With the file removed, a save shows itself by bringing it back. The store still holds both
    // pairings in memory.
    fs::remove (f.file);
    const auto unknown = dispatch_pairing ("bridge_revoke_pairing", json { { "id", "nope" } }, f.store);
    ASSERT_TRUE (unknown && unknown->ok());
    EXPECT_EQ (unknown->value(), (json { { "revoked", false } }));
    EXPECT_FALSE (fs::exists (f.file)) << "an unknown id does not rewrite the file";

    // A real revocation writes the remaining list from memory, so the file is back and holds the
    // one pairing that is left.
    const auto revoked = dispatch_pairing ("bridge_revoke_pairing", json { { "id", a->reply["pairingId"] } }, f.store);
    ASSERT_TRUE (revoked && revoked->ok());
    EXPECT_EQ (revoked->value(), (json { { "revoked", true } }));
    EXPECT_EQ (stored (f.file).size(), 1u);

    // Here "revoked" is the number of pairings removed, not a truth value: 1 for the one left
    // over, then 0 on an empty list.
    const auto all = dispatch_pairing ("bridge_revoke_all_pairings", json(), f.store);
    ASSERT_TRUE (all && all->ok());
    EXPECT_EQ (all->value(), (json { { "revoked", 1 } }));
    const auto none = dispatch_pairing ("bridge_revoke_all_pairings", json(), f.store);
    EXPECT_EQ (none->value(), (json { { "revoked", 0 } }));
    EXPECT_EQ (tovel_test::read_file (f.file), "[]");
    (void) before;
}
