#include "bridge/session/core/line_reader.h"
#include "bridge/session/engines/track_queries.h"
#include "test_support/bridge/engine_fixture.h"
#include "test_support/Eventually.h"

#include <csignal>
#include <future>

namespace engine_test
{
namespace
{
namespace tq = tovel_session_lib::vst3_host;

class TrackQueries : public EngineClientTest
{
protected:
    void load_t1 (bool shared)
    {
        vh::set_engine_mode (shared);
        ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
    }
};

TEST_F (TrackQueries, EachQueryGivesUpAtItsTimeOutNamingTheTrack)
{
    load_t1 (false);
    for (const char* word : { "get_state", "get_effect_states", "sched_stats", "track_meters", "editor_snapshot" })
        ASSERT_TRUE (vh::send ("t1", std::string ("mute ") + word).ok());
    struct Case
    {
        const char* name;
        std::function<std::string()> ask;
        std::chrono::seconds wait;
        std::string text;
    };
    const std::vector<Case> cases = {
        { "state", [] { return tq::get_state ("t1").error(); }, 5s, "timeout waiting for plugin state (id=t1)" },
        { "effect states", [] { return tq::get_effect_states ("t1").error(); }, 5s, "timeout waiting for effect states (id=t1)" },
        { "statistics", [] { return tq::sched_stats ("t1").error(); }, 2s, "timeout waiting for sched stats (id=t1)" },
        { "meters", [] { return tq::track_meters ("t1").error(); }, 2s, "timeout waiting for track meters (id=t1)" },
        { "editor snapshot", [] { return tq::editor_snapshot ("t1").error(); }, 6s, "timeout waiting for editor snapshot (id=t1)" },
    };
    // The kinds have their own queues, so they wait side by side.
    std::vector<std::future<std::pair<std::string, std::chrono::steady_clock::duration>>> waits;
    for (const auto& c : cases)
        waits.push_back (std::async (std::launch::async, [&c] {
            const auto from = std::chrono::steady_clock::now();
            auto text = c.ask();
            return std::make_pair (text, std::chrono::steady_clock::now() - from);
        }));
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto [text, took] = waits[i].get();
        EXPECT_EQ (text, cases[i].text) << cases[i].name;
        EXPECT_GE (took, cases[i].wait - 50ms) << cases[i].name;
    }
}

TEST_F (TrackQueries, ALateReplyNeverAnswersTheNextQuery)
{
    for (const bool shared : { false, true })
    {
        SCOPED_TRACE (shared ? "shared engine" : "per-track engine");
        load_t1 (shared);
        ASSERT_TRUE (vh::send ("t1", "reply_delay 2600").ok());
        EXPECT_EQ (tq::sched_stats ("t1").error(), "timeout waiting for sched stats (id=t1)");
        ASSERT_TRUE (vh::send ("t1", "reply_delay 0").ok());
        // The first reply comes in while this one waits; it is the timed-out query's, not this one's.
        const auto second = tq::sched_stats ("t1");
        ASSERT_TRUE (second.ok()) << second.error();
        EXPECT_EQ (*second, "sched_stats#2");
        EXPECT_EQ (*tq::sched_stats ("t1"), "sched_stats#3");
        vh::shutdown_all();
    }
}

// A caller watching for its reply reads the engine's output itself, a few lines at a time, while
// the output's reader sleeps: what the caller read and left must still reach whoever waits for it.
TEST_F (TrackQueries, LinesACallerReadAndLeftStillReachTheirQueries)
{
    load_t1 (false);
    ASSERT_TRUE (vh::send ("t1", "mute get_state").ok());
    auto state = std::async (std::launch::async, [] { return tq::get_state ("t1"); });
    // Past its own watch, the state query sleeps until the reader routes its reply.
    std::this_thread::sleep_for (200ms);
    std::string burst = "M\n";
    for (int i = 0; i < 40; ++i)
        burst += "noise\n";
    burst += "state S";
    std::string hex;
    for (const unsigned char c : burst)
    {
        static constexpr char DIGITS[] = "0123456789abcdef";
        hex += DIGITS[c >> 4];
        hex += DIGITS[c & 15];
    }
    ASSERT_TRUE (vh::send ("t1", "reply_hex track_meters " + hex).ok());
    const auto meters = tq::track_meters ("t1");
    ASSERT_TRUE (meters.ok()) << meters.error();
    EXPECT_EQ (*meters, "M");
    const auto got = state.get();
    ASSERT_TRUE (got.ok()) << got.error();
    EXPECT_EQ (*got, "S");
}

TEST_F (TrackQueries, RepliesComeBackAsTheEngineWroteThem)
{
    for (const bool shared : { false, true })
    {
        SCOPED_TRACE (shared ? "shared engine" : "per-track engine");
        load_t1 (shared);
        EXPECT_EQ (*tq::get_state ("t1"), "get_state#1");
        EXPECT_EQ (*tq::track_meters ("t1"), "track_meters#1");
        EXPECT_EQ (*tq::editor_snapshot ("t1"), "editor_snapshot#1");
        ASSERT_TRUE (vh::send ("t1", "reply_text sched_stats {\"queued\":2}").ok());
        EXPECT_EQ (*tq::sched_stats ("t1"), "{\"queued\":2}");
        ASSERT_TRUE (vh::send ("t1", "reply_text get_state").ok());
        EXPECT_EQ (*tq::get_state ("t1"), "") << "an empty state";

        struct Case
        {
            const char* name;
            std::string reply;
            std::vector<std::string> states;
        };
        const Case cases[] = {
            { "no effects", "", {} },
            { "two states", "QQ==|Qg==", { "QQ==", "Qg==" } },
            { "empty pieces are kept", "a||b|", { "a", "", "b", "" } },
        };
        for (const auto& c : cases)
        {
            ASSERT_TRUE (vh::send ("t1", "reply_text get_effect_states " + c.reply).ok());
            const auto states = tq::get_effect_states ("t1");
            ASSERT_TRUE (states.ok()) << states.error();
            EXPECT_EQ (*states, c.states) << c.name;
        }
        // Stale replies waiting in the queue are dropped before the word goes out.
        ASSERT_TRUE (vh::send ("t1", std::string ("emit track_meters ") + (shared ? "t1 " : "") + "stale").ok());
        std::this_thread::sleep_for (100ms);
        EXPECT_EQ (*tq::track_meters ("t1"), "track_meters#2");
        vh::shutdown_all();
    }
}

TEST_F (TrackQueries, RefusalsOfEitherMode)
{
    load_t1 (false);
    EXPECT_EQ (tq::get_state ("t9").error(), "no VST3 plugin loaded for id=t9");
    EXPECT_EQ (tq::get_latency ("t9").error(), "no VST3 plugin loaded for id=t9");
    // A query that finds its engine's input closed evicts the engine, as a command does.
    ASSERT_TRUE (vh::load (fake_engine(), "t2", bundle, std::nullopt, 48000).ok());
    const pid_t closed = track_pid ("t2");
    ASSERT_TRUE (vh::send ("t2", "close_input").ok());
    ASSERT_TRUE (input_closed (closed));
    EXPECT_EQ (tq::get_state ("t2").error(), "write get_state: Broken pipe (os error 32) (dead daemon evicted \xE2\x80\x94 reload the track)");
    EXPECT_EQ (track_pid ("t2"), -1);
    EXPECT_EQ (tq::get_latency ("t2").error(), "no VST3 plugin loaded for id=t2");
    EXPECT_TRUE (reaped (closed));

    vh::set_engine_mode (true);
    EXPECT_EQ (tq::loaded_ids(), std::vector<std::string> {}) << "only the table of the mode in force";
    ASSERT_TRUE (vh::load (fake_engine(), "s1", bundle, std::nullopt, 48000).ok());
    EXPECT_EQ (tq::loaded_ids(), std::vector<std::string> { "s1" });
    EXPECT_EQ (tq::sched_stats ("a b").error(), "no VST3 plugin loaded for id=a b");
    EXPECT_EQ (tq::get_latency ("a b").error(), "no VST3 plugin loaded for id=a b");
    EXPECT_EQ (tq::get_effect_states ("t1").error(), "no VST3 plugin loaded for id=t1");
    vh::set_engine_mode (false);
    EXPECT_EQ (tq::loaded_ids(), std::vector<std::string> { "t1" });
}

// A reply line longer than the bound is not kept: the query it answers fails at once, the log
// says so once, and the engine's next reply is read as ever.
TEST_F (TrackQueries, AReplyTooLongToKeepFailsItsQueryAndTheNextIsAnswered)
{
    struct Case
    {
        const char* name;
        bool shared;
        std::string logged;
    };
    const Case cases[] = {
        { "per-track engine", false, "a line of more than 128 MiB from the engine of track t1 was discarded (it began \"state AAA" },
        { "shared engine", true, "a line of more than 128 MiB from the shared engine was discarded (it began \"state t1 AAA" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SessionLog sessionLog;
        load_t1 (c.shared);
        ASSERT_TRUE (vh::send ("t1", "reply_fill get_state " + std::to_string (tovel_session_lib::process::LineReader::MAX_LINE + 1)).ok());
        EXPECT_EQ (tq::get_state ("t1").error(), "the engine's reply was longer than 128 MiB and was discarded (id=t1)");
        EXPECT_EQ (count_of (sessionLog.text(), c.logged), 1u) << sessionLog.text();
        ASSERT_TRUE (vh::send ("t1", "reply_text get_state small").ok());
        EXPECT_EQ (tq::get_state ("t1").value(), "small");
        vh::shutdown_all();
    }
}

// A shared engine whose message thread answers no probe before a query gives up is taken out as
// stuck; one stopped by SIGSTOP (a debugger, a suspended job) answers no probe either, but is kept:
// it runs on once continued, its tracks still there.
TEST_F (TrackQueries, AStoppedSharedEngineIsNotTakenForAStuckOne)
{
    using namespace std::chrono_literals;
    struct Case
    {
        const char* name;
        bool stop; // else its "pong" never comes
        std::string error;
    };
    const Case cases[] = {
        { "stopped by SIGSTOP", true, "timeout waiting for plugin state (id=t1)" },
        { "running, its message thread silent", false,
          "timeout waiting for plugin state (id=t1): the shared engine stopped answering and was stopped; the next request starts a new one" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        log_to ("shared");
        env.set ("TOVEL_FAKE_SILENT_WORDS", c.stop ? "" : "ping");
        load_t1 (true);
        ASSERT_TRUE (vh::send ("t1", "mute get_state").ok());
        const pid_t pid = multi_pid();
        auto waiting = std::async (std::launch::async, [] { return tq::get_state ("t1"); });
        ASSERT_TRUE (tovel_test::eventually ([&] { return log ("shared", "in").find ("t1 get_state") != std::string::npos; }, 5s, 1ms));
        if (c.stop)
        {
            ASSERT_EQ (::kill (pid, SIGSTOP), 0);
        }
        EXPECT_EQ (waiting.get().error(), c.error);
        if (c.stop)
        {
            EXPECT_EQ (multi_pid(), pid) << "the stopped engine was taken out";
            ASSERT_EQ (::kill (pid, SIGCONT), 0);
            EXPECT_TRUE (tq::sched_stats ("t1").ok()) << "its track went with it";
        }
        else
            EXPECT_TRUE (wait_ended (pid)) << "the stuck engine was left running";
        vh::shutdown_all();
    }
}

// The bound is what the largest plug-in states need: a 100 MB state, written here as a figure of
// its own rather than from the bound, comes whole from either engine.
TEST_F (TrackQueries, APluginStateOfAHundredMegabytesComesWhole)
{
    constexpr std::size_t STATE_BYTES = 100'000'000;
    for (const bool shared : { false, true })
    {
        SCOPED_TRACE (shared ? "shared engine" : "per-track engine");
        load_t1 (shared);
        ASSERT_TRUE (vh::send ("t1", "reply_fill get_state " + std::to_string (STATE_BYTES)).ok());
        const auto state = tq::get_state ("t1");
        ASSERT_TRUE (state.ok()) << state.error();
        EXPECT_EQ (state.value().size(), STATE_BYTES);
        EXPECT_EQ (state.value().find_first_not_of ('A'), std::string::npos);
        vh::shutdown_all();
    }
}

TEST_F (TrackQueries, LatencyIsMinusOneUntilTheEngineReportsIt)
{
    env.set ("TOVEL_FAKE_READY", "{\"ready\":true,\"sched\":1,\"sample_rate\":48000,\"buffer_size\":256,\"plugin_name\":\"Fake\"}");
    load_t1 (false);
    EXPECT_EQ (*tq::get_latency ("t1"), -1);
    ASSERT_TRUE (vh::send ("t1", "emit latency 128").ok());
    tovel_test::eventually ([&] { return *tq::get_latency ("t1") == 128; }, 2s, 10ms);
    EXPECT_EQ (*tq::get_latency ("t1"), 128);

    vh::shutdown_all();
    env.unset ("TOVEL_FAKE_READY");
    load_t1 (true);
    EXPECT_EQ (*tq::get_latency ("t1"), 7) << "from the loaded reply";
}
} // namespace
} // namespace engine_test
