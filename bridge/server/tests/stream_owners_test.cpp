/*
 * Claims audio stream keys for pairs of connection ids and checks who may use, take and release
 * them. The first tests call the owner functions alone; the ConnectionEnd tests then end a whole
 * session through StreamGuard and look at the lines sent to the engine, the log, the audio inserts
 * and the folder pick. The owner table is reached through free functions and outlasts a single
 * test, so the tests use separate connection ids and give their keys back.
 */
#include "bridge/server/commands/stream_owners.h"

#include "bridge/server/commands/folder_picker.h"
#include "bridge/server/session_services.h"
#include "bridge/server/commands/stream_guard.h"
#include "bridge/session/plugins/audio_insert.h"
#include "test_support/bridge/shared_engine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using namespace bridge::server;

std::string refusal (const std::string& key) { return "not-owner: track " + key + " stream is owned by another tab"; }

TEST (StreamOwners, OwnershipAcrossTwoConnections)
{
    const std::uint64_t a = 101, b = 102;
    for (const std::string key : { "t1", NATIVE_MASTER_STREAM, MASTER_BROADCAST_STREAM })
    {
        SCOPED_TRACE (key);
        // The third argument decides between asking and claiming: false leaves no owner behind
        // even when it passes, which is why a can still claim the key on the next line after b has
        // asked.
        EXPECT_TRUE (guard_stream_owner (key, b, false).ok()) << "a check of a free key passes";
        EXPECT_TRUE (guard_stream_owner (key, a, true).ok()) << "and leaves it free to claim";
        EXPECT_TRUE (guard_stream_owner (key, a, false).ok()) << "the owner passes its own check";
        EXPECT_TRUE (guard_stream_owner (key, a, true).ok()) << "the owner may claim again";
        EXPECT_EQ (guard_stream_owner (key, b, false).error(), refusal (key));
        EXPECT_EQ (guard_stream_owner (key, b, true).error(), refusal (key)) << "a refused claim takes nothing";
        // A release by a connection that is not the owner returns nothing to test, so the check
        // after it has to show that the key still belongs to a.
        release_stream_owner (key, b);
        EXPECT_EQ (guard_stream_owner (key, b, false).error(), refusal (key)) << "another tab cannot release it";
        release_stream_owner (key, a);
        EXPECT_TRUE (guard_stream_owner (key, b, true).ok()) << "a freed key can be claimed by any tab";
        EXPECT_EQ (guard_stream_owner (key, a, false).error(), refusal (key));
        // At this point b holds the key; giving it back leaves it free for the tests that follow.
        release_stream_owner (key, b);
    }
}

TEST (StreamOwners, ConnectionEndReleasesOnlyItsOwnStreams)
{
    ASSERT_TRUE (wire_session_services().ok());
    const std::uint64_t a = 201, b = 202;
    ASSERT_TRUE (guard_stream_owner ("a-track", a, true).ok());
    ASSERT_TRUE (guard_stream_owner (NATIVE_MASTER_STREAM, a, true).ok());
    ASSERT_TRUE (guard_stream_owner (MASTER_BROADCAST_STREAM, a, true).ok());
    ASSERT_TRUE (guard_stream_owner ("b-track", b, true).ok());

    // Taking returns the keys and drops their ownership in one step. The order of the result is
    // not fixed, so it is sorted, and the expected list relies on both master keys sorting before
    // "a-track".
    auto taken = take_streams_of (a);
    std::sort (taken.begin(), taken.end());
    EXPECT_EQ (taken, (std::vector<std::string> { MASTER_BROADCAST_STREAM, NATIVE_MASTER_STREAM, "a-track" }));
    EXPECT_TRUE (take_streams_of (a).empty());
    // These claims double as set-up: with "b-track" they make b the owner of all four keys before
    // its session ends below.
    for (const std::string key : { "a-track", NATIVE_MASTER_STREAM, MASTER_BROADCAST_STREAM })
        EXPECT_TRUE (guard_stream_owner (key, b, true).ok()) << key;
    EXPECT_EQ (guard_stream_owner ("b-track", a, false).error(), refusal ("b-track"));

    {
        // The guard is destroyed at the closing brace. All four keys were claimed before it
        // existed, so the clean-up has to go by connection id and not by what happened during the
        // guard's life.
        StreamGuard session (b);
    }
    for (const std::string key : { "a-track", "b-track", NATIVE_MASTER_STREAM, MASTER_BROADCAST_STREAM })
    {
        EXPECT_TRUE (guard_stream_owner (key, a, true).ok()) << key << " was kept after its owner's session ended";
        release_stream_owner (key, a);
    }
}
} // namespace

namespace
{
namespace vh = tovel_session_lib::vst3_host;
namespace audio_insert = tovel_session_lib::audio_insert;

// Supplies two connection ids on a shared engine server and clears whatever either still holds, so
// a test that stops at a failed ASSERT leaves nothing to the next one.
class ConnectionEnd : public bridge_test::SharedEngineServerTest
{
protected:
    void TearDown() override
    {
        for (const std::uint64_t connection : { A, B })
        {
            // This also runs for a connection whose session the test has already ended, so each of
            // the three calls must accept one that has nothing left.
            audio_insert::release (connection);
            clear_folder_pick_for (connection);
            (void) take_streams_of (connection);
        }
        SharedEngineServerTest::TearDown();
    }

