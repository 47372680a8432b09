// The recording commands through the router against the fake shared engine: the exact lines each
// writes, the checked paths they pass on, the capture's ownership rule and the answer when no
// engine runs.

#include "bridge/server/commands/router.h"
#include "bridge/server/commands/stream_owners.h"
#include "test_support/bridge/master_fixture.h"
#include "dispatch_outcome.h"

#include <nlohmann/json.hpp>

namespace engine_test
{
namespace
{
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t TAB_A = 9101;
constexpr std::uint64_t TAB_B = 9102;

using tovel_test::call;

// Gives each test a temp folder of its own, the place the handlers accept recording paths in, and
// a fake shared engine whose received lines are compared. The engine is not started here: tests
// that need it call start_engine or start_with_track, and the last one relies on its absence.
class RecordingCommands : public SharedEngineTest
{
protected:
    void SetUp() override
    {
        SharedEngineTest::SetUp();
        fs::create_directories (dir.path() / "tmp/sub");
        env.set ("TMPDIR", (dir.path() / "tmp").string());
        // The handlers pass on canonical paths, so the expected lines must be built from one as
        // well; the machine's temp folder may itself lie behind a link. The folder has to exist
        // before canonical can resolve it.
        tmp = fs::canonical (dir.path() / "tmp");
    }
    void TearDown() override
    {
        // Ownership is kept for the whole process, so a claim left behind could refuse calls in a
        // later test.
        bridge::server::release_all_streams_for (TAB_A);
        bridge::server::release_all_streams_for (TAB_B);
        SharedEngineTest::TearDown();
    }

    /** The shared engine with track t1 loaded into it. */
    void start_with_track()
    {
        start_engine();
        vh::set_engine_mode (true);
        const auto loaded = vh::load (fake_master_engine(), "t1", bundle, std::nullopt, 44100);
        ASSERT_TRUE (loaded.ok()) << loaded.error();
    }

