/*
 * Drives vh::load against a fake engine process and checks the result, the records kept and the
 * process left behind, in per-track mode and in shared mode. Environment variables script what the
 * fake engine prints, and log_to names the log from which a test later reads its arguments, its
 * input and its pid. A load starts or reuses an engine, a send makes the engine emit lines, and a
 * receiver or a stored value shows how they were routed. Mode, environment and log must be set
 * before the load that starts the engine. The last test checks the names of the threads behind
 * both modes.
 */
#include "test_support/bridge/engine_fixture.h"
#include "test_support/bridge/master_fixture.h"
#include "test_support/Eventually.h"

#include <algorithm>
#include <optional>

namespace engine_test
{
namespace
{
class TrackLoad : public EngineClientTest
{
};

// Must agree with what the fake engine prints when no ready line is scripted. The rate is a
// parameter because the engine reports back the one it was started with.
vh::LoadResult fake_synth (double rate)
{
    return { "Fake Synth", 320, 240, rate, true, true, true, true };
}

TEST_F (TrackLoad, PerTrackReadyLineIsCheckedAndRead)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        // A value here makes the loop demand success and compare the whole result.
        std::optional<vh::LoadResult> result; // nothing: the error below
        std::string error;
        uint32_t granted; // GRANTED_BUFFER afterwards, set to 999 before
    };
    // Numbers are read strictly and fall back to a default instead of failing the load. For
    // example, 2147483647 is kept while 2147483648, one past the 32-bit limit, gives 0, and a
    // buffer_size of +64 leaves GRANTED_BUFFER at 999.
    const std::vector<Case> cases = {
        { "the engine's own line", {}, fake_synth (48000), "", 256 },
        { "a line with only ready gives the defaults",
          { { "TOVEL_FAKE_READY", "{\"ready\":true}" } }, vh::LoadResult { "(unknown)", 0, 0, 0.0, false, false, false, false }, "", 999 },
        { "an escaped quote cuts the name before it",
          { { "TOVEL_FAKE_READY", "{\"ready\":true,\"plugin_name\":\"Say \\\"Hi\\\"\"}" } },
          vh::LoadResult { "Say \\", 0, 0, 0.0, false, false, false, false }, "", 999 },
        { "white space around the line is removed",
          { { "TOVEL_FAKE_READY", "  {\"ready\":true,\"plugin_name\":\"P\",\"sample_rate\":44100.5,\"buffer_size\":+64}\t " } },
          vh::LoadResult { "P", 0, 0, 44100.5, false, false, false, false }, "", 999 },
        { "sizes read with their sign, two minus signs read as none",
          { { "TOVEL_FAKE_READY", "{\"ready\":true,\"editor_width\":-7,\"editor_height\":--5,\"buffer_size\":128}" } },
          vh::LoadResult { "(unknown)", -7, 0, 0.0, false, false, false, false }, "", 128 },
        { "an overflowing size reads as none",
          { { "TOVEL_FAKE_READY", "{\"ready\":true,\"editor_width\":2147483648,\"editor_height\":2147483647}" } },
          vh::LoadResult { "(unknown)", 0, 2147483647, 0.0, false, false, false, false }, "", 999 },
        { "a first line that is no object", { { "TOVEL_FAKE_READY", "hello" } }, std::nullopt, "rackmond first line not ready: hello", 999 },
        { "an object that is not ready", { { "TOVEL_FAKE_READY", "{\"ready\":false}" } }, std::nullopt,
          "rackmond first line not ready: {\"ready\":false}", 999 },
        { "an empty first line", { { "TOVEL_FAKE_READY", "   " } }, std::nullopt, "rackmond produced no ready line", 999 },
        { "an engine that exits before printing", { { "TOVEL_FAKE_READY", "<none>" }, { "TOVEL_FAKE_EXIT", "1" } },
          std::nullopt, "rackmond produced no ready line: the engine ended with exit status 0", 999 },
        { "invalid UTF-8", { { "TOVEL_FAKE_READY_HEX", "7b22726561647922a07d" } }, std::nullopt,
          "read ready: stream did not contain valid UTF-8", 999 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Declared inside the loop so that the variables of one case do not carry over into the
        // next.
        tovel_test::ScopedEnv caseEnv;
        for (const auto& [name, value] : c.env)
            caseEnv.set (name, value);
        log_to (c.name);
        // No case grants 999, so finding it afterwards proves that the load did not write the
        // value.
        vh::GRANTED_BUFFER.store (999);

        const auto loaded = vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000);
        EXPECT_EQ (vh::GRANTED_BUFFER.load(), c.granted);
        // Taken from the engine's own log because a failed load leaves no track to ask for a pid.
        const pid_t pid = logged_pid (c.name);
        if (c.result)
        {
            ASSERT_TRUE (loaded.ok()) << loaded.error();
            EXPECT_EQ (*loaded, *c.result);
            // A loaded engine runs on, so it has to be stopped before the check for a reaped
            // process below. It also clears the stored result, which would otherwise answer the
            // next case, as that loads the same track and path.
            vh::shutdown_all();
        }
        else
        {
            EXPECT_EQ (loaded.error(), c.error);
            EXPECT_EQ (track_pid ("t1"), -1);
        }
        // A failed load gets no shutdown here: it must have reaped its engine by the time it
        // returned.
        EXPECT_TRUE (reaped (pid)) << "the engine is left unreaped";
    }
}

