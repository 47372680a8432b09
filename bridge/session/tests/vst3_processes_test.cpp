/*
 * Runs a fake engine program through the host's own calls and checks how it is started, what it is
 * sent and how it ends. A test names a log with log_to, shapes the fake engine through environment
 * variables, starts a per-track engine with load or the shared one with ensure_multi, then
 * compares the logged "argv" and "in" text. The engine mode, the requested buffer, the device flag
 * and the shared engine's record are global to the process, so the looping tests undo them before
 * the next pass.
 */
#include "test_support/bridge/engine_fixture.h"

#include <cmath>
#include <limits>
#include <set>

namespace engine_test
{
namespace
{
class EngineProcesses : public EngineClientTest
{
};

// Sends each rate through both kinds of start, which must treat it alike: outside 8000 to 384000,
// or not a number, it becomes 44100; inside, it loses its fraction.
TEST_F (EngineProcesses, SampleRateAndBufferReachTheCommandLine)
{
    struct Case
    {
        // Serves as trace text and as log name, so it must differ between cases: a log is appended
        // to, as the second check in the loop shows.
        const char* name;
        double rate;
        uint32_t buffer;
        const char* rateArg;
    };
    // NaN makes every ordered comparison false, so a check asking only "too low or too high" would
    // let it pass.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The range is judged before the fraction is cut: 384000.5 is outside and gives 44100, where
    // cutting first would give 384000 and keep it.
    const Case cases[] = {
        { "no rate gives 44100", 0.0, 0, "44100" },
        { "just below the range gives 44100", 7999.9, 0, "44100" },
        { "not a number gives 44100", nan, 0, "44100" },
        { "above the range gives 44100", 400000.0, 0, "44100" },
        { "a fraction above the top gives 44100", 384000.5, 0, "44100" },
        { "the bottom of the range is kept", 8000.0, 0, "8000" },
        { "a fraction is cut toward zero", 48000.7, 0, "48000" },
        { "the top of the range is kept", 384000.0, 0, "384000" },
        { "a requested buffer follows the rate", 44100.7, 256, "44100" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        log_to (c.name);
        // Stored on each pass, zero included, because the global keeps its value from one case to
        // the next.
        vh::REQUESTED_BUFFER.store (c.buffer);
        // With buffer 256 and rate 44100.7 this is "--sample-rate 44100 --buffer 256"; a zero
        // buffer leaves the option out altogether.
        const std::string tail = std::string ("--sample-rate ") + c.rateArg + (c.buffer ? " --buffer " + std::to_string (c.buffer) : "");

        ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, c.rate).ok());
        // The per-track engine has to be stopped here, since switching the mode does not end it.
        vh::shutdown_all();
        EXPECT_EQ (log (c.name, "argv"), "serve " + bundle + " " + tail + "\n");

        vh::set_engine_mode (true);
        ASSERT_TRUE (vh::ensure_multi (fake_engine(), std::nullopt, c.rate).ok());
        vh::shutdown_all();
        vh::set_engine_mode (false);
        // Matching the whole log, not just its last line, also shows that neither call started a
        // further engine.
        EXPECT_EQ (log (c.name, "argv"), "serve " + bundle + " " + tail + "\nserve --multi " + tail + "\n");
    }
}

// The handle is written as a signed decimal, so a negative one keeps its sign on the command line.
TEST_F (EngineProcesses, ParentWindowHandleIsPassedBeforeTheRate)
{
    log_to ("hwnd");
    ASSERT_TRUE (vh::ensure_multi (fake_engine(), intptr_t (-42), 48000).ok());
    EXPECT_EQ (log ("hwnd", "argv"), "serve --multi --parent-hwnd -42 --sample-rate 48000\n");
}

// Every case asks for 44100, so another rate in the record can only have come from the ready line,
// and 44100 after an unreadable rate means the asked one was kept.
TEST_F (EngineProcesses, SharedReadyLineIsCheckedAndRead)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        std::string error;     // empty: the start succeeds
        double sampleRate = 0; // of the record, on success
        bool lead = false, mbcast = false, recat = false;
    };
    // Rate and flags are read independently: "4.8.0" is no number and keeps 44100, yet recat in
    // the same line still counts. Refusals quote the trimmed line, so the spaces sent around the
    // per-track line are absent from its expected error.
    const std::vector<Case> cases = {
        { "the engine's own line", {}, "", 44100, true, true, true },
        { "a rate with a fraction point is read whatever was asked",
          { { "TOVEL_FAKE_READY", "{\"ready\":true,\"multi\":1,\"sample_rate\":48000.0}" } }, "", 48000 },
        { "a space after the colon keeps the asked rate",
          { { "TOVEL_FAKE_READY", "{\"ready\":true,\"multi\":1,\"sample_rate\": 48000}" } }, "", 44100 },
        { "two points keep the asked rate",
          { { "TOVEL_FAKE_READY", "{\"ready\":true,\"multi\":1,\"sample_rate\":4.8.0,\"recat\":1}" } }, "", 44100, false, false, true },
        { "white space around the line is removed",
          { { "TOVEL_FAKE_READY", "  \t{\"ready\":true,\"multi\":1,\"sample_rate\":96000}  " } }, "", 96000 },
        { "a per-track ready line is refused",
          { { "TOVEL_FAKE_READY", " {\"ready\":true,\"sched\":1} " } }, "rackmond multi first line not ready: {\"ready\":true,\"sched\":1}" },
        { "an empty first line is refused", { { "TOVEL_FAKE_READY", "" } }, "rackmond multi first line not ready: " },
        { "output closed at once is refused",
          { { "TOVEL_FAKE_READY", "<none>" }, { "TOVEL_FAKE_EXIT", "1" } }, "rackmond multi first line not ready: " },
        { "a line not starting with a brace is refused",
          { { "TOVEL_FAKE_READY", "x{\"ready\":true,\"multi\":1}" } }, "rackmond multi first line not ready: x{\"ready\":true,\"multi\":1}" },
        { "invalid UTF-8 is a read error",
          { { "TOVEL_FAKE_READY_HEX", "7b22726561647922ff7d" } }, "read ready: stream did not contain valid UTF-8" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        tovel_test::ScopedEnv caseEnv;
        for (const auto& [name, value] : c.env)
            caseEnv.set (name, value);
        log_to (c.name);

        const auto started = vh::ensure_multi (fake_engine(), std::nullopt, 44100);
        // Taken from the log because a refused start leaves no record to ask: multi_pid gives -1
        // then.
        const pid_t pid = logged_pid (c.name);
        if (! c.error.empty())
        {
            EXPECT_EQ (started.error(), c.error);
            EXPECT_EQ (multi_pid(), -1);
            EXPECT_FALSE (vh::DAEMON_DEVICE_OPEN.load()) << "a failed start leaves the device flag set";
            EXPECT_TRUE (reaped (pid)) << "a failed start leaves the engine unreaped";
            continue;
        }
        ASSERT_TRUE (started.ok()) << started.error();
        EXPECT_TRUE (vh::DAEMON_DEVICE_OPEN.load());
        {
            // The record can be dropped without a call from this thread once the engine's output
            // ends, so it is read under its lock. The braces release the lock before shutdown_all.
            std::lock_guard<std::mutex> hold (vh::MULTI_PROC.lock);
            const auto& engine = *vh::MULTI_PROC.engine;
            EXPECT_EQ (engine.sample_rate, c.sampleRate);
            EXPECT_EQ (engine.lead, c.lead);
            EXPECT_EQ (engine.mbcast, c.mbcast);
            EXPECT_EQ (engine.recat, c.recat);
        }
        vh::shutdown_all();
        EXPECT_FALSE (vh::DAEMON_DEVICE_OPEN.load());
        EXPECT_TRUE (reaped (pid));
    }
}

