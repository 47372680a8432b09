// The track commands through the router against the fake serve engine, in per-track and shared
// mode: the exact engine lines of defaults, narrowing and clamps, refused input that writes
// nothing, replies, time-outs, stream ownership and pulled audio.
#include "bridge/server/commands/router.h"
#include "bridge/server/commands/stream_owners.h"
#include "test_support/bridge/engine_fixture.h"
#include "bridge/session/engines/track_commands.h"
#include "bridge/session/engines/track_queries.h"
#include "test_support/bridge/ws_test_client.h"
#include "dispatch_outcome.h"

#include <future>

namespace
{
namespace fs = std::filesystem;
namespace vh = tovel_session_lib::vst3_host;
using namespace bridge::server;
using namespace std::chrono_literals;
using nlohmann::json;

// Connection ids no session of another test in this program hands out.
constexpr std::uint64_t TAB_A = 8101;
// A second tab, used to try streams that TAB_A holds. TearDown releases the streams of both ids,
// so a further tab id needs a release there too.
constexpr std::uint64_t TAB_B = 8102;

using tovel_test::call;

// Shifts six bits per character into an accumulator and takes a byte out whenever eight or more
// are held. The first character outside the alphabet ends the loop, which is how "=" padding is
// handled. "QQ==" gives 16 twice, so bits is 1040 with 12 held; 1040 >> 4 is 65, the letter A, and
// the four bits left over are dropped.
std::string base64_decode_for_test (const std::string& text)
{
    static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : text)
    {
        const auto at = ALPHABET.find (c);
        if (at == std::string::npos)
            break;
        // The accumulator is not masked: old bits run off the top, which is well defined for an
        // unsigned type. At most 12 bits are held here, so the ones still needed stay in range.
        bits = (bits << 6) | static_cast<std::uint32_t> (at);
        held += 6;
        if (held >= 8)
        {
            held -= 8;
            bytes.push_back (static_cast<char> ((bits >> held) & 0xff));
        }
    }
    return bytes;
}

// The whole text expected when one tab uses a stream another tab holds; for a track's stream the
// key is the track id.
std::string not_owner (const std::string& key) { return "error: not-owner: track " + key + " stream is owned by another tab"; }

// The parameter picks the engine mode: true runs one engine for all tracks, false one engine per
// track. Every TEST_P below runs once in each, so an expected line must be built with prefix() or
// hold in both modes.
class TrackHandlers : public engine_test::EngineClientTest, public ::testing::WithParamInterface<bool>
{
protected:
    // The plug-in bundles are empty folders, which is enough for the path checks. "Fx A" has a
    // space in its name to show that the engine line carries the path unquoted. The mode is set
    // here because the tests start their engines afterwards, through load().
    void SetUp() override
    {
        EngineClientTest::SetUp();
        fs::create_directories (home.home() / ".vst3" / "Fx A.vst3");
        fs::create_directories (home.home() / ".vst3" / "FxB.vst3");
        fs::create_directories (home.tmp());
        fs::create_directories (outside.path() / "Stray.vst3");
        vh::set_engine_mode (shared());
        log_to ("e");
    }
    // Stream ownership is kept outside the fixture and keyed by tab id. A key still held from one
    // test would make the next one see "t1" as owned by another tab.
    void TearDown() override
    {
        release_all_streams_for (TAB_A);
        release_all_streams_for (TAB_B);
        EngineClientTest::TearDown();
    }

    bool shared() const { return GetParam(); }
    // The start of each line meant for one track. A shared engine has to be told the track, so
    // "gain 1" for t1 is read as "t t1 gain 1" there and as plain "gain 1" by a per-track engine.
    std::string prefix (const std::string& id) const { return shared() ? "t " + id + " " : ""; }

    // Loads a track with the fake engine given directly, since the vst3_load command would look
    // for one beside the running executable. A failed ASSERT leaves only this helper, not the test
    // that called it.
    void load (const std::string& id)
    {
        const auto loaded = vh::load (engine_test::fake_engine(), id, bundle, std::nullopt, 48000);
        ASSERT_TRUE (loaded.ok()) << loaded.error();
    }