TEST_F (TrackLoad, LoadingTheSamePathAgainReturnsTheStoredResultWhileTheEngineLives)
{
    log_to ("same");
    const auto first = vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000);
    ASSERT_TRUE (first.ok());
    const pid_t pid = track_pid ("t1");

    // The rate differs on purpose. Track and path alone decide whether the stored result is
    // returned, so the answer still says 48000.
    const auto again = vh::load (fake_engine(), "t1", bundle, std::nullopt, 96000);
    ASSERT_TRUE (again.ok());
    EXPECT_EQ (*again, *first);
    EXPECT_EQ (track_pid ("t1"), pid);
    EXPECT_EQ (count_of (log ("same", "argv"), "serve"), 1u);

    // Once the engine has died the stored result would describe nothing: the load starts anew.
    ASSERT_TRUE (vh::send ("t1", "exit").ok());
    // Sending exit only asks. A load made before the process has ended could still find it alive
    // and return the stored result.
    ASSERT_TRUE (wait_ended (pid));
    const auto revived = vh::load (fake_engine(), "t1", bundle, std::nullopt, 96000);
    ASSERT_TRUE (revived.ok()) << revived.error();
    // The stored result held 48000, so 96000 can only come from a newly started engine.
    EXPECT_EQ (revived->sample_rate, 96000);
    EXPECT_NE (track_pid ("t1"), pid);
    // The ended engine's record goes first; its reader reaps it after, outside the lock.
    EXPECT_TRUE (tovel_test::eventually ([pid] { return reaped (pid); }, 5s, 5ms));
    EXPECT_EQ (count_of (log ("same", "argv"), "serve"), 2u);
}

TEST_F (TrackLoad, AnotherPathStopsTheOldEngineFirst)
{
    log_to ("old");
    ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
    const pid_t old = track_pid ("t1");
    // Switched between the two loads so that each engine writes to a log of its own.
    log_to ("new");
    const std::string other = "/plugins/Other Synth.vst3";
    ASSERT_TRUE (vh::load (fake_engine(), "t1", other, std::nullopt, 48000).ok());
    // Checked without polling: the load must not return before the old engine is gone.
    EXPECT_TRUE (reaped (old));
    // The old engine is asked to quit, and nothing else was ever written to it.
    EXPECT_EQ (log ("old", "in"), "quit\n");
    EXPECT_EQ (log ("new", "argv"), "serve " + other + " --sample-rate 48000\n");
    EXPECT_NE (track_pid ("t1"), old);
}

