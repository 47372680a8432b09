/*
 * Checks the temporary folder that bounces, freezes and wav reads share: where it lies, which
 * paths count as inside it, what the read commands return and how new files are named. The folder
 * follows TMPDIR, so tests steer it by changing that variable in a temporary home. Most commands
 * go straight through dispatch under one connection id, some helpers are called directly, and the
 * last test sends a full-size read over a real WebSocket.
 */
#include "bridge/server/commands/router.h"
#include "bridge/server/commands/temp_files.h"
#include "bridge/session/engines/temp_dir.h"
#include "test_support/TempHome.h"
#include "test_support/bridge/ws_test_client.h"
#include "dispatch_outcome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using namespace bridge::server;
using nlohmann::json;

constexpr std::uint64_t TAB = 8101;

// Flattens the outcome to one string, the JSON text on success or "error: " and the message on
// failure, so a table can hold both kinds of result in one column.
std::string call (const std::string& command, const json& args) { return tovel_test::call (TAB, command, args); }

// Creates an empty file and then extends it with truncate, so tens of mebibytes cost almost no
// disk space and read back as zero bytes. A failed ASSERT in here leaves only this helper; the
// calling test goes on.
void sparse_file (const fs::path& path, off_t size)
{
    std::FILE* file = std::fopen (path.c_str(), "wb");
    ASSERT_NE (file, nullptr);
    std::fclose (file);
    ASSERT_EQ (::truncate (path.c_str(), size), 0);
}

TEST (TempFolder, TmpdirOrAPrivateFolderNeverTheSharedTmp)
{
    tovel_test::TempHome home;
    EXPECT_EQ (tovel_session_lib::temp_dir().value(), home.tmp());

    // An empty TMPDIR must count as an unset one; taken literally it would give an empty path.
    for (const char* unset : { "unset", "empty" })
    {
        if (std::string (unset) == "unset")
            home.env().unset ("TMPDIR");
        else
            home.env().set ("TMPDIR", "");
        const auto folder = tovel_session_lib::temp_dir();
        ASSERT_TRUE (folder.ok()) << folder.error();
        EXPECT_EQ (*folder, fs::path ("/tmp/tovel-" + std::to_string (::getuid()))) << unset;
        // lstat does not follow links, so a symbolic link under this name would fail the directory
        // check even if it led to a proper folder.
        struct stat info {};
        ASSERT_EQ (::lstat (folder->c_str(), &info), 0);
        EXPECT_TRUE (S_ISDIR (info.st_mode)) << unset;
        // The mask 07777 keeps the setuid, setgid and sticky bits as well as the permissions, so
        // the mode must be exactly 0700.
        EXPECT_EQ (info.st_mode & 07777, 0700u) << unset;
        EXPECT_EQ (info.st_uid, ::getuid()) << unset;
    }
}

// The private folder may be left from an older run, or be made by hand, with modes that let
// other users in: each is brought back to 0700.
TEST (TempFolder, AnExistingPrivateFolderIsPutBackTo0700)
{
    tovel_test::TempHome home;
    home.env().unset ("TMPDIR");
    const fs::path folder = "/tmp/tovel-" + std::to_string (::getuid());
    // The last mode lets no other user in and differs from 0700 only by the sticky bit, so it
    // shows that the whole mode is reset and not just the group and other bits.
    for (const mode_t mode : { 0755, 0777, 0750, 0711, 01700 })
    {
        // This folder lies in the real /tmp, outside the temporary home, so an earlier test may
        // already have made it.
        if (! fs::exists (folder))
        {
            ASSERT_EQ (::mkdir (folder.c_str(), 0700), 0);
        }
        // chmod sets the mode exactly, while the mode given to mkdir is cut down by the umask.
        ASSERT_EQ (::chmod (folder.c_str(), mode), 0);
        const auto made = tovel_session_lib::temp_dir();
        ASSERT_TRUE (made.ok()) << made.error();
        EXPECT_EQ (*made, folder);
        struct stat info {};
        ASSERT_EQ (::lstat (folder.c_str(), &info), 0);
        EXPECT_EQ (info.st_mode & 07777, 0700u) << std::oct << mode;
    }
}