    /** What the engines read so far (every per-track engine logs to the same file). */
    std::string engine_input() { return log ("e", "in"); }

    /** Waits until the track's engine has read every earlier line: a state query is answered
        only after it, and the fake logs each byte as it reads it. */
    void sync (const std::string& id)
    {
        // Sets the text the fake will answer to get_state, past the router; the query after it
        // then goes through the router. Both lines land in the engine's log, so a test comparing
        // the log exactly has to count them.
        ASSERT_TRUE (vh::send (id, "reply_text get_state synced").ok());
        EXPECT_EQ (call (TAB_A, "vst3_get_state", { { "id", id } }), "\"synced\"");
    }

    // Resolves links in the part of the path that exists and keeps the rest, so it neither throws
    // nor fails for a file not yet written.
    std::string canonical (const fs::path& p) { return fs::weakly_canonical (p).string(); }

    // Both folders are members, so each test gets fresh ones, and they still exist while TearDown
    // runs.
    tovel_test::TempHome home;
    tovel_test::TempDir outside;
};

// Each row is one router call on the same loaded track, checked for its reply and for exactly what
// the engine read because of it. The rows share one engine and run in order, so a row sees the
// state that earlier rows left behind.
TEST_P (TrackHandlers, EveryHandlerWritesItsEngineLine)
{
    load ("t1");
    const auto fxA = canonical (home.home() / ".vst3" / "Fx A.vst3");
    const auto fxB = canonical (home.home() / ".vst3" / "FxB.vst3");
    const auto take = home.tmp() / "take 1.wav";
    // The recording does not exist yet, so the expected path is the resolved folder with the file
    // name added. The space in the name has to reach the engine as it is.
    const auto takeLine = canonical (home.tmp()) + "/take 1.wav";
    // This bundle does exist, so a refusal can only come from where it lies, not from its absence.
    const auto stray = (outside.path() / "Stray.vst3").string();
    const json t1 = { { "id", "t1" } };
    // Takes its argument by value, so adding the id changes only the copy that goes into the row.
    const auto with = [&] (json extra)
    {
        extra["id"] = "t1";
        return extra;
    };
    // An expected line that does not begin with this marker, such as "gen 7", is compared
    // unchanged in both modes. No engine word may begin with "T ", or it would be rewritten.
    const std::string T = "T "; // stands for the track's prefix of the mode
    struct Case
    {
        // Only printed when a check fails, so it should say which rule the row proves.
        const char* name;
        std::string command;
        // In nlohmann::json braces, a list whose items are all pairs beginning with a string
        // becomes an object, and other lists become arrays. So { { "gain", 2 } } is an object,
        // while { 0, 10, 60, 300 } is an array.
        json args;
        // What call() returns as text: the dumped JSON result, so "null" for a command without one
        // and a quoted string for reply text, or "error: " and the message.
        std::string reply;
        // The lines the engine must read, in order. An empty list is a check too: the call must
        // write nothing.
        std::vector<std::string> lines;
    };
    // Integers are cut to their low bits, not clamped: 4294967298 is 2^32 + 2 and becomes band 2,
    // 300 becomes note 44 (300 - 256), and 356 becomes velocity 100. Scheduled notes are stricter
    // and refuse a velocity of 300. A value of the wrong type counts as absent where there is a
    // default, so note 64.0 plays 60, yet an integer passes for a gain. Where there is no default,
    // as with a recording's start, it is an error.
    const std::vector<Case> cases = {
        { "gain defaults to unity", "vst3_set_gain", t1, "null", { T + "gain 1" } },
        { "a gain given as text takes the default", "vst3_set_gain", with ({ { "gain", "0.5" } }), "null", { T + "gain 1" } },
        { "an integer gain counts as a number", "vst3_set_gain", with ({ { "gain", 2 } }), "null", { T + "gain 2" } },
        { "gain is narrowed to a 32-bit float", "vst3_set_gain", with ({ { "gain", 0.1 } }), "null", { T + "gain 0.1" } },
        { "pan defaults to centre", "vst3_set_pan", t1, "null", { T + "pan 0" } },
        { "pan", "vst3_set_pan", with ({ { "pan", -0.25 } }), "null", { T + "pan -0.25" } },
        { "send a defaults to none", "vst3_send_a", t1, "null", { T + "send_a 0" } },
        { "send b", "vst3_send_b", with ({ { "value", 0.5 } }), "null", { T + "send_b 0.5" } },
        { "eq off by default", "vst3_eq_set_enabled", t1, "null", { T + "eq_off" } },
        { "eq on", "vst3_eq_set_enabled", with ({ { "enabled", true } }), "null", { T + "eq_on" } },
        { "a flag given as 1 is not true", "vst3_eq_set_enabled", with ({ { "enabled", 1 } }), "null", { T + "eq_off" } },
        { "eq bypass defaults off", "vst3_eq_set_bypass", t1, "null", { T + "eq_bypass 0" } },
        { "eq band defaults", "vst3_eq_set_band", t1, "null", { T + "eq_band 0 1000 0" } },
        { "eq band index keeps its low 32 bits", "vst3_eq_set_band",
          with ({ { "index", 4294967298LL }, { "freq", 250.5 }, { "gainDb", -3 } }), "null", { T + "eq_band 2 250.5 -3" } },
        { "compressor on", "vst3_comp_set_enabled", with ({ { "enabled", true } }), "null", { T + "comp_on 1" } },
        { "compressor bypass", "vst3_comp_set_bypass", with ({ { "bypassed", true } }), "null", { T + "comp_bypass 1" } },
        { "compressor with only a ratio: the rest default, attack and release in ms", "vst3_comp_set_params",
          with ({ { "ratio", 2 } }), "null", { T + "comp_set -18 2 10 150 0" } },
        { "compressor values pass unchanged", "vst3_comp_set_params",
          with ({ { "threshold", -30.5 }, { "ratio", 0.5 }, { "attack", 0 }, { "release", 0.25 }, { "makeup", 6 } }), "null",
          { T + "comp_set -30.5 0.5 0 0.25 6" } },
        { "reverb off by default", "vst3_verb_set_enabled", t1, "null", { T + "verb_on 0" } },
        { "reverb bypass", "vst3_verb_set_bypass", with ({ { "bypassed", true } }), "null", { T + "verb_bypass 1" } },
        { "reverb defaults in order", "vst3_verb_set_params", t1, "null", { T + "verb_set 0.5 0.5 0.3 0 0.5 1" } },
        { "built-in effect order defaults", "vst3_nfx_order", t1, "null", { T + "nfx_order 0 1 2" } },
        { "effect order slots keep their low 32 bits", "vst3_nfx_order",
          with ({ { "a", 2 }, { "b", -1 }, { "c", 4294967296LL } }), "null", { T + "nfx_order 2 -1 0" } },
        { "note on defaults", "vst3_note_on", t1, "null", { T + "on 60 100" } },
        { "note and velocity keep their low 8 bits", "vst3_note_on", with ({ { "note", 300 }, { "velocity", 356 } }), "null",
          { T + "on 44 100" } },
        { "a floating note takes the default", "vst3_note_on", with ({ { "note", 64.0 } }), "null", { T + "on 60 100" } },
        { "note off defaults", "vst3_note_off", t1, "null", { T + "off 60" } },
        { "note off keeps the low 8 bits", "vst3_note_off", with ({ { "note", 511 } }), "null", { T + "off 255" } },
        { "panic", "vst3_panic", t1, "null", { T + "panic" } },
        { "a schedule generation without lead", "vst3_sched_gen", { { "gen", 7 } }, "null", { "gen 7" } },
        { "a schedule generation with lead", "vst3_sched_gen", { { "gen", 7 }, { "leadMs", 250 } }, "null", { "gen 7 250" } },
        { "a negative generation reads as 0", "vst3_sched_gen", { { "gen", -1 } }, "null", { "gen 0" } },
        { "scheduled notes, one line each in order", "vst3_sched_notes",
          with ({ { "gen", 3 }, { "notes", { { 0, 4800, 60, 100 }, { -5, 9223372036854775807LL, 255, 0 } } } }), "null",
          { T + "sched 3 0 4800 60 100", T + "sched 3 -5 9223372036854775807 255 0" } },
        { "a velocity of 300 writes nothing", "vst3_sched_notes", with ({ { "notes", { { 0, 10, 60, 300 } } } }),
          "error: notes: item 0: note number and velocity must be integers from 0 to 255", {} },
        { "a note of three numbers writes nothing", "vst3_sched_notes", with ({ { "notes", { { 0, 10, 60 } } } }),
          "error: notes: item 0: a note is [on, off, note, velocity], not 3 values", {} },
        { "notes are read before the id", "vst3_sched_notes", json::object(),
          "error: notes: type must be array, but is null", {} },
        { "one effect by its canonical path", "vst3_set_effect",
          with ({ { "path", (home.home() / ".vst3" / "." / "Fx A.vst3").string() } }), "null", { T + "set_effect " + fxA } },
        { "an effect outside the plug-in folders", "vst3_set_effect", with ({ { "path", stray } }),
          "error: plugin outside the authorized VST3 folders", {} },
        { "an effect without a path", "vst3_set_effect", t1, "error: missing path", {} },
        { "an effect chain in list order", "vst3_set_effects", with ({ { "paths", { fxB, fxA } } }), "null",
          { T + "set_effects " + fxB + "|" + fxA } },
        { "a chain with one missing bundle writes nothing", "vst3_set_effects",
          with ({ { "paths", { fxA, "/nowhere/Gone.vst3" } } }), "error: plugin not found: /nowhere/Gone.vst3", {} },
        { "a chain without a list", "vst3_set_effects", t1, "error: paths: type must be array, but is null", {} },
        { "clear effect", "vst3_clear_effect", t1, "null", { T + "clear_effect" } },
        { "effect states keep empty items", "vst3_set_effect_states", with ({ { "states", { "QQ==", "" } } }), "null",
          { T + "set_effect_states QQ==|" } },
        { "an effect state that is a number", "vst3_set_effect_states", with ({ { "states", { 1 } } }),
          "error: states: item 0: type must be string, but is number", {} },
        { "the instrument state", "vst3_set_state", with ({ { "state", "AAE=" } }), "null", { T + "set_state AAE=" } },
        { "an instrument state that is missing", "vst3_set_state", t1, "error: missing state", {} },
        { "show editor", "vst3_show_editor", t1, "null", { T + "show_editor" } },
        { "hide editor", "vst3_hide_editor", t1, "null", { T + "hide_editor" } },
        { "show effect editor", "vst3_show_effect_editor", t1, "null", { T + "show_effect_editor" } },
        { "hide effect editor", "vst3_hide_effect_editor", t1, "null", { T + "hide_effect_editor" } },
        { "editor prewarm", "vst3_editor_prewarm", t1, "null", { T + "editor_prewarm" } },
        { "editor prewarm end", "vst3_editor_prewarm_end", t1, "null", { T + "editor_prewarm_end" } },
        { "monitoring off by default", "vst3_set_monitor", t1, "null", { T + "monitor 0" } },
        { "monitoring on", "vst3_set_monitor", with ({ { "on", true } }), "null", { T + "monitor 1" } },
        { "a recording in the temporary folder", "vst3_start_recording", with ({ { "path", take.string() } }), "null",
          { T + "start_recording " + takeLine } },
        { "a recording outside the temporary folder", "vst3_start_recording",
          with ({ { "path", (outside.path() / "x.wav").string() } }), "error: path must be inside the temp directory", {} },
        { "a recording without a path", "vst3_start_recording", t1, "error: missing path", {} },
        { "a recording between two positions", "vst3_start_recording_at",
          with ({ { "path", take.string() }, { "start", -1 }, { "end", 96000 } }), "null",
          { T + "start_recording_at -1 96000 " + takeLine } },
        { "a window without its end", "vst3_start_recording_at", with ({ { "path", take.string() }, { "start", 0 } }),
          "error: missing end", {} },
        { "a floating start is no start", "vst3_start_recording_at",
          with ({ { "path", take.string() }, { "start", 0.0 }, { "end", 5 } }), "error: missing start", {} },
        { "stop recording", "vst3_stop_recording", t1, "null", { T + "stop_recording" } },
        { "a query's reply text, unparsed", "vst3_sched_stats", t1, "\"sched_stats#1\"", { T + "sched_stats" } },
        { "the meters reply", "vst3_track_meters", t1, "\"track_meters#1\"", { T + "track_meters" } },
        { "the editor snapshot reply", "vst3_editor_snapshot", t1, "\"editor_snapshot#1\"", { T + "editor_snapshot" } },
        { "effect states as a list", "vst3_get_effect_states", t1, "[\"get_effect_states#1\"]", { T + "get_effect_states" } },
        { "the latency last reported, without a line", "vst3_get_latency", t1, shared() ? "7" : "0", {} },
        { "a track that is not loaded", "vst3_panic", { { "id", "t9" } }, "error: no VST3 plugin loaded for id=t9", {} },
        { "an id that is a number", "vst3_panic", { { "id", 7 } }, "error: missing id", {} },
        { "arguments that are not an object", "vst3_set_gain", json::array(), "error: missing id", {} },
    };
    // What sync() itself adds to the log after each row. It is part of the comparison, so a change
    // to the lines sync() sends has to be made here as well.
    const std::string synced = prefix ("t1") + "reply_text get_state synced\n" + prefix ("t1") + "get_state\n";
    for (const auto& c : cases)
    {
        // The log only grows, and the sync() of the row before has already seen its lines arrive,
        // so everything past this offset belongs to the current row.
        const auto before = engine_input().size();
        EXPECT_EQ (call (TAB_A, c.command, c.args), c.reply) << c.name;
        std::string expected;
        // Puts the mode's prefix in place of the marker: "T gain 1" becomes "t t1 gain 1" or "gain
        // 1".
        for (const auto& line : c.lines)
            expected += (line.starts_with (T) ? prefix ("t1") + line.substr (T.size()) : line) + "\n";
        // The call can return before the engine has read its line. Waiting here also gives meaning
        // to the rows that expect no line: had one been written, it would stand before the sync
        // lines.
        sync ("t1");
        // Compares all that follows the offset and not just a match within it, so an extra or
        // repeated line fails as well.
        EXPECT_EQ (engine_input().substr (before), expected + synced) << c.name;
    }

    EXPECT_EQ (call (TAB_A, "vst3_unload", t1), "null");
    EXPECT_EQ (call (TAB_A, "vst3_unload", t1), "null") << "an unknown track is no error";
    // Shows that the unload really dropped the track, since both unload calls reply "null" whether
    // or not it was there.
    EXPECT_EQ (call (TAB_A, "vst3_panic", t1), "error: no VST3 plugin loaded for id=t1");
}

