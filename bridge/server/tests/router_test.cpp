/*
 * Runs command names and JSON argument text through the router inside the test process and
 * compares each reply, flattened to one string, with the expected text. Stream ownership is state
 * of the whole process: a claim made by one connection id outlives the call that made it and
 * decides what later calls by other ids get. The steps of the ownership test therefore depend on
 * their order, and tests that claim streams release them before they end. The folder and library
 * tests work in temporary directories and mainly pin down which check answers first when several
 * could refuse.
 */
#include "bridge/server/commands/router.h"

#include "bridge/server/protocol/envelope.h"
#include "bridge/server/commands/library_roots.h"
#include "bridge/server/commands/stream_owners.h"
#include "bridge/session/engines/engine_mode.h"
#include "bridge/session/engines/loopback_streams.h"
#include "bridge/session/engines/native_master.h"
#include "bridge/session/engines/shared_engine.h"
#include "dispatch_outcome.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace
{
namespace fs = std::filesystem;
using namespace bridge::server;
using nlohmann::json;

// Connection ids no session of another test in this program hands out.
constexpr std::uint64_t TAB_A = 7001;
constexpr std::uint64_t TAB_B = 7002;
// Used only for the reserved-name attempts, so a claim that slipped through would belong to
// neither of the tabs that ask for the master afterwards.
constexpr std::uint64_t TAB_C = 7003;

using tovel_test::outcome;
using tovel_test::text_args::call;

// This error comes from after the ownership step. In the ownership tests it therefore shows that
// the claim was accepted and only the plugin was absent.
std::string no_track (const std::string& id) { return "error: no VST3 plugin loaded for id=" + id; }

// Pulling a track that has no audio succeeds with zero bytes instead of failing, so this reply
// also shows that the ownership step let the pull through.
const std::string NOTHING_PULLED = R"({"__bin_b64":""})";

// The key goes into the text unchanged, so the same helper serves track ids such as t1 and the
// bridge's own keys such as __native_master__.
std::string not_owner (const std::string& key)
{
    return "error: not-owner: track " + key + " stream is owned by another tab";
}

// An expected outcome that only says the ownership step let the command through.
const std::string PASSES = "<passes the ownership step>";

// PASSES is a marker compared by value, not a reply. With it, any text without "not-owner:" is
// accepted, other errors included, for commands whose further result does not matter here. Every
// other expectation must match exactly.
void expect_outcome (const std::string& got, const std::string& expected, const std::string& what)
{
    if (expected == PASSES)
        EXPECT_EQ (got.find ("not-owner:"), std::string::npos) << what << ": " << got;
    else
        EXPECT_EQ (got, expected) << what;
}

// A fake shared engine, so that master starts find one running and start none of their own.
struct FakeSharedEngine
{
    // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed start is recorded
    // and the test still goes on.
    FakeSharedEngine()
    {
        const auto started = tovel_session_lib::vst3_host::ensure_multi (TOVEL_TEST_PROGRAM_DIR "/fake_serve_engine", std::nullopt, 48000);
        EXPECT_TRUE (started.ok()) << started.error();
    }
    // Runs on each way out of the test, so the broadcast, master and engine do not stay behind in
    // the process for the tests that follow. The engine goes last, after what was started on top
    // of it.
    ~FakeSharedEngine()
    {
        tovel_session_lib::vst3_host::master_broadcast_disable();
        tovel_session_lib::vst3_host::master_stop();
        tovel_session_lib::vst3_host::shutdown_all();
    }
};

TEST (Router, UnknownNamesAreRefusedWhole)
{
    // Near misses differ by case, a trailing space or one lost letter. The error must echo the
    // name exactly, trailing space included, which shows that nothing trims or folds it on the
    // way.
    for (const std::string name : { "VST3_LOAD", "vst3_load ", "vst3_loa", "hello", "bridge_pairings", "", "x" })
        EXPECT_EQ (call (TAB_A, name), "error: unknown command: " + name) << "\"" << name << "\"";
}

TEST (Router, TableHoldsEachNameOnceWithinTheNameLengths)
{
    std::set<std::string_view> seen;
    for (const auto& command : command_table())
    {
        EXPECT_TRUE (seen.insert (command.name).second) << command.name << " is listed twice";
        // The upper bound is met exactly by vst3_master_broadcast_supported: 5 + 7 + 10 + 9 = 31
        // characters. A longer or shorter new command has to move these bounds.
        EXPECT_GE (command.name.size(), 9u) << command.name;
        EXPECT_LE (command.name.size(), 31u) << command.name;
        // Compares addresses, so the lookup must return the table's own entry. The loop variable
        // has to stay a reference; a copy would never have the same address.
        EXPECT_EQ (find_command (command.name), &command) << command.name;
    }
}

TEST (Router, StreamOwnershipBetweenTwoConnections)
{
    // Declared before the first step so that it is destroyed after the last one, when the claims
    // have already been released.
    FakeSharedEngine engine;
    struct Step
    {
        const char* name;
        std::uint64_t tab;
        std::string command;
        std::string args;
        std::string expected;
    };
    const std::string masterCommands[] = { "vst3_master_on", "vst3_master_gain", "vst3_master_limit", "vst3_master_map",
                                           "vst3_master_offset", "vst3_master_record", "vst3_master_record_arm",
                                           "vst3_master_record_stop", "vst3_master_start", "vst3_master_stop" };
    // What the recording commands answer once past the ownership check when given no arguments.
    const std::map<std::string, std::string> recordingReplies = {
        { "vst3_master_record", "error: missing path" },
        { "vst3_master_record_arm", "error: missing start" },
    };
    // The order carries the state. A's first step leaves t1 claimed despite its error reply, which
    // is why B's next four are refused. B's pull of t2 only checks, so A can still claim t2
    // afterwards. B's gain likewise leaves the master free for A to start. From there A holds the
    // native master and B the master broadcast: two separate keys, each refused to the other tab.
    std::vector<Step> steps = {
        { "A claims track t1 by enabling its broadcast, kept though no such track is loaded", TAB_A,
          "vst3_enable_broadcast", R"({"id":"t1"})", no_track ("t1") },
        { "B cannot claim t1", TAB_B, "vst3_enable_broadcast", R"({"id":"t1"})", not_owner ("t1") },
        { "B cannot pull t1", TAB_B, "vst3_pull_audio", R"({"id":"t1"})", not_owner ("t1") },
        { "B cannot switch t1's monitoring", TAB_B, "vst3_set_monitor", R"({"id":"t1","on":true})", not_owner ("t1") },
        { "B cannot disable t1's broadcast", TAB_B, "vst3_disable_broadcast", R"({"id":"t1"})", not_owner ("t1") },
        { "A may pull its own track", TAB_A, "vst3_pull_audio", R"({"id":"t1"})", NOTHING_PULLED },
        { "B may pull a free track", TAB_B, "vst3_pull_audio", R"({"id":"t2"})", NOTHING_PULLED },
        { "which a check leaves free for A to claim", TAB_A, "vst3_enable_broadcast", R"({"id":"t2"})", no_track ("t2") },
        { "a track command without id fails before any ownership call", TAB_B, "vst3_pull_audio", R"({"maxBytes":4})",
          "error: missing id" },
        { "B may set the gain of a free native master", TAB_B, "vst3_master_gain", R"({"gain":0.5})", "null" },
        { "without becoming its owner: A starts the master", TAB_A, "vst3_master_start", "{}", PASSES },
        { "B claims the master broadcast", TAB_B, "vst3_master_broadcast_enable", "{}", "null" },
        { "A cannot pull the master broadcast", TAB_A, "vst3_master_broadcast_pull", "{}", not_owner ("__master_bcast__") },
        { "A cannot disable the master broadcast", TAB_A, "vst3_master_broadcast_disable", "{}",
          not_owner ("__master_bcast__") },
        { "A cannot claim the master broadcast", TAB_A, "vst3_master_broadcast_enable", "{}",
          not_owner ("__master_bcast__") },
        { "B pulls its master broadcast", TAB_B, "vst3_master_broadcast_pull", "{}", R"({"__bin_b64":""})" },
        { "queries make no ownership call", TAB_B, "vst3_master_hello", "{}", PASSES },
        { "nor does asking for master broadcast support", TAB_A, "vst3_master_broadcast_supported", "{}", "true" },
        { "B cannot name a track after the native master", TAB_B, "vst3_enable_broadcast", R"({"id":"__native_master__"})",
          "error: track id __native_master__ is reserved: ids beginning with \"__\" name the bridge's own streams" },
        { "nor pull it as a track", TAB_B, "vst3_pull_audio", R"({"id":"__native_master__"})",
          "error: track id __native_master__ is reserved: ids beginning with \"__\" name the bridge's own streams" },
    };
    // The stop comes last: it releases A's claim.
    for (const auto& command : masterCommands)
    {
        // B tries each command before A does. For vst3_master_stop this matters: once A has run it
        // the key is free, and B would no longer be refused.
        steps.push_back ({ "B is refused every native master command", TAB_B, command, "{}", not_owner ("__native_master__") });
        steps.push_back ({ "A passes every native master command", TAB_A, command, "{}",
                           recordingReplies.contains (command) ? recordingReplies.at (command) : PASSES });
    }
    // A failed step does not end the loop, and one lost claim can make later steps fail as well,
    // so the first failure reported is the one to look at.
    for (const auto& s : steps)
        expect_outcome (call (s.tab, s.command, s.args), s.expected, std::string (s.name) + " (" + s.command + ")");

    // A's session ends: its keys become free and B can take them.
    release_all_streams_for (TAB_A);
    expect_outcome (call (TAB_B, "vst3_master_start"), PASSES, "B starts the master");
    // The error reply hides a successful claim; A's refused pull two lines below is what proves
    // that B now owns t1.
    EXPECT_EQ (call (TAB_B, "vst3_enable_broadcast", R"({"id":"t1"})"), no_track ("t1"));
    EXPECT_EQ (call (TAB_A, "vst3_master_gain"), not_owner ("__native_master__"));
    EXPECT_EQ (call (TAB_A, "vst3_pull_audio", R"({"id":"t1"})"), not_owner ("t1"));
    // Without this B would still hold the native master and t1 when the next test in the same
    // process asks for them.
    release_all_streams_for (TAB_B);
}

// A claim that got through would answer with the no_track text, so any other reply means the id
// was stopped before it became a key.
TEST (Router, TrackNamedAfterAMasterKeyCannotTakeTheMaster)
{
    // Before the reserved prefix, a track "__native_master__" owned the master's key, so the
    // master could not be started by another tab and that track's tab ending stopped it.
    for (const std::string key : { "__native_master__", "__master_bcast__", "__anything" })
        EXPECT_NE (call (TAB_C, "vst3_enable_broadcast", json { { "id", key } }.dump()), no_track (key))
            << key;
    // A different tab from the one that tried the names has to ask: had TAB_C obtained the key,
    // this would answer not-owner instead of null.
    EXPECT_EQ (call (TAB_A, "vst3_master_gain"), "null") << "the master key stayed free";
    EXPECT_EQ (call (TAB_B, "vst3_master_broadcast_enable"), "null");
    // This test has no FakeSharedEngine whose destructor would turn the broadcast off, so it
    // undoes the enable itself.
    tovel_session_lib::vst3_host::master_broadcast_disable();
    release_all_streams_for (TAB_A);
    release_all_streams_for (TAB_B);
    release_all_streams_for (TAB_C);
}

TEST (Router, PluginFolderAndPickerCommands)
{
    tovel_test::TempHome home;
    const auto inventory = dispatch ("plugin_folder_inventory", json(), TAB_A);
    // Must end the test on failure, because the lines below read the result's value.
    ASSERT_TRUE (inventory.ok()) << inventory.error();
    EXPECT_EQ (inventory->at ("schemaVersion"), 1);
    EXPECT_EQ (inventory->at ("customRootLimit"), 32);
    EXPECT_EQ (inventory->at ("bridgeSupport").at ("customRoots"), false);

    const std::string off = "error: Custom VST3 folders are not enabled on this platform.";
    const std::string oldPage
        = "error: Reload Tovel Session before choosing a folder: this page uses an older folder picker protocol.";
    struct Case
    {
        const char* name;
        std::string command;
        std::string args;
        std::string expected;
    };
    // The pairs fix the order of the checks. Without pickerProtocol an add gets the reload
    // message, and only with it the platform refusal; a title of 201 characters likewise reports
    // the old protocol before its length. An operation id that is a number, or arguments that are
    // an array, count as a missing id. The 201 accented letters take 402 bytes in UTF-8 and get
    // the same answer as 201 ASCII ones.
    const Case cases[] = {
        { "removing a folder is off whatever the arguments", "plugin_folder_remove", R"({"path":"/usr/lib/vst3"})", off },
        { "removing a folder with no arguments", "plugin_folder_remove", "null", off },
        { "adding needs the picker protocol first", "plugin_folder_add_start", "{}", oldPage },
        { "adding is then off", "plugin_folder_add_start", R"({"pickerProtocol":1})", off },
        { "polling without an operation id", "plugin_folder_add_poll", R"({"operationId":5})",
          "error: missing picker operation id" },
        { "cancelling without an operation id", "pick_folder_cancel", "[]", "error: missing picker operation id" },
        { "a long title needs the protocol first", "pick_folder_start", json { { "title", std::string (201, 't') } }.dump(),
          oldPage },
        { "a title of 201 characters", "pick_folder_start",
          json { { "pickerProtocol", 1 }, { "title", std::string (201, 't') } }.dump(), "error: title too long" },
        { "a title of 201 characters that are not ASCII", "pick_folder_start",
          json { { "pickerProtocol", 1 }, { "title", [] { std::string s; for (int i = 0; i < 201; ++i) s += "é"; return s; }() } }.dump(),
          "error: title too long" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (call (TAB_A, c.command, c.args), c.expected) << c.name;
}

TEST (Router, LocalLibraryCommands)
{
    tovel_test::TempHome home;
    tovel_test::TempDir library;
    library.write ("Drums/kick.wav", "RIFF");
    library.write ("notes.txt", "text");
    tovel_test::TempDir elsewhere;
    authorize_library_root (library.path().string());
    // The root was authorised by the path as created, while requests use its canonical form. Where
    // the temporary directory is reached through a link, both spellings must lead to the same
    // root.
    const auto folder = json (fs::canonical (library.path()).string());
    const std::string refused = std::string ("error: ") + UNAUTHORIZED_LIBRARY_ROOT;

    struct Case
    {
        const char* name;
        std::string command;
        json args;
        std::string expected;
    };
    // Listing goes into sub-folders and browsing shows one level; both leave out notes.txt because
    // it is not audio. relPath counts from the library root even when browsing Drums, so it can be
    // passed straight to a read. The size of 4 is the length of "RIFF". The JSON library sorts
    // object keys, which makes the exact text comparable, and json::object() is spelled out
    // because empty braces would give null.
    const Case cases[] = {
        { "list without a folder", "local_library_list", json::object(), "error: missing folder" },
        { "list of a folder never picked", "local_library_list", { { "folder", elsewhere.path().string() } }, refused },
        { "list of an authorised folder", "local_library_list", { { "folder", folder } },
          R"([{"name":"kick.wav","relPath":"Drums/kick.wav","size":4}])" },
        { "browse of the folder itself", "local_library_browse", { { "folder", folder } }, R"({"files":[],"folders":["Drums"]})" },
        { "browse of a sub-folder", "local_library_browse", { { "folder", folder }, { "subPath", "Drums" } },
          R"({"files":[{"name":"kick.wav","relPath":"Drums/kick.wav","size":4}],"folders":[]})" },
        { "read of an audio file gives its bytes", "local_library_read", { { "folder", folder }, { "relPath", "Drums/kick.wav" } },
          json { { "__bin_b64", base64_encode ("RIFF") } }.dump() },
        { "read without relPath", "local_library_read", { { "folder", folder } }, "error: missing relPath" },
        { "the folder guard comes before relPath", "local_library_read", { { "folder", elsewhere.path().string() } }, refused },
        { "read of a file that is not audio", "local_library_read", { { "folder", folder }, { "relPath", "notes.txt" } },
          "error: not an audio file" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (outcome (dispatch (c.command, c.args, TAB_A)), c.expected) << c.name;
}
} // namespace