// The second call asks for 96000 but succeeds with the engine already running at 48000; a single
// line in the log proves no other start.
TEST_F (EngineProcesses, SecondEnsureMultiStartsNothing)
{
    log_to ("twice");
    ASSERT_TRUE (vh::ensure_multi (fake_engine(), std::nullopt, 48000).ok());
    ASSERT_TRUE (vh::ensure_multi (fake_engine(), std::nullopt, 96000).ok());
    EXPECT_EQ (log ("twice", "argv"), "serve --multi --sample-rate 48000\n");
}

TEST_F (EngineProcesses, StoppingAnEngineThatIgnoresQuitKillsItAfterTwoSeconds)
{
    log_to ("stubborn");
    // Set before the load, as a process receives its environment when it starts.
    env.set ("TOVEL_FAKE_IGNORE_QUIT", "1");
    ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
    const pid_t pid = track_pid ("t1");

    const auto before = std::chrono::steady_clock::now();
    vh::shutdown_all();
    const auto took = std::chrono::steady_clock::now() - before;

    // The lower bound allows 100 ms of timer slack under the two seconds of grace; the upper one
    // only guards against a hang on a busy machine.
    EXPECT_GE (took, 1900ms);
    EXPECT_LT (took, 10s);
    EXPECT_TRUE (reaped (pid)) << "the killed engine is left a zombie";
    EXPECT_NE (log ("stubborn", "in").find ("quit\n"), std::string::npos);
    EXPECT_FALSE (vh::engine_running());
}

TEST_F (EngineProcesses, AnEngineThatHonoursQuitEndsWithIt)
{
    log_to ("polite");
    ASSERT_TRUE (vh::ensure_multi (fake_engine(), std::nullopt, 48000).ok());
    // Read before the shutdown, which removes the record the pid comes from.
    const pid_t pid = multi_pid();
    const auto before = std::chrono::steady_clock::now();
    vh::shutdown_all();
    // 1500 ms lies below the two-second kill delay, so the engine must have ended by itself.
    EXPECT_LT (std::chrono::steady_clock::now() - before, 1500ms) << "quit was not written or not waited for";
    EXPECT_EQ (log ("polite", "in"), "quit\n");
    EXPECT_TRUE (reaped (pid));
}