// Each query has its own time-out text with the track id in it, so the table pairs every command
// with the engine word to silence and the full error expected.
TEST_P (TrackHandlers, QueriesThatGetNoReplyNameTheTrack)
{
    load ("t1");
    struct Case
    {
        const char* command;
        const char* word;
        std::string error;
    };
    const std::vector<Case> cases = {
        { "vst3_get_state", "get_state", "error: timeout waiting for plugin state (id=t1)" },
        { "vst3_get_effect_states", "get_effect_states", "error: timeout waiting for effect states (id=t1)" },
        { "vst3_editor_snapshot", "editor_snapshot", "error: timeout waiting for editor snapshot (id=t1)" },
        { "vst3_sched_stats", "sched_stats", "error: timeout waiting for sched stats (id=t1)" },
        { "vst3_track_meters", "track_meters", "error: timeout waiting for track meters (id=t1)" },
    };
    // Tells the fake to leave this word unanswered. The engine reads its lines in order, so all
    // the mutes are in force before any query below arrives.
    for (const auto& c : cases)
        ASSERT_TRUE (vh::send ("t1", std::string ("mute ") + c.word).ok());
    // Each waits on its own reply queue, so they may all wait at once.
    std::vector<std::future<std::string>> waits;
    // The lambdas hold references into cases, which is declared before the futures and so outlives
    // them; a future from std::async also waits for its thread when it is destroyed.
    for (const auto& c : cases)
        waits.push_back (std::async (std::launch::async, [&c] { return call (TAB_A, c.command, { { "id", "t1" } }); }));
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ (waits[i].get(), cases[i].error) << cases[i].command;
}

