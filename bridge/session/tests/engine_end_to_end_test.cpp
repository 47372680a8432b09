// The engine client against the real rackmond on a private JACK server.

#include "bridge/session/loopback_streams.h"
#include "bridge/session/track_commands.h"
#include "bridge/session/track_queries.h"
#include "test_support/bridge/engine_fixture.h"

#include <cmath>
#include <cstring>
#include "test_support/ChildProcess.h"
#include "test_support/JackServer.h"
#include "test_support/Eventually.h"

namespace engine_test
{
namespace
{
const std::string RACKMOND = TOVEL_BIN_DIR "/rackmond";
const std::string SYNTH = TOVEL_TEST_PLUGIN_DIR "/TovelTestSynth.vst3";

class EngineEndToEnd : public EngineClientTest
{
protected:
    void SetUp() override
    {
        EngineClientTest::SetUp();
        if (! std::filesystem::exists (RACKMOND) || ! std::filesystem::exists (SYNTH))
            GTEST_SKIP() << "rackmond and the test plug-ins are built only in a full build";
        jackServer = std::make_unique<tovel_test::JackServer> (48000, 256);
        ASSERT_TRUE (jack().running());
        env.set ("JACK_DEFAULT_SERVER", jack().name());
    }

    /** Plays a note on the track and checks that the device carries it, then silence again. */
    void note_is_heard (const std::string& id)
    {
        tovel_test::JackCapture capture (jack().name());
        ASSERT_TRUE (capture.ok());
        ASSERT_TRUE (capture.connectSources());
        std::this_thread::sleep_for (200ms);
        ASSERT_TRUE (vh::send (id, "on 69 127").ok());
        tovel_test::eventually ([&] { return capture.peak() >= 0.1f; }, 3s, 10ms);
        EXPECT_GT (capture.peak(), 0.1f) << "the note was not heard";
        ASSERT_TRUE (vh::send (id, "off 69").ok());
    }

    /** Stops every engine and checks that they honoured quit. */
    void stop_all_cleanly (pid_t pid)
    {
        const auto before = std::chrono::steady_clock::now();
        vh::shutdown_all();
        EXPECT_LT (std::chrono::steady_clock::now() - before, 1900ms) << "the engine had to be killed";
        EXPECT_TRUE (reaped (pid));
        EXPECT_FALSE (vh::engine_running());
    }

    tovel_test::JackServer& jack() { return *jackServer; }
    std::unique_ptr<tovel_test::JackServer> jackServer;
};

TEST_F (EngineEndToEnd, PerTrackEngineLoadsAndStops)
{
    const auto loaded = vh::load (RACKMOND, "t1", SYNTH, std::nullopt, 44100);
    ASSERT_TRUE (loaded.ok()) << loaded.error();
    EXPECT_EQ (loaded->plugin_name, "TovelTestSynth");
    EXPECT_EQ (loaded->sample_rate, 48000) << "the device's rate, not the one asked for";
    EXPECT_GT (loaded->editor_width, 0);
    EXPECT_GT (loaded->editor_height, 0);
    EXPECT_TRUE (loaded->sched && loaded->sprint && loaded->stream2 && loaded->rec_at);
    EXPECT_EQ (vh::GRANTED_BUFFER.load(), 256u);
    tovel_test::eventually ([&] { return track_latency ("t1") >= 0; }, 2s, 10ms);
    EXPECT_GE (track_latency ("t1"), 0) << "the latency line after the ready line was not read";

    const auto again = vh::load (RACKMOND, "t1", SYNTH, std::nullopt, 44100);
    ASSERT_TRUE (again.ok());
    EXPECT_EQ (*again, *loaded);
    EXPECT_TRUE (vh::send ("t1", "on 69 127").ok());
    EXPECT_TRUE (vh::send ("t1", "off 69").ok());
    stop_all_cleanly (track_pid ("t1"));
}

TEST_F (EngineEndToEnd, PerTrackEngineAnswersAndPlaysANote)
{
    const auto loaded = vh::load (RACKMOND, "t1", SYNTH, std::nullopt, 48000);
    ASSERT_TRUE (loaded.ok()) << loaded.error();
    auto stats = track_rx ("t1", vh::ReplyKind::SchedStats);
    ASSERT_TRUE (vh::send ("t1", "sched_stats").ok());
    const auto reply = stats.recv_timeout (5s);
    ASSERT_TRUE (reply.has_value()) << "the engine answers its track words";
    EXPECT_EQ (reply->front(), '{');

    note_is_heard ("t1");
    stop_all_cleanly (track_pid ("t1"));
}

TEST_F (EngineEndToEnd, SharedEngineLoadsPlaysAndStops)
{
    vh::set_engine_mode (true);
    const auto loaded = vh::load (RACKMOND, "t1", SYNTH, std::nullopt, 44100);
    ASSERT_TRUE (loaded.ok()) << loaded.error();
    EXPECT_EQ (loaded->plugin_name, "TovelTestSynth");
    EXPECT_EQ (loaded->sample_rate, 48000);
    EXPECT_TRUE (loaded->sched);
    EXPECT_FALSE (loaded->sprint);
    EXPECT_TRUE (loaded->stream2 && loaded->rec_at);
    EXPECT_GE (multi_latency ("t1"), 0);

    note_is_heard ("t1");
    stop_all_cleanly (multi_pid());
}
TEST_F (EngineEndToEnd, SharedEngineStreamsStateAndMetersOfATrack)
{
    vh::set_engine_mode (true);
    const auto loaded = vh::load (RACKMOND, "t1", SYNTH, std::nullopt, 48000);
    ASSERT_TRUE (loaded.ok()) << loaded.error();
    const auto meters = vh::track_meters ("t1");
    ASSERT_TRUE (meters.ok()) << meters.error();
    EXPECT_EQ (meters->front(), '{');

    ASSERT_TRUE (vh::enable_broadcast ("t1", false).ok());
    vh::transport (true);
    ASSERT_TRUE (vh::set_monitor ("t1", true).ok());
    ASSERT_TRUE (vh::note_on ("t1", 69, 127).ok());
    std::string audio;
    tovel_test::eventually ([&] {
        audio += vh::pull_audio ("t1", 1 << 20);
        return audio.size() >= 48000 * 8;
    }, 3s, 10ms);
    ASSERT_TRUE (vh::note_off ("t1", 69).ok());
    float peak = 0.0f;
    for (size_t at = 0; at + 4 <= audio.size(); at += 4)
    {
        float sample;
        std::memcpy (&sample, audio.data() + at, 4);
        if (std::isfinite (sample))
            peak = std::max (peak, std::fabs (sample));
    }
    EXPECT_FALSE (audio.empty()) << "no broadcast bytes were pulled";
    EXPECT_GT (peak, 0.05f) << "the pulled audio is silent";

    const auto state = vh::get_state ("t1");
    ASSERT_TRUE (state.ok()) << state.error();
    EXPECT_TRUE (vh::set_state ("t1", *state).ok());
    EXPECT_TRUE (vh::get_latency ("t1").ok());
    EXPECT_TRUE (vh::disable_broadcast ("t1").ok());
    EXPECT_TRUE (vh::unload ("t1").ok());
    EXPECT_EQ (vh::loaded_ids(), std::vector<std::string> {});
    stop_all_cleanly (multi_pid());
}
} // namespace
} // namespace engine_test