TEST_F (TrackLoad, PerTrackRepliesAreRouted)
{
    ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
    auto state = track_rx ("t1", vh::ReplyKind::State);
    // A barrier. The engine's output is read in order, so once the marker arrives, the lines
    // emitted before it have been handled. Without it, a check that something was ignored could
    // pass merely because the line had not been read yet.
    const auto sync = [&state] (const std::string& marker) {
        ASSERT_TRUE (vh::send ("t1", "emit state " + marker).ok());
        EXPECT_EQ (state.recv_timeout (5s), std::optional<std::string> (marker));
    };
    sync ("start");
    EXPECT_EQ (track_latency ("t1"), 0) << "the latency line after the ready line was lost";

    using K = vh::ReplyKind;
    struct Case
    {
        const char* name;
        std::string line;
        K kind;
        // Nothing means that no reply may arrive, which differs from an empty text: a bare "state"
        // delivers "", a bare "sched_stats" delivers nothing.
        std::optional<std::string> delivered;
        int64_t latency;
        uint32_t granted;
    };
    // The rows run in order on one engine, so latency and granted carry over. "latency 12" sets
    // 12, "latency x" leaves it, and "latency -3" replaces it, which is why the later rows still
    // expect -3. Moving a row means changing the expected values of those after it.
    const std::vector<Case> cases = {
        { "a bare state answers with an empty text", "state", K::State, "", 0, 256 },
        { "state with a payload", "state QUJD", K::State, "QUJD", 0, 256 },
        { "a bare effect_states answers with an empty text", "effect_states", K::EffectStates, "", 0, 256 },
        { "scheduler statistics", "sched_stats {\"q\":1}", K::SchedStats, "{\"q\":1}", 0, 256 },
        { "a bare sched_stats is ignored", "sched_stats", K::SchedStats, std::nullopt, 0, 256 },
        { "track meters", "track_meters {\"p\":1}", K::TrackMeters, "{\"p\":1}", 0, 256 },
        { "editor snapshots", "editor_shot iVBOR", K::Editor, "iVBOR", 0, 256 },
        { "latency is stored", "latency 12", K::State, std::nullopt, 12, 256 },
        { "an unreadable latency is ignored", "latency x", K::State, std::nullopt, 12, 256 },
        { "a negative latency is stored", "latency -3 ", K::State, std::nullopt, -3, 256 },
        { "the granted buffer follows buffer_size", "buffer_size 512", K::State, std::nullopt, -3, 512 },
        { "a buffer_size with a plus sign", "buffer_size +1024", K::State, std::nullopt, -3, 1024 },
        { "an unreadable buffer_size is ignored", "buffer_size -1", K::State, std::nullopt, -3, 1024 },
        { "stdout noise is ignored", "some plug-in chatter", K::State, std::nullopt, -3, 1024 },
    };
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // For the State rows this draws from the same queue as the receiver inside sync. The reply
        // must therefore be taken here first, or sync would receive it in place of its marker.
        auto rx = track_rx ("t1", c.kind);
        ASSERT_TRUE (vh::send ("t1", "emit " + c.line).ok());
        if (c.delivered)
        {
            EXPECT_EQ (rx.recv_timeout (5s), c.delivered);
        }
        sync (std::to_string (n++));
        // Only meaningful after the sync: by now the line has been routed, so an empty queue means
        // nothing more was delivered.
        EXPECT_FALSE (rx.try_recv().has_value());
        EXPECT_EQ (track_latency ("t1"), c.latency);
        EXPECT_EQ (vh::GRANTED_BUFFER.load(), c.granted);
    }

    // A line that is not UTF-8 is skipped; the reader keeps going.
    ASSERT_TRUE (vh::send ("t1", "emithex 737461746520ff").ok());
    sync ("after-invalid");
}

TEST_F (TrackLoad, SharedModeLoadsThroughTheLoadLine)
{
    log_to ("shared");
    env.set ("TOVEL_FAKE_READY", "{\"ready\":true,\"multi\":1,\"sched\":1,\"lead\":1,\"sample_rate\":48000,\"buffer_size\":256}");
    // This scripts the reply to the load line, which in shared mode describes the plug-in, while
    // the ready line above describes the engine.
    env.set ("TOVEL_FAKE_LOADED", "{\"plugin_name\":\"Fake \\\"X\\\"\",\"editor_width\":-1,\"editor_height\":240,\"latency\":-9}");
    vh::set_engine_mode (true);
    const auto loaded = vh::load (fake_engine(), "t1", bundle, std::nullopt, 44100);
    ASSERT_TRUE (loaded.ok()) << loaded.error();
    // Name and sizes come from the loaded reply, the name cut at its escaped quote. That reply has
    // no sample rate, so the 48000 of the ready line stands, not the 44100 asked for.
    EXPECT_EQ (*loaded, (vh::LoadResult { "Fake \\", -1, 240, 48000, true, false, true, false }));
    EXPECT_EQ (multi_latency ("t1"), -9);

    const auto again = vh::load (fake_engine(), "t1", bundle, std::nullopt, 44100);
    ASSERT_TRUE (again.ok());
    EXPECT_EQ (*again, *loaded);
    // Commands are single lines, so a line break in the path would end the load line early.
    EXPECT_EQ (vh::load (fake_engine(), "t2", "/x\n/y.vst3", std::nullopt, 44100).error(),
               "invalid control character in plugin path");
    // The identifier is one space-separated word in "t t1 load", so a space inside it would shift
    // the words after it.
    EXPECT_EQ (vh::load (fake_engine(), "a b", bundle, std::nullopt, 44100).error(), "invalid native instrument identifier");

    auto state = vh::multi_response_rx ("t1", vh::ReplyKind::State);
    ASSERT_TRUE (state.ok());
    vh::multi_global_write ("emit state t1 sync");
    EXPECT_EQ (state->recv_timeout (5s), std::optional<std::string> ("sync"));
    // Waiting for the marker ensures that the engine has read its input before the log is
    // compared. The exact text also proves that the repeated load and both refused ones wrote
    // nothing.
    EXPECT_EQ (log ("shared", "in"), "t t1 load " + bundle + "\nemit state t1 sync\n");
    EXPECT_EQ (count_of (log ("shared", "argv"), "serve"), 1u);
}