// The batch asks for several tracks at once and leaves out those without a usable answer instead
// of failing, so one lost track does not cost a caller the meters of the others.
TEST_P (TrackHandlers, MetersBatchKeepsOnlyTracksThatAnswer)
{
    load ("t1");
    // Fixes the reply for every later track_meters query, so both mentions of t1 below get the
    // same answer.
    ASSERT_TRUE (vh::send ("t1", R"(reply_text track_meters {"peak":[0.5,0.25],"rms":0.125})").ok());
    // The result is an object keyed by id, so t1 asked for twice appears once, and "ghost", which
    // is not loaded, is missing. It is returned as a string holding JSON: json (text) wraps the
    // text and dump() quotes it, where json::parse would give an object.
    EXPECT_EQ (call (TAB_A, "vst3_track_meters_batch", { { "ids", { "t1", "ghost", "t1" } } }),
               json (R"({"t1":{"peak":[0.5,0.25],"rms":0.125}})").dump());
    EXPECT_EQ (call (TAB_A, "vst3_track_meters_batch", { { "ids", json::array() } }), "\"{}\"");
    EXPECT_EQ (call (TAB_A, "vst3_track_meters_batch", { { "ids", "t1" } }), "error: ids: type must be array, but is string");
    // Replaces the fixed reply with text that does not parse; the track is still loaded and still
    // answers.
    ASSERT_TRUE (vh::send ("t1", "reply_text track_meters not json").ok());
    EXPECT_EQ (call (TAB_A, "vst3_track_meters_batch", { { "ids", { "t1" } } }), "\"{}\"") << "an unparsable reply is left out";
}