    fs::path tmp;
};

TEST_F (RecordingCommands, EachHandlerWritesItsLine)
{
    start_with_track();
    // alias points at sub, so a path through it shows whether the parent was resolved: alias/c.wav
    // must reach the engine as sub/c.wav.
    fs::create_directory_symlink (tmp / "sub", tmp / "alias");
    const std::string t = tmp.string();
    struct Case
    {
        const char* name;
        std::string command;
        json args;
        std::string reply;
        std::string lines;
    };
    // A path stands at the end of its line, so a blank in the name needs no quoting. The path
    // alias/../sub/./b.wav enters sub, goes back up to tmp, enters sub again and ends as
    // sub/b.wav. The ends -1 and 9223372036854775807 pass through unchanged. bridge_record_arm is
    // given no path: it replies with the fixed file's path as quoted JSON text, where the other
    // commands reply null.
    const Case cases[] = {
        { "a track recording, blank in the name", "vst3_start_recording", { { "id", "t1" }, { "path", t + "/take one.wav" } },
          "null", "t t1 start_recording " + t + "/take one.wav\n" },
        { "the engine gets the canonical parent, not the page's text", "vst3_start_recording",
          { { "id", "t1" }, { "path", t + "/alias/../sub/./b.wav" } }, "null", "t t1 start_recording " + t + "/sub/b.wav\n" },
        { "a linked parent is resolved", "vst3_start_recording", { { "id", "t1" }, { "path", t + "/alias/c.wav" } }, "null",
          "t t1 start_recording " + t + "/sub/c.wav\n" },
        { "a positioned track recording", "vst3_start_recording_at",
          { { "id", "t1" }, { "path", t + "/at.wav" }, { "start", 48000 }, { "end", -1 } }, "null",
          "t t1 start_recording_at 48000 -1 " + t + "/at.wav\n" },
        { "a track recording stops", "vst3_stop_recording", { { "id", "t1" } }, "null", "t t1 stop_recording\n" },
        { "a master recording", "vst3_master_record", { { "path", t + "/alias/m.wav" } }, "null",
          "master_record " + t + "/sub/m.wav\n" },
        { "an armed master recording", "vst3_master_record_arm",
          { { "start", 0 }, { "end", 9223372036854775807 }, { "path", t + "/arm.wav" } }, "null",
          "master_record_arm 0 9223372036854775807 " + t + "/arm.wav\n" },
        { "the master recording stops", "vst3_master_record_stop", json(), "null", "master_record_stop\n" },
        { "a capture is armed into the fixed file", "bridge_record_arm", { { "start", 100 }, { "end", 200 } },
          json (t + "/tovel-bridge-capture.wav").dump(), "master_record_arm 100 200 " + t + "/tovel-bridge-capture.wav\n" },
        { "the capture stops", "bridge_record_stop", json::object(), "null", "master_record_stop\n" },
    };
    for (const auto& c : cases)
    {
        std::string reply;
        // The call runs inside lines_written_by so that its own lines are caught; reply is filled
        // on the way and can only be checked afterwards. Comparing the whole text also catches a
        // line too many.
        EXPECT_EQ (lines_written_by ([&] { reply = call (TAB_A, c.command, c.args); }), c.lines) << c.name;
        EXPECT_EQ (reply, c.reply) << c.name;
    }
}

TEST_F (RecordingCommands, RefusalsWriteNothing)
{
    start_with_track();
    tovel_test::TempDir elsewhere;
    // The link's target is never created, so the refusal has to come from looking at the link
    // itself, not at a file behind it.
    fs::create_symlink (elsewhere.path() / "x.wav", tmp / "link.wav");
    const std::string t = tmp.string();
    const std::string outside = "error: path must be inside the temp directory";
    struct Case
    {
        const char* name;
        std::string command;
        json args;
        std::string reply;
    };
    // Several rows leave out or spoil more than one argument, and the error shows which is read
    // first: a path of 5 with no id gives "missing path", so the path is checked before the id. In
    // the rows with a line feed, the text after it would reach an engine that reads line by line
    // as a separate quit command.
    const Case cases[] = {
        { "a final link is not followed", "vst3_start_recording", { { "id", "t1" }, { "path", t + "/link.wav" } },
          "error: path must not be a symbolic link" },
        { "nor by the master", "vst3_master_record", { { "path", t + "/link.wav" } }, "error: path must not be a symbolic link" },
        { "a path outside the folder", "vst3_start_recording", { { "id", "t1" }, { "path", elsewhere.path().string() + "/x.wav" } },
          outside },
        { "an armed one outside", "vst3_master_record_arm", { { "start", 0 }, { "end", 1 }, { "path", t + "/../x.wav" } }, outside },
        { "the path comes before the track id", "vst3_start_recording", json { { "path", 5 } }, "error: missing path" },
        { "then the track id", "vst3_start_recording", { { "path", t + "/a.wav" } }, "error: missing id" },
        { "a positioned recording: the path first", "vst3_start_recording_at", json::object(), "error: missing path" },
        { "then start", "vst3_start_recording_at", { { "path", t + "/a.wav" }, { "end", 1 } }, "error: missing start" },
        { "a floating end counts as missing", "vst3_start_recording_at", { { "path", t + "/a.wav" }, { "start", 1 }, { "end", 2.0 } },
          "error: missing end" },
        { "the armed master reads start and end before the path", "vst3_master_record_arm", { { "end", 1 } },
          "error: missing start" },
        { "and the path after them", "vst3_master_record_arm", { { "start", 0 }, { "end", 1 } }, "error: missing path" },
        { "a capture needs its end", "bridge_record_arm", { { "start", 0 } }, "error: missing end" },
        { "an unknown track", "vst3_start_recording", { { "id", "t9" }, { "path", t + "/a.wav" } },
          "error: no VST3 plugin loaded for id=t9" },
        { "a name holding a line feed cannot add a line", "vst3_start_recording", { { "id", "t1" }, { "path", t + "/a\nquit" } },
          "error: invalid control character in vst3 command" },
        { "nor a master recording's", "vst3_master_record", { { "path", t + "/a\nquit" } },
          "error: invalid control character in vst3 command" },
    };
    for (const auto& c : cases)
    {
        std::string reply;
        EXPECT_EQ (lines_written_by ([&] { reply = call (TAB_A, c.command, c.args); }), "") << c.name;
        EXPECT_EQ (reply, c.reply) << c.name;
    }
    // The same pid at the end rules out that a refused call stopped the engine and a later one
    // started it anew.
    EXPECT_EQ (multi_pid(), logged_pid ("e")) << "the engine is still the one started";
}

TEST_F (RecordingCommands, CaptureLeavesAnotherTabsMasterAlone)
{
    start_engine();
    const std::string notOwner = "error: not-owner: track __native_master__ stream is owned by another tab";
    // Passing true makes the guard claim the stream for TAB_A, so from here on the master has an
    // owner.
    ASSERT_TRUE (bridge::server::guard_stream_owner (bridge::server::NATIVE_MASTER_STREAM, TAB_A, true).ok());
    const json span = { { "start", 0 }, { "end", 10 } };
    std::string reply;
    EXPECT_EQ (lines_written_by ([&] { reply = call (TAB_B, "bridge_record_arm", span); }), "");
    EXPECT_EQ (reply, notOwner);
    EXPECT_EQ (lines_written_by ([&] { reply = call (TAB_B, "bridge_record_stop", json()); }), "");
    EXPECT_EQ (reply, notOwner) << "another tab cannot stop the owner's recording";
    // Nothing was armed before this, yet the line is written: the handler checks the owner and
    // does not ask whether a recording is running.
    EXPECT_EQ (lines_written_by ([&] { reply = call (TAB_A, "bridge_record_stop", json()); }), "master_record_stop\n");
    EXPECT_EQ (reply, "null") << "the owner can";

    // With nobody owning the master any tab captures, and the master stays free.
    bridge::server::release_all_streams_for (TAB_A);
    EXPECT_EQ (lines_written_by ([&] { reply = call (TAB_B, "bridge_record_arm", span); }),
               "master_record_arm 0 10 " + tmp.string() + "/tovel-bridge-capture.wav\n");
    // Had the arm by TAB_B taken the stream, this claim would fail with the not-owner error.
    EXPECT_TRUE (bridge::server::guard_stream_owner (bridge::server::NATIVE_MASTER_STREAM, TAB_A, true).ok())
        << "the capture claimed nothing";
}

TEST_F (RecordingCommands, MasterLinesWithoutASharedEngineAreErrors)
{
    const std::string none = "error: no shared engine is running";
    struct Case
    {
        std::string command;
        json args;
    };
    // The arguments are complete and the paths lie inside the temp folder, so the missing engine
    // is the one thing left to refuse. With a bad argument the reply could be a different error
    // and would say nothing about the engine.
    const Case cases[] = {
        { "vst3_master_record", { { "path", tmp.string() + "/m.wav" } } },
        { "vst3_master_record_arm", { { "start", 0 }, { "end", 1 }, { "path", tmp.string() + "/m.wav" } } },
        { "vst3_master_record_stop", json() },
        { "bridge_record_arm", { { "start", 0 }, { "end", 1 } } },
        { "bridge_record_stop", json() },
    };
    for (const auto& c : cases)
        EXPECT_EQ (call (TAB_A, c.command, c.args), none) << c.command;
    // A track command is refused for its unloaded track instead, with the same wording that t9
    // gets above while an engine is running.
    EXPECT_EQ (call (TAB_A, "vst3_stop_recording", { { "id", "t1" } }), "error: no VST3 plugin loaded for id=t1");
    EXPECT_FALSE (vh::engine_running()) << "no command started an engine";
}
} // namespace
} // namespace engine_test