class SharedEngineReplacement : public SharedEngineTest
{
};

// A shared engine killed from outside: the next load or master start finds its process gone and
// starts a new engine (and a master start connects the new one), instead of answering from
// records with nothing behind them.
TEST_F (SharedEngineReplacement, AKilledEngineIsReplacedByTheNextLoadOrMasterStart)
{
    struct Case
    {
        const char* name;
        std::function<std::string()> next; // its error, empty when it succeeded
        std::string line;                  // what the new engine reads first
    };
    // Only the start of the new engine's input is compared, so the master start row needs just the
    // command word and its space.
    const std::vector<Case> cases = {
        { "a load of the same track and path", [this] { return vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).error(); },
          "t t1 load " + bundle + "\n" },
        { "a load of another track", [this] { return vh::load (fake_engine(), "t2", bundle, std::nullopt, 48000).error(); },
          "t t2 load " + bundle + "\n" },
        { "a master start", [] { return vh::master_start (fake_engine(), std::nullopt, 0, false).error(); }, "master_input " },
    };
    vh::set_engine_mode (true);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        log_to ("before");
        ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
        // Both a track and a master are on record before the kill, so each row has to get past
        // stale records of either kind.
        ASSERT_TRUE (vh::master_start (fake_engine(), std::nullopt, 0, false).ok());
        ASSERT_TRUE (wait_connected());
        const pid_t killed = multi_pid();
        ASSERT_EQ (::kill (killed, SIGKILL), 0);
        // kill returns before the process has ended, and the next request must find it gone.
        ASSERT_TRUE (wait_ended (killed));
        log_to ("after");
        EXPECT_EQ (c.next(), "");
        EXPECT_NE (multi_pid(), killed);
        // The reader that saw the output end reaps the engine; the load need not wait for it.
        EXPECT_TRUE (tovel_test::eventually ([killed] { return reaped (killed); }, 5s, 5ms));
        // The request may return before the engine has logged its input. The result of the wait is
        // not used, as the comparison below reports a failure with the text itself.
        tovel_test::eventually ([&] { return log ("after", "in").size() >= c.line.size(); }, 5s, 10ms);
        EXPECT_EQ (log ("after", "in").substr (0, c.line.size()), c.line);
        reset_master();
        vh::shutdown_all();
        // Otherwise the next case would find the old text already long enough, stop waiting at
        // once and compare the wrong engine's input.
        std::filesystem::remove (dir.path() / "after.in");
    }
}

TEST_F (TrackLoad, SharedModeErrorRepliesRemoveTheTrack)
{
    struct Case
    {
        const char* name;
        std::string payload;
        std::string error;
    };
    // The quoted word error counts wherever it stands in the reply, even as the value of "note".
    // Its text is returned only when a string follows it as a value; otherwise the message is
    // "load failed".
    const Case cases[] = {
        { "the engine's error text", "{\"error\":\"track limit reached\"}", "track limit reached" },
        { "an error that is no string", "{\"error\":null}", "load failed" },
        { "an error key anywhere", "{\"plugin_name\":\"x\",\"note\":\"error\"}", "load failed" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        tovel_test::ScopedEnv caseEnv;
        caseEnv.set ("TOVEL_FAKE_LOADED", c.payload);
        vh::set_engine_mode (true);
        EXPECT_EQ (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).error(), c.error);
        EXPECT_EQ (vh::multi_response_rx ("t1", vh::ReplyKind::State).error(), "no VST3 plugin loaded for id=t1");
        EXPECT_EQ (vh::send ("t1", "panic").error(), "no VST3 plugin loaded for id=t1");
        // The engine may serve other tracks, so refusing one load must not end it.
        EXPECT_NE (multi_pid(), -1) << "an error reply stopped the engine";
        vh::shutdown_all();
    }
}