// Follows one stream through its life: claimed by the first tab that enables it, refused to the
// other tab in every stream command, pulled to the last byte, then released and claimed by the
// second tab.
TEST_P (TrackHandlers, BroadcastIsOwnedPulledAndClamped)
{
    load ("t1");
    const json t1 = { { "id", "t1" } };
    EXPECT_EQ (call (TAB_A, "vst3_pull_audio", t1), R"({"__bin_b64":""})") << "no broadcast yet";
    // This claims the stream for TAB_A, and the four refusals below depend on it.
    EXPECT_EQ (call (TAB_A, "vst3_enable_broadcast", { { "id", "t1" }, { "framed", true } }), "null");
    EXPECT_EQ (call (TAB_B, "vst3_enable_broadcast", t1), not_owner ("t1"));
    EXPECT_EQ (call (TAB_B, "vst3_set_monitor", { { "id", "t1" }, { "on", true } }), not_owner ("t1"));
    EXPECT_EQ (call (TAB_B, "vst3_pull_audio", t1), not_owner ("t1"));
    EXPECT_EQ (call (TAB_B, "vst3_disable_broadcast", t1), not_owner ("t1"));

    // More than one pull's cap: it must arrive in at least two pulls, none above the cap.
    constexpr size_t SENT = 1'100'000;
    // Makes the fake write this many patterned bytes to the stream. One pull returns at most
    // 1,048,576, so at least 51,424 are left for a later one.
    ASSERT_TRUE (vh::send ("t1", "streamfill " + std::to_string (SENT)).ok());
    std::string pulled;
    int pulls = 0;
    // The bytes arrive in their own time, so the loop polls. At the deadline it just ends, and the
    // size check after it reports what is missing.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (pulled.size() < SENT && std::chrono::steady_clock::now() < until)
    {
        // A negative size reads nothing rather than everything, and must not use up bytes either:
        // any lost here would be missing from the total below.
        ASSERT_EQ (call (TAB_A, "vst3_pull_audio", { { "id", "t1" }, { "maxBytes", -1 } }), R"({"__bin_b64":""})");
        // Uses dispatch instead of call to get the reply as JSON and reach the encoded bytes. The
        // 5,000,000 asked for is above the cap and must be cut down to it.
        const auto reply = dispatch ("vst3_pull_audio", { { "id", "t1" }, { "maxBytes", 5'000'000 } }, TAB_A);
        ASSERT_TRUE (reply.ok()) << reply.error();
        const auto bytes = base64_decode_for_test (reply->at ("__bin_b64").get<std::string>());
        ASSERT_LE (bytes.size(), 1'048'576u);
        // Empty pulls are only waits for more data, so they do not count towards the two pulls
        // required.
        if (! bytes.empty())
            ++pulls;
        pulled += bytes;
        if (bytes.empty())
            std::this_thread::sleep_for (5ms);
    }
    ASSERT_EQ (pulled.size(), SENT);
    EXPECT_GE (pulls, 2);
    // The fill repeats every 251 bytes, which no power-of-two block size divides evenly, so a lost
    // or repeated block shifts the pattern: 4096 bytes would move it by 80. Checking every 4099th
    // byte gives 269 samples across the whole stream.
    for (size_t i = 0; i < SENT; i += 4099)
        ASSERT_EQ (static_cast<unsigned char> (pulled[i]), i % 251) << "byte " << i;

    EXPECT_EQ (call (TAB_A, "vst3_disable_broadcast", t1), "null");
    EXPECT_EQ (call (TAB_B, "vst3_enable_broadcast", t1), "null") << "the key was released";
    // TAB_B owns the stream by now, yet sync() asks as TAB_A: a state query is not bound to the
    // stream's owner.
    sync ("t1");
    const auto input = engine_input();
    // Only the start and end of the enabling line are checked, because what stands between them is
    // not fixed by the test. The disabling line is known in full.
    EXPECT_NE (input.find (prefix ("t1") + "broadcast "), std::string::npos) << input;
    EXPECT_NE (input.find (" framed\n"), std::string::npos) << input;
    EXPECT_NE (input.find (prefix ("t1") + "broadcast 0\n"), std::string::npos) << input;
}