// An inherited copy of a pipe's write end would keep the pipe open after its owner closed it, and
// the reader would not see the end. Engine "a" starts first so that its pipes exist when "b" is
// created.
TEST_F (EngineProcesses, AnEngineHoldsNoneOfAnotherEnginesPipes)
{
    ASSERT_TRUE (vh::load (fake_engine(), "a", bundle, std::nullopt, 48000).ok());
    ASSERT_TRUE (vh::load (fake_engine(), "b", bundle, std::nullopt, 48000).ok());
    // A pipe's link text carries its inode number, so equal text in two processes means the same
    // pipe.
    const auto links = [] (pid_t pid) {
        std::set<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator ("/proc/" + std::to_string (pid) + "/fd"))
            out.insert (std::filesystem::read_symlink (entry.path()).string());
        return out;
    };
    const auto aLinks = links (track_pid ("a"));
    const auto bLinks = links (track_pid ("b"));
    const std::string aIn = std::filesystem::read_symlink ("/proc/" + std::to_string (track_pid ("a")) + "/fd/0").string();
    const std::string aOut = std::filesystem::read_symlink ("/proc/" + std::to_string (track_pid ("a")) + "/fd/1").string();
    // Without this the two checks below could pass on something that is no pipe at all.
    ASSERT_EQ (aIn.rfind ("pipe:", 0), 0u);
    EXPECT_FALSE (bLinks.contains (aIn));
    EXPECT_FALSE (bLinks.contains (aOut));
    EXPECT_EQ (bLinks.size(), 3u) << "the engine got more than its three standard streams";
}

TEST_F (EngineProcesses, AFullStderrDoesNotStallTheEngine)
{
    // 256 KiB on stderr before the ready line: a pipe nobody reads would block the engine there.
    env.set ("TOVEL_FAKE_STDERR_BYTES", "262144");
    const std::filesystem::path sink = dir.path() / "stderr";
    const int saved = ::dup (2);
    const int file = ::open (sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2 (file, 2);
    // Both results are kept and judged later: an ASSERT returning here would leave descriptor 2
    // pointing at the file.
    const auto track = vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000);
    vh::set_engine_mode (true);
    const auto shared = vh::ensure_multi (fake_engine(), std::nullopt, 48000);
    ::dup2 (saved, 2);
    ::close (saved);
    ::close (file);
    EXPECT_TRUE (track.ok()) << track.error();
    EXPECT_TRUE (shared.ok()) << shared.error();
    // Drained, not passed on whole: the bridge's own stderr gets at most a cut line of each.
    EXPECT_LT (std::filesystem::file_size (sink), 262144u);
}

TEST_F (EngineProcesses, ModeSwitchLeavesPerTrackEnginesRunningUntilShutdown)
{
    log_to ("left");
    ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
    const pid_t pid = track_pid ("t1");
    vh::set_engine_mode (true);

    // In shared mode the id is looked up among the shared engine's tracks, so t1 is unknown
    // although its own engine still runs.
    EXPECT_EQ (vh::send ("t1", "panic").error(), "no VST3 plugin loaded for id=t1");
    vh::broadcast ("bpm 120");
    EXPECT_TRUE (vh::engine_running());
    // Signal 0 delivers nothing; it only tells whether the process exists.
    EXPECT_EQ (::kill (pid, 0), 0);

    vh::shutdown_all();
    EXPECT_TRUE (reaped (pid));
    EXPECT_EQ (log ("left", "in"), "quit\n") << "a broadcast reached an engine of the other mode";
    EXPECT_FALSE (vh::engine_running());
}

// A shared engine whose process has died goes as soon as its output ends: the record is dropped
// and the process reaped with no write to notice it, and the next start begins a new engine.
TEST_F (EngineProcesses, ADeadSharedEngineGoesAtOnceAndTheNextStartBeginsAnother)
{
    ASSERT_TRUE (vh::ensure_multi (fake_engine(), std::nullopt, 48000).ok());
    const pid_t pid = multi_pid();
    vh::multi_global_write ("exit");
    // Polled, because the record is dropped in the background. The device flag is then checked
    // once, so it must already be down when engine_running turns false; reaping may come later and
    // is polled separately.
    EXPECT_TRUE (tovel_test::eventually ([] { return ! vh::engine_running(); }, 5s, 5ms));
    EXPECT_FALSE (vh::DAEMON_DEVICE_OPEN.load());
    EXPECT_TRUE (tovel_test::eventually ([pid] { return reaped (pid); }, 5s, 5ms));

    EXPECT_TRUE (vh::ensure_multi (fake_engine(), std::nullopt, 48000).ok());
    EXPECT_NE (multi_pid(), pid) << "the dead engine's record was kept";
    EXPECT_NE (multi_pid(), -1);
    EXPECT_TRUE (vh::DAEMON_DEVICE_OPEN.load());
    vh::shutdown_all();
}
} // namespace
} // namespace engine_test