TEST (TempFolder, PathCheckTable)
{
    tovel_test::TempHome home;
    // Accepted paths come back with their links resolved, so the expected ones must start from the
    // canonical folder too.
    const fs::path tmp = fs::canonical (home.tmp());
    fs::create_directories (tmp / "sub");
    // The name tmp2 begins with the same text as the temporary folder, so comparing plain strings
    // instead of path parts would wrongly let it in.
    fs::create_directories (home.home() / "tmp2");
    tovel_test::TempDir elsewhere;
    elsewhere.write ("secret.wav", "secret");
    // The three links cover a folder leading out, a file leading out, and a folder leading to
    // another place inside.
    fs::create_directory_symlink (elsewhere.path(), tmp / "out");
    fs::create_symlink (elsewhere.path() / "secret.wav", tmp / "link.wav");
    fs::create_directory_symlink (tmp / "sub", tmp / "alias");

    const std::string outside = "path must be inside the temp directory";
    struct Case
    {
        const char* name;
        std::string path;
        std::string expected; // the path to use, or the error
        bool ok;
    };
    // The outcomes follow from resolving the parent folder first and then judging the last name.
    // For "alias/take.wav" the parent becomes "sub", giving "sub/take.wav". The file itself need
    // not exist, but its parent must. A trailing slash is ignored, so the temporary folder's own
    // path has the folder above as its parent and counts as outside, while "/", "" and a final
    // ".." have no last name at all.
    const Case cases[] = {
        { "a file directly inside", (tmp / "take.wav").string(), (tmp / "take.wav").string(), true },
        { "a file in an existing sub-folder", (tmp / "sub/take.wav").string(), (tmp / "sub/take.wav").string(), true },
        { "a parent linked inside is used canonical", (tmp / "alias/take.wav").string(), (tmp / "sub/take.wav").string(), true },
        { "doubled separators and a dot say nothing", tmp.string() + "//sub/./take.wav", (tmp / "sub/take.wav").string(), true },
        { "a missing parent", (tmp / "missing/take.wav").string(), "invalid path: No such file or directory (os error 2)", false },
        { "a sibling with the same prefix", (home.home() / "tmp2/take.wav").string(), outside, false },
        { "leaving through ..", (tmp / "../take.wav").string(), outside, false },
        { "a parent linked out", (tmp / "out/secret.wav").string(), outside, false },
        { "a final link", (tmp / "link.wav").string(), "path must not be a symbolic link", false },
        { "a final .. names the parent's parent", (tmp / "sub/..").string(), "invalid path", false },
        { "the temporary folder itself with a slash", tmp.string() + "/", outside, false },
        { "the root", "/", "invalid path", false },
        { "the empty path", "", "invalid path", false },
        { "a bare name has an empty parent", "take.wav", "invalid path: No such file or directory (os error 2)", false },
    };
    for (const auto& c : cases)
    {
        const auto checked = validate_temp_path (c.path);
        EXPECT_EQ (checked.ok() ? checked->string() : checked.error(), c.expected) << c.name;
        EXPECT_EQ (checked.ok(), c.ok) << c.name;
    }
}