// Release-all unloads the tracks of every tab but frees only the stream keys of the caller, and it
// reports how many tracks it unloaded.
TEST_P (TrackHandlers, ReleaseAllUnloadsEveryTrackAndFreesTheCallersStreams)
{
    load ("t1");
    load ("t2");
    EXPECT_EQ (call (TAB_A, "vst3_enable_broadcast", { { "id", "t1" } }), "null");
    EXPECT_EQ (call (TAB_A, "vst3_release_all", json()), R"({"released":2})");
    EXPECT_TRUE (vh::loaded_ids().empty());
    // Asks the ownership record directly, because no track is loaded any more and a stream command
    // would fail for that reason first.
    EXPECT_TRUE (guard_stream_owner ("t1", TAB_B, false).ok()) << "the caller's keys are free";
    const auto bridgeLog = tovel_test::read_file (home.configHome() / "TovelBridge" / "bridge.log");
    EXPECT_EQ (engine_test::count_of (bridgeLog, "[bridge] released 2 plugin instance(s) at project boundary\n"), 1u) << bridgeLog;

    EXPECT_EQ (call (TAB_B, "vst3_enable_broadcast", { { "id", "t1" } }), "error: no VST3 plugin loaded for id=t1");
    // With no track left the count is 0, and the caller's keys must still be given up, as the next
    // check from TAB_A shows.
    EXPECT_EQ (call (TAB_B, "vst3_release_all", json()), R"({"released":0})");
    EXPECT_TRUE (guard_stream_owner ("t1", TAB_A, false).ok()) << "nothing loaded, yet the keys are released";
    EXPECT_EQ (engine_test::count_of (tovel_test::read_file (home.configHome() / "TovelBridge" / "bridge.log"),
                                      "plugin instance(s) at project boundary"),
               1u)
        << "nothing released, nothing logged";
}