TEST_F (TrackLoad, SharedModeTimeoutDropsTheTrackSoTheNextLoadReallyLoads)
{
    log_to ("late");
    // The first load line gets no reply and the second one does, so one engine shows both the
    // timeout and the recovery.
    env.set ("TOVEL_FAKE_LOADED_SKIP", "1");
    vh::set_engine_mode (true);
    EXPECT_EQ (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).error(), "timeout loading VST3 (id=t1)");
    EXPECT_EQ (vh::send ("t1", "panic").error(), "no VST3 plugin loaded for id=t1");

    const auto again = vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000);
    ASSERT_TRUE (again.ok()) << again.error();
    EXPECT_EQ (again->plugin_name, "Fake Synth") << "the repeated load was answered from an empty result";
    // Two load lines prove that the repeat reached the engine instead of being answered from a
    // record left by the timeout.
    EXPECT_EQ (count_of (log ("late", "in"), "t t1 load "), 2u);
}

TEST_F (TrackLoad, SharedModeStartFailureIsReturnedAsItIs)
{
    // Enough for a per-track engine, but shared mode also requires the line to announce multi.
    env.set ("TOVEL_FAKE_READY", "{\"ready\":true}");
    vh::set_engine_mode (true);
    EXPECT_EQ (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).error(),
               "rackmond multi first line not ready: {\"ready\":true}");
    EXPECT_EQ (vh::load ("/nonexistent/rackmond", "t1", bundle, std::nullopt, 48000).error(),
               "spawn /nonexistent/rackmond: No such file or directory");
    vh::set_engine_mode (false);
    EXPECT_EQ (vh::load ("/nonexistent/rackmond", "t1", bundle, std::nullopt, 48000).error(),
               "spawn /nonexistent/rackmond: No such file or directory");
    // Neither failed start may leave a running engine or an open device on record.
    EXPECT_FALSE (vh::engine_running());
    EXPECT_FALSE (vh::DAEMON_DEVICE_OPEN.load());
}
} // namespace
} // namespace engine_test

namespace engine_test
{
namespace
{
std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    // Linux lists one directory per thread of the process here, and its comm file holds the
    // thread's name followed by a line break.
    for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
    {
        std::string name = tovel_test::read_file (task.path() / "comm");
        // Calling back on an empty string is undefined, so emptiness is tested first.
        if (! name.empty() && name.back() == '\n')
            name.pop_back();
        names.push_back (name);
    }
    return names;
}

TEST_F (TrackLoad, ReaderAndWriterThreadsStartUnderNamesCutToFifteenCharacters)
{
    // Linux keeps at most 15 characters of a thread name. "rackmond-stdout" already fills them, so
    // nothing of this long identifier can show.
    ASSERT_TRUE (vh::load (fake_engine(), "a-very-long-track-id", bundle, std::nullopt, 48000).ok());
    // Changing the mode leaves the per-track engine running, so the threads of both kinds exist
    // together.
    vh::set_engine_mode (true);
    ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
    // Each thread names itself as it starts.
    const std::vector<std::string> wanted = { "rackmond-stdout", "rackmond-multi-", "rackmond-stdin", "rackmond-mstdin" };
    std::vector<std::string> names;
    // Exactly one of each is required, so a missing thread and a duplicate both fail.
    const auto counted = [&names, &wanted] {
        for (const auto& name : wanted)
            if (std::count (names.begin(), names.end(), name) != 1)
                return false;
        return true;
    };
    // The last snapshot stays in names, so after a timeout the checks below name the thread that
    // is missing or doubled.
    tovel_test::eventually ([&] {
        names = thread_names();
        return counted();
    }, 5s, 10ms);
    for (const auto& name : wanted)
        EXPECT_EQ (std::count (names.begin(), names.end(), name), 1) << name;
}
} // namespace
} // namespace engine_test