TEST (TempFolder, ReadCommands)
{
    tovel_test::TempHome home;
    const fs::path tmp = fs::canonical (home.tmp());
    tovel_test::TempDir elsewhere;
    elsewhere.write ("secret.wav", "secret");
    fs::create_directory_symlink (elsewhere.path(), tmp / "out");
    fs::create_symlink (elsewhere.path() / "secret.wav", tmp / "link.wav");
    std::ofstream (tmp / "take.WAV") << "RIFF";
    std::ofstream (tmp / "take.wave") << "RIFF";
    // The bytes 01 02 FF are not valid text and encode to "AQL/", which shows that they pass
    // through unchanged and that the standard base64 alphabet with "/" is used.
    std::ofstream (tmp / "bounce.raw") << "\x01\x02\xff";
    std::ofstream (tmp / "empty.wav");
    // The name ends in .wav so that the extension check passes and the refusal can only come from
    // the kind of file.
    fs::create_directory (tmp / "folder.wav");
    // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would wait for
    // ever and hang the test.
    ASSERT_EQ (::mkfifo ((tmp / "pipe.wav").c_str(), 0600), 0);

    struct Case
    {
        const char* name;
        std::string command;
        json args;
        std::string expected;
    };
    // The error texts also fix the order of the checks: first a text path, then the folder, then
    // the extension, then opening the file. That is why /etc/passwd is reported as outside and not
    // as a wrong extension.
    const Case cases[] = {
        { "a bounce of any name", "vst3_read_bounce", { { "path", (tmp / "bounce.raw").string() } }, R"({"__bin_b64":"AQL/"})" },
        { "a wav ending in capitals", "vst3_read_wav", { { "path", (tmp / "take.WAV").string() } }, R"({"__bin_b64":"UklGRg=="})" },
        { "an empty file is empty bytes", "vst3_read_wav", { { "path", (tmp / "empty.wav").string() } }, R"({"__bin_b64":""})" },
        { "a longer extension", "vst3_read_wav", { { "path", (tmp / "take.wave").string() } }, "error: not a .wav path" },
        { "a path that is not a text", "vst3_read_bounce", { { "path", 5 } }, "error: missing path" },
        { "no arguments", "vst3_read_wav", json(), "error: missing path" },
        { "the folder check comes before the extension", "vst3_read_wav", { { "path", "/etc/passwd" } },
          "error: path must be inside the temp directory" },
        { "a final link is not followed", "vst3_read_bounce", { { "path", (tmp / "link.wav").string() } },
          "error: path must not be a symbolic link" },
        { "a parent linked out", "vst3_read_wav", { { "path", (tmp / "out/secret.wav").string() } },
          "error: path must be inside the temp directory" },
        { "a missing file", "vst3_read_wav", { { "path", (tmp / "none.wav").string() } },
          "error: read: No such file or directory (os error 2)" },
        { "a folder", "vst3_read_wav", { { "path", (tmp / "folder.wav").string() } }, "error: read: not a regular file" },
        { "a FIFO does not stall the read", "vst3_read_wav", { { "path", (tmp / "pipe.wav").string() } },
          "error: read: not a regular file" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (call (c.command, c.args), c.expected) << c.name;

    // The read itself admits only files inside the temporary folder, whatever path it is given.
    EXPECT_EQ (read_capped_b64 (tmp / "out/secret.wav").error(), "path must be inside the temp directory");
    // Called directly, the read has no path check in front of it. The message is the system's
    // ELOOP text, which Linux gives when a file is opened without following a final link.
    EXPECT_EQ (read_capped_b64 (tmp / "link.wav").error(), "read: Too many levels of symbolic links (os error 40)");
}

TEST (TempFolder, ReadCapIsFortyMebibytes)
{
    tovel_test::TempHome home;
    const fs::path tmp = fs::canonical (home.tmp());
    // The cap is 40 * 1024 * 1024 = 41,943,040 bytes and is itself allowed; one byte more is
    // refused.
    sparse_file (tmp / "at-cap.wav", 41'943'040);
    sparse_file (tmp / "over-cap.wav", 41'943'041);

    const auto atCap = dispatch ("vst3_read_wav", json { { "path", (tmp / "at-cap.wav").string() } }, TAB);
    ASSERT_TRUE (atCap.ok()) << atCap.error();
    const auto& text = atCap->at ("__bin_b64").get_ref<const std::string&>();
    // Base64 turns three bytes into four characters. Here 13,981,013 full groups leave one byte
    // over, which takes a padded group of four, so the text has 55,924,056 characters.
    EXPECT_EQ (text.size(), 41'943'040u / 3 * 4 + 4);
    EXPECT_EQ (text.substr (0, 8), "AAAAAAAA");
    EXPECT_EQ (call ("vst3_read_wav", { { "path", (tmp / "over-cap.wav").string() } }),
               "error: file too large to stream over the bridge (40 MB, limit 40 MB)");
}

TEST (TempFolder, FreezeNames)
{
    tovel_test::TempHome home;
    const std::string tmp = home.tmp().string() + "/";
    struct Case
    {
        const char* name;
        std::string id;
        std::string stem;
    };
    const Case cases[] = {
        { "letters and digits are their own stem", "Track12", "Track12" },
        { "an empty id gives an empty stem", "", "" },
    };
    for (const auto& c : cases)
    {
        // The reply is a JSON string, so the expected text is dumped too and includes the quotes.
        // The two commands use different prefixes, which keeps both files of one track apart.
        EXPECT_EQ (call ("vst3_temp_freeze_path", { { "trackId", c.id } }), json (tmp + "tovel-freeze-" + c.stem + ".wav").dump()) << c.name;
        EXPECT_EQ (call ("vst3_track_freeze_temp_path", { { "trackId", c.id } }), json (tmp + "tovel-tfreeze-" + c.stem + ".wav").dump())
            << c.name;
    }
    EXPECT_EQ (call ("vst3_temp_freeze_path", json::object()), "error: missing trackId");
    EXPECT_EQ (call ("vst3_track_freeze_temp_path", { { "trackId", 3 } }), "error: missing trackId");

    // Ids that read alike keep their readable part and still get files of their own.
    const std::regex readable ("a_b-[0-9a-f]{12}");
    std::set<std::string> stems;
    // The last id is written as two literals because the "b" would otherwise be read as part of
    // the hex escape. Its two-byte letter becomes a single underscore, so all four ids share the
    // readable part "a_b" and only the 12 hex digits tell them apart.
    for (const std::string id : { "a b", "a/b", "a_b", "a\xc3\xa4" "b" })
    {
        const auto stem = freeze_file_stem (id);
        EXPECT_TRUE (std::regex_match (stem, readable)) << id << " -> " << stem;
        stems.insert (stem);
    }
    EXPECT_EQ (stems.size(), 4u) << "one freeze file per track";
    EXPECT_EQ (freeze_file_stem ("x y").substr (0, 4), "x_y-");
}

TEST (TempFolder, BouncePathsAreUniqueAndCreated)
{
    tovel_test::TempHome home;
    // The second number is optional: it is there for names that would otherwise be equal.
    const std::regex name (home.tmp().string() + R"(/tovel-bridge-bounce-[0-9]+(-[0-9]+)?\.wav)");
    std::set<std::string> paths;
    for (int i = 0; i < 20; ++i)
    {
        const auto path = dispatch ("vst3_bounce_temp_path", json(), TAB);
        ASSERT_TRUE (path.ok()) << path.error();
        const auto text = path->get<std::string>();
        EXPECT_TRUE (std::regex_match (text, name)) << text;
        // Because the file exists as soon as the path is returned, a later request can see that
        // the name is in use even before any audio is recorded.
        EXPECT_TRUE (fs::is_regular_file (text)) << "the name is taken at once: " << text;
        paths.insert (text);
    }
    EXPECT_EQ (paths.size(), 20u) << "bounces in one millisecond get distinct files";

    // A folder named by TMPDIR is not created on demand, so the failure shows up when the bounce
    // file is made.
    home.env().set ("TMPDIR", (home.home() / "missing").string());
    EXPECT_TRUE (call ("vst3_bounce_temp_path", json()).starts_with ("error: could not create the bounce file "));
}
TEST (TempFolder, FortyMebibyteReplyCrossesTheSession)
{
    tovel_test::TempDir home;
    sparse_file (home.path() / "bounce.wav", 41'943'040);
    ws_test::Server server (home.path().string());
    ws_test::Client client (server.port);
    ASSERT_TRUE (client.upgraded()) << client.response;
    // The hello request comes first and must succeed before the read is sent on the same
    // connection.
    ASSERT_EQ (json::parse (client.request (R"({"cmd":"hello","id":1,"args":{"version":1}})"))["ok"], true);

    client.send_text (json { { "cmd", "vst3_read_bounce" }, { "id", 2 }, { "args", { { "path", (home.path() / "bounce.wav").string() } } } }.dump());
    const auto reply = client.read_text (std::chrono::seconds (60));
    ASSERT_TRUE (reply);
    const auto parsed = json::parse (*reply);
    // Only the start of the reply is printed on failure, since the whole text is about 56 million
    // characters.
    ASSERT_EQ (parsed["ok"], true) << reply->substr (0, 200);
    EXPECT_EQ (parsed["id"], 2);
    EXPECT_EQ (parsed["data"]["__bin_b64"].get_ref<const std::string&>().size(), 41'943'040u / 3 * 4 + 4);
}
} // namespace