// Every refusal here must come before an engine is started, so the test ends by checking that none
// runs and none was ever launched.
TEST_P (TrackHandlers, LoadRefusesAPathOrAReservedIdBeforeLookingForAnEngine)
{
    const std::string stray = (outside.path() / "Stray.vst3").string();
    // The path is a bundle in the permitted folder, so the reserved id is the only thing left to
    // refuse.
    EXPECT_EQ (call (TAB_A, "vst3_load", { { "path", canonical (home.home() / ".vst3" / "FxB.vst3") }, { "id", "__native_master__" } }),
               "error: track id __native_master__ is reserved: ids beginning with \"__\" name the bridge's own streams");
    EXPECT_EQ (call (TAB_A, "vst3_load", { { "path", stray }, { "id", "t1" } }), "error: plugin outside the authorized VST3 folders");
    EXPECT_EQ (call (TAB_A, "vst3_load", { { "id", "t1" } }), "error: missing path");
    EXPECT_EQ (call (TAB_A, "vst3_load", { { "path", "/nowhere/Gone.vst3" }, { "id", "t1" } }),
               "error: plugin not found: /nowhere/Gone.vst3");
    EXPECT_FALSE (vh::engine_running());
    EXPECT_TRUE (log ("e", "argv").empty()) << "no engine was started";
}