    /** Registers an audio insert of the connection, on the fake insert worker; its process id. */
    pid_t load_insert (std::uint64_t connection)
    {
        const fs::path bundle = fs::path (home.home()) / ".vst3" / "Fx.vst3";
        fs::create_directories (bundle / "Contents" / "x86_64-linux");
        // The plugin is only a bundle layout around a three-byte dummy; the fake worker stands in
        // for real plugin hosting.
        std::ofstream (bundle / "Contents" / "x86_64-linux" / "Fx.so") << "elf";
        const nlohmann::json args = { { "sampleRate", 48000 }, { "plugins", { { { "path", fs::canonical (bundle).string() } } } } };
        const auto loaded = audio_insert::load (TOVEL_TEST_PROGRAM_DIR "/fake_insert_worker", connection, "lane", args);
        // ASSERT cannot be used in a function that returns a value, so a failed load is recorded
        // here and the lookup below gives -1, which stops the caller at its own ASSERT_GT.
        EXPECT_TRUE (loaded.ok()) << loaded.error();
        // The map is shared state, so its lock is held until the process id has been read. Both
        // connections use the name "lane", and only the connection half of the key tells their
        // inserts apart.
        std::lock_guard<std::mutex> hold (audio_insert::instances::INSTANCES.lock);
        const auto found = audio_insert::instances::INSTANCES.map.find ({ connection, "lane" });
        return found == audio_insert::instances::INSTANCES.map.end() ? -1 : found->second->pid();
    }

    static constexpr std::uint64_t A = 301, B = 302;
};

TEST_F (ConnectionEnd, ReleasesInsertsThenSwitchesEachStreamOffThenDropsThePick)
{
    start_with_tracks ({ "t1", "t2" });
    const pid_t insertOfA = load_insert (A);
    ASSERT_GT (insertOfA, 0);
    ASSERT_GT (load_insert (B), 0);
    // Without a display no graphical dialog can open on the machine that runs the test, yet the
    // pick must still begin and stay pending.
    home.env().unset ("DISPLAY");
    home.env().unset ("WAYLAND_DISPLAY");
    const auto pick = begin_folder_pick (A, false, "Choose a sample folder");
    ASSERT_TRUE (pick.ok()) << pick.error();
    for (const std::string key : { "t1", NATIVE_MASTER_STREAM, MASTER_BROADCAST_STREAM })
        ASSERT_TRUE (guard_stream_owner (key, A, true).ok()) << key;
    ASSERT_TRUE (guard_stream_owner ("t2", B, true).ok());

    const std::string written = lines_written_by ([] { StreamGuard session (A); });

    // Each stream's lines come together and in this order; the streams themselves in any order.
    const std::vector<std::string> blocks = { "master 0\nmaster_input 0\nmaster_gain 1 0\n", "master_broadcast 0\n",
                                              "t t1 broadcast 0\nt t1 monitor 1\n" };
    // Finding every block and then comparing the lengths proves that the output is these blocks
    // and nothing more, in whatever order: 40 + 19 + 32 = 91 characters.
    std::size_t total = 0;
    for (const auto& block : blocks)
    {
        EXPECT_NE (written.find (block), std::string::npos) << block << "missing from:\n" << written;
        total += block.size();
    }
    EXPECT_EQ (written.size(), total) << "nothing else reaches the engine, nothing of B's t2:\n" << written;

    EXPECT_TRUE (engine_test::reaped (insertOfA)) << "the insert's worker was ended and reaped";
    EXPECT_EQ (audio_insert::request (A, "lane", { { "cmd", "state" } }).error(), "Audio insert is not loaded");
    EXPECT_TRUE (audio_insert::request (B, "lane", { { "cmd", "state" } }).ok()) << "B's insert stays";
    EXPECT_EQ (finish_folder_pick (A, *pick, false).error(), "no folder picker is active");

    const std::string log = bridge_log();
    for (const char* line : { "[bridge] released native master (owner connection ended)\n",
                              "[bridge] released routed stream for __master_bcast__ (owner connection ended)\n",
                              "[bridge] released routed stream for t1 (owner connection ended)\n" })
        EXPECT_NE (log.find (line), std::string::npos) << line << "not in:\n" << log;
    EXPECT_EQ (log.find ("t2"), std::string::npos) << log;

    EXPECT_EQ (guard_stream_owner ("t2", A, false).error(), refusal ("t2"));
    for (const std::string key : { "t1", NATIVE_MASTER_STREAM, MASTER_BROADCAST_STREAM })
        EXPECT_TRUE (guard_stream_owner (key, B, true).ok()) << key << " is free for another tab";
}

// start_with_tracks is not called here, so there is no engine to receive the switch-off lines.
// Freeing the keys must not depend on sending them.
TEST_F (ConnectionEnd, ReleaseWithoutAnEngineStillFreesTheKeys)
{
    for (const std::string key : { "t1", NATIVE_MASTER_STREAM, MASTER_BROADCAST_STREAM })
        ASSERT_TRUE (guard_stream_owner (key, A, true).ok()) << key;
    release_all_streams_for (A);
    EXPECT_FALSE (vh::engine_running()) << "releasing starts no engine";
    for (const std::string key : { "t1", NATIVE_MASTER_STREAM, MASTER_BROADCAST_STREAM })
        EXPECT_TRUE (guard_stream_owner (key, B, true).ok()) << key;
}
} // namespace