// vst3_load finds the engine beside the bridge's own executable: a copy of the listener with the
// fake engine as its rackmond, reached over a WebSocket.
TEST (TrackLoad, StartsTheEngineBesideTheBridgeAndReturnsItsResult)
{
    // The bridge runs as a child with its own HOME, so this test needs neither the fixture nor an
    // engine mode.
    tovel_test::TempDir home;
    const auto bundle = home.path() / ".vst3" / "Fake Synth.vst3";
    fs::create_directories (bundle);
    fs::create_directories (home.path() / "bin");
    fs::create_directories (home.path() / "tmp");
    // The listener is copied and not linked, because a link could resolve to the build folder and
    // the engine would then be looked for there. The engine is found by its name, so a link will
    // do for it.
    fs::copy_file (TOVEL_TEST_PROGRAM_DIR "/test_bridge_listener", home.path() / "bin" / "test_bridge_listener");
    fs::create_symlink (TOVEL_TEST_PROGRAM_DIR "/fake_serve_engine", home.path() / "bin" / "rackmond");
    // HOME decides which .vst3 folder is permitted, and the last variable names the file where the
    // fake engine writes its arguments.
    tovel_test::ChildProcess bridge ({ (home.path() / "bin" / "test_bridge_listener").string(), "0" },
                                     { "HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home.path() / ".config").string(),
                                       "TMPDIR=" + (home.path() / "tmp").string(),
                                       "TOVEL_FAKE_ARGV_LOG=" + (home.path() / "engine.argv").string() });
    std::uint16_t port = 0;
    // Lines before the port are skipped. When none comes within ten seconds the loop ends with
    // port still 0, which the check below reports.
    while (auto line = bridge.readLine (10s))
        if (line->starts_with ("port "))
        {
            port = static_cast<std::uint16_t> (std::stoi (line->substr (5)));
            break;
        }
    ASSERT_NE (port, 0);
    ws_test::Client page (port);
    ASSERT_TRUE (page.upgraded()) << page.response;
    ASSERT_EQ (json::parse (page.request (R"({"cmd":"hello","id":1,"args":{"version":1}})"))["ok"], true);

    // The "./" in the path is there to be removed: the engine must be given the resolved path, as
    // its argument log shows.
    const json load = { { "cmd", "vst3_load" }, { "id", 2 }, { "args", { { "path", (home.path() / ".vst3/./Fake Synth.vst3").string() }, { "id", "t1" } } } };
    // nlohmann::json sorts object keys by default, so the reply can be compared as one piece of
    // text.
    EXPECT_EQ (page.request (load.dump()),
               R"({"data":{"editor_height":240,"editor_width":320,"plugin_name":"Fake Synth","rec_at":true,"sample_rate":44100.0,)"
               R"("sched":true,"sprint":true,"stream2":true},"id":2,"ok":true})");
    EXPECT_EQ (tovel_test::read_file (home.path() / "engine.argv"),
               "serve " + fs::canonical (bundle).string() + " --sample-rate 44100\n")
        << "no sampleRate is 0, which the engine gets as 44100";
}

// Names the two runs, so a failure reads as ".../Shared" or ".../PerTrack" instead of an index.
INSTANTIATE_TEST_SUITE_P (Modes, TrackHandlers, ::testing::Values (false, true),
                          [] (const auto& info) { return info.param ? "Shared" : "PerTrack"; });
} // namespace
