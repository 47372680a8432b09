// The installed tovel-bridge with the real engine on a private JACK server, driven by pages in a
// private network: master input from a page is played and counted, an engine killed from outside
// is started again, an engine that stops reading hangs neither pages nor the quit, an engine that
// dies under a request is told as gone and logged, children end with the bridge, and a line too
// long to keep fails the request it answered.
#include "test_support/bridge/bridge_run.h"
#include "bridge/server/tests/broken_bundles.h"
#include "test_support/bridge/master_frames.h"
#include "test_support/bridge/studio_page.h"
#include "test_support/JackServer.h"
#include "test_support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>

namespace
{
using namespace bridge_run;
using shell_test::json;
using shell_test::Page;
using shell_test::logged_within;

const std::string TIMED_OUT = ": timed out: the engine is not reading its input";

/** The first process whose parent is `parent` and whose name is `name` (other than `except`), or -1. */
pid_t child_named (pid_t parent, const std::string& name, pid_t except = -1)
{
    for (const auto& entry : fs::directory_iterator ("/proc"))
    {
        const std::string folder = entry.path().filename().string();
        if (folder.find_first_not_of ("0123456789") != std::string::npos)
            continue;
        const std::string stat = read_file (entry.path() / "stat");
        const auto open = stat.find (" ("), close = stat.rfind (") ");
        if (open == std::string::npos || close == std::string::npos || stat.substr (open + 2, close - open - 2) != name)
            continue;
        std::istringstream rest (stat.substr (close + 2));
        char state = 0;
        pid_t ppid = -1;
        rest >> state >> ppid;
        if (ppid == parent && std::stol (folder) != except)
            return static_cast<pid_t> (std::stol (folder));
    }
    return -1;
}

bool gone (pid_t pid) { return ::kill (pid, 0) != 0 && errno == ESRCH; }

/** Waits until the process is gone from the table of processes: ended and reaped. */
bool reaped (pid_t pid)
{
    tovel_test::eventually ([&] { return gone (pid); }, 5s, 10ms);
    return gone (pid);
}

/** Waits until the process has ended (a zombie counts). */
bool ended (pid_t pid)
{
    for (int i = 0; i < 500; ++i)
    {
        const std::string stat = read_file ("/proc/" + std::to_string (pid) + "/stat");
        const auto close = stat.rfind (") ");
        if (stat.empty() || (close != std::string::npos && stat[close + 2] == 'Z'))
            return true;
        std::this_thread::sleep_for (10ms);
    }
    return false;
}

/** One master-input frame of a page: type 1, the request id, a TVM2 block of sine. */
std::string master_frame (std::uint32_t id, int64_t position, std::uint32_t frames, std::uint32_t session)
{
    return ws_test::binary_frame (1, id, engine_test::tvm2_frame (position, frames, session, 48000, 440, 0.5f));
}

std::string ack (std::uint32_t id) { return R"({"id":)" + std::to_string (id) + R"(,"ok":true})"; }

/** Sends master-input frames until one is acknowledged: the engine has connected its input. */
bool master_input_flows (Page& page)
{
    for (std::uint32_t id = 1000; id < 1300; ++id)
    {
        page.socket().send_binary (master_frame (id, 0, 480, 1));
        if (page.socket().read_text() == ack (id))
            return true;
        std::this_thread::sleep_for (10ms);
    }
    return false;
}

/** The frequency of what a captured channel holds: the median distance between rising zero
    crossings of the loud parts (a gap in the stream does not count as a long period). */
double heard_frequency (const std::vector<float>& samples, double rate)
{
    std::vector<std::size_t> periods;
    std::size_t previous = 0;
    float loudest = 0.0f;
    for (std::size_t i = 1; i < samples.size(); ++i)
    {
        loudest = std::max (loudest * 0.999f, std::abs (samples[i]));
        if (! (samples[i - 1] < 0.0f && samples[i] >= 0.0f))
            continue;
        if (loudest > 0.1f && previous > 0 && i - previous < static_cast<std::size_t> (rate / 50))
            periods.push_back (i - previous);
        previous = loudest > 0.1f ? i : 0;
    }
    if (periods.size() < 50)
        return 0.0;
    std::nth_element (periods.begin(), periods.begin() + static_cast<std::ptrdiff_t> (periods.size() / 2), periods.end());
    return rate / static_cast<double> (periods[periods.size() / 2]);
}

class InstalledBridgeWithEngine : public SharedNetworkTest
{
protected:
    void SetUp() override
    {
        SharedNetworkTest::SetUp();
        if (! IsSkipped() && ! fs::exists (fs::path (TOVEL_BIN_DIR) / "rackmond"))
            GTEST_SKIP() << "rackmond is built only in a full build";
    }

    /** A new JACK server and a new installed copy started on it, the test synth in the user's
        VST3 folder; nothing when either failed. */
    std::unique_ptr<tovel_test::ChildProcess> start()
    {
        // The last run's server ends before the next starts: JACK has room for few at a time.
        run.reset();
        jack.reset();
        jack = std::make_unique<tovel_test::JackServer> (48000, 256);
        if (! jack->running())
        {
            ADD_FAILURE() << "no JACK server";
            return nullptr;
        }
        run = std::make_unique<BridgeRun> (Copy::Installed);
        const auto vst3 = run->home_folder() / ".vst3";
        fs::create_directories (vst3);
        fs::copy (TOVEL_TEST_PLUGIN_DIR "/TovelTestSynth.vst3", vst3 / "TovelTestSynth.vst3", fs::copy_options::recursive);
        synth = fs::canonical (vst3 / "TovelTestSynth.vst3").string();
        env.set ("JACK_DEFAULT_SERVER", jack->name());
        return run->start_listening ({ "--startup" }, { .network = &network });
    }

    /** A Quit ends the bridge cleanly, the engine with it. */
    static void quit (tovel_test::ChildProcess& bridge, pid_t engine)
    {
        bridge.kill (SIGTERM);
        EXPECT_EQ (bridge.wait (10s), 0) << "the quit waited on the engine";
        EXPECT_TRUE (engine < 0 || gone (engine)) << "the engine was left behind";
    }

    tovel_test::ScopedEnv env;
    std::unique_ptr<tovel_test::JackServer> jack;
    std::unique_ptr<BridgeRun> run;
    std::string synth;
};

// A page starts the native master and sends a second of sine as master input: the engine plays it
// on the device and counts it; another tab's frame is refused as not its own.
TEST_F (InstalledBridgeWithEngine, NativeMasterInputOfAPageIsHeardAndCounted)
{
    auto bridge = start();
    ASSERT_TRUE (bridge);
    Page owner (network);
    ASSERT_TRUE (owner.ready());

    const auto started = owner.call ("vst3_master_start", { { "sampleRate", 48000 } });
    ASSERT_EQ (started["ok"], true) << started.dump();
    tovel_test::JackCapture capture (jack->name());
    ASSERT_TRUE (capture.ok());
    ASSERT_TRUE (capture.connectSources()) << "the engine never joined the JACK server";
    ASSERT_EQ (owner.call ("vst3_master_on", { { "on", true } })["ok"], true);
    ASSERT_TRUE (master_input_flows (owner)) << "the engine never connected its master input";
    capture.clear();

    constexpr std::uint32_t FRAMES = 480, BLOCKS = 100;
    for (std::uint32_t block = 0; block < BLOCKS; ++block)
    {
        owner.socket().send_binary (master_frame (block, block * FRAMES, FRAMES, 2));
        ASSERT_EQ (owner.socket().read_text(), ack (block));
        std::this_thread::sleep_for (10ms);
    }

    Page other (network);
    ASSERT_TRUE (other.ready());
    other.socket().send_binary (master_frame (77, 0, FRAMES, 3));
    EXPECT_EQ (other.socket().read_text(), R"({"error":"not-owner: track __native_master__ stream is owned by another tab","id":77,"ok":false})");

    json stats;
    for (int i = 0; i < 100; ++i)
    {
        const auto reply = owner.call ("vst3_master_stats");
        ASSERT_EQ (reply["ok"], true) << reply.dump();
        stats = json::parse (reply["data"].get<std::string>(), nullptr, false);
        if (stats.value ("received", 0u) >= FRAMES * (BLOCKS - 1) && capture.peak() > 0.1f)
            break;
        std::this_thread::sleep_for (50ms);
    }
    // The engine counts the frames after a session's first.
    EXPECT_GE (stats.value ("received", 0u), FRAMES * (BLOCKS - 1)) << stats.dump();
    EXPECT_GE (stats.value ("v2Frames", 0u), BLOCKS) << stats.dump();
    EXPECT_GT (capture.peak(), 0.1f) << "the master input was not heard";
    EXPECT_NEAR (heard_frequency (capture.left(), 48000), 440.0, 20.0);
    quit (*bridge, child_named (bridge->pid(), "rackmond"));
}

// The shared engine killed from outside: the next load starts a new one (a load of the same track
// and path included, which must not answer from what the dead engine held), and so does a master
// start, whose input then reaches the new engine.
TEST_F (InstalledBridgeWithEngine, AKilledSharedEngineIsStartedAgainByTheNextLoadOrMasterStart)
{
    auto bridge = start();
    ASSERT_TRUE (bridge);
    struct Case
    {
        const char* name;
        std::string cmd;
        json args;
    };
    const Case cases[] = {
        { "a load of another track", "vst3_load", { { "path", synth }, { "id", "t2" }, { "sampleRate", 48000 } } },
        { "a load of the same track and path", "vst3_load", { { "path", synth }, { "id", "t1" }, { "sampleRate", 48000 } } },
        { "a master start", "vst3_master_start", { { "sampleRate", 48000 } } },
    };
    Page page (network);
    ASSERT_TRUE (page.ready());
    ASSERT_EQ (page.call ("vst3_set_engine_mode", { { "multi", true } })["ok"], true);
    // Each case sends two native commands: a case a second keeps the page under their budget of
    // five a second however fast the engines come back.
    auto caseStart = std::chrono::steady_clock::now() - 2s;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::this_thread::sleep_until (caseStart + 1100ms);
        caseStart = std::chrono::steady_clock::now();
        const auto loaded = page.call ("vst3_load", { { "path", synth }, { "id", "t1" }, { "sampleRate", 48000 } });
        ASSERT_EQ (loaded["ok"], true) << loaded.dump();
        const pid_t killed = child_named (bridge->pid(), "rackmond");
        ASSERT_GT (killed, 0);
        ASSERT_EQ (::kill (killed, SIGKILL), 0);
        ASSERT_TRUE (ended (killed));

        const auto next = page.call (c.cmd, c.args);
        EXPECT_EQ (next["ok"], true) << next.dump();
        const pid_t started = child_named (bridge->pid(), "rackmond");
        EXPECT_GT (started, 0);
        EXPECT_NE (started, killed);
        if (c.cmd == "vst3_master_start")
        {
            EXPECT_TRUE (master_input_flows (page)) << "the new engine's master input never connected";
        }
        else
        {
            const auto meters = page.call ("vst3_track_meters", { { "id", c.args["id"] } });
            EXPECT_EQ (meters["ok"], true) << "the track is not in the new engine: " << meters.dump();
        }
    }
    quit (*bridge, child_named (bridge->pid(), "rackmond"));
}

// An engine that reads nothing more fills its input: pages get their answers within their
// time-outs, commands of another engine go through, and a quit still ends the bridge and the
// engines. A plug-in stalled in its render no longer keeps an unload, and so the engine's input,
// waiting: there every write goes through.
TEST_F (InstalledBridgeWithEngine, AnEngineThatStopsReadingHangsNeitherPagesNorQuit)
{
    const std::string noHandshake = "no handshake \u2014 this daemon predates master_hello";
    struct Case
    {
        const char* name;
        bool multi;
        bool stop;            // SIGSTOP t1's engine, else unload t1 while the plug-ins stall
        const char* stallMs;  // of the test plug-in's render, through the engine's environment
        const char* flooded;  // the track whose input is filled
        std::string refused;  // the error of its writes once the engine's input is full
        std::string t2Gain;   // the error of a gain of t2 then
        std::string hello;    // the error of vst3_master_hello then
    };
    const Case cases[] = {
        { "the shared engine stopped by SIGSTOP", true, true, "0", "t2", "write t2" + TIMED_OUT, "write t2" + TIMED_OUT,
          "the shared engine is not answering: its process is stopped" },
        { "one of two per-track engines stopped by SIGSTOP", false, true, "0", "t1", "write t1" + TIMED_OUT, "", noHandshake },
        { "an unload while a plug-in is stalled in its render", true, false, "10000", "t2", "", "", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        env.set ("TOVEL_TEST_STALL_MS", c.stallMs);
        auto bridge = start();
        ASSERT_TRUE (bridge);
        Page first (network), second (network);
        ASSERT_TRUE (first.ready() && second.ready());
        ASSERT_EQ (first.call ("vst3_set_engine_mode", { { "multi", c.multi } })["ok"], true);
        // Two tracks: t2 stays to be written to when t1 is unloaded. The engine that t1 started
        // is the one stopped.
        pid_t engine = -1;
        for (const char* id : { "t1", "t2" })
        {
            const auto loaded = first.call ("vst3_load", { { "path", synth }, { "id", id }, { "sampleRate", 48000 } });
            ASSERT_EQ (loaded["ok"], true) << loaded.dump();
            if (engine < 0)
                engine = child_named (bridge->pid(), "rackmond");
        }
        ASSERT_GT (engine, 0);
        if (c.stop)
            ASSERT_EQ (::kill (engine, SIGSTOP), 0);
        else
            ASSERT_EQ (first.call ("vst3_unload", { { "id", "t1" } })["ok"], true);

        // States of 60 kB: the pipe holds one or two, the next write gives up at its deadline.
        std::string refused;
        const std::string state (60000, 's');
        for (int i = 0; i < 6 && refused.empty(); ++i)
            refused = first.call ("vst3_set_state", { { "id", c.flooded }, { "state", state } }, 5s).value ("error", "");
        EXPECT_EQ (refused, c.refused);
        EXPECT_EQ (second.call ("vst3_set_gain", { { "id", "t2" }, { "gain", 0.5 } }, 5s).value ("error", ""), c.t2Gain);
        EXPECT_EQ (second.call ("vst3_set_bpm", { { "bpm", 100 } }, 5s)["ok"], true);
        // Engine-wide queries take turns (the settings watcher asks too): a stopped engine is told
        // at once, so the hello comes within the page's own 8 s.
        const auto hello = second.call ("vst3_master_hello", json::object(), 8s);
        EXPECT_EQ (hello.value ("error", ""), c.hello) << hello.dump();
        quit (*bridge, engine);
    }
}
// Pages send at most five expensive commands a second each; these keep under it.
class Paced
{
public:
    explicit Paced (Page& page) : page (page) {}
    json call (const std::string& command, const json& args, std::chrono::milliseconds timeout = 40s)
    {
        std::this_thread::sleep_until (last + 250ms);
        last = std::chrono::steady_clock::now();
        return page.call (command, args, timeout);
    }

private:
    Page& page;
    std::chrono::steady_clock::time_point last {};
};

// The shared engine dies under a request (a load of a bundle cut short or of one whose plug-in
// factory dereferences null, an effect of the latter): the request is answered that the engine
// vanished, well before its 30 s time-out; the log says how it ended and names the tracks that
// went with it; the tracks answer that they are not loaded, a hello that the engine vanished, and
// the next load starts a new engine.
TEST_F (InstalledBridgeWithEngine, ASharedEngineThatDiesUnderARequestIsToldGoneAndLogged)
{
    auto bridge = start();
    ASSERT_TRUE (bridge);
    const auto vst3 = run->home_folder() / ".vst3";
    const std::string crash = broken_bundles::build (vst3, "Crash", broken_bundles::CRASHING_FACTORY);
    const std::string cut = broken_bundles::truncated_copy (vst3, vst3 / "TovelTestSynth.vst3", "Cut");
    ASSERT_FALSE (crash.empty());
    Page page (network);
    ASSERT_TRUE (page.ready());
    Paced paced (page);
    ASSERT_EQ (page.call ("vst3_set_engine_mode", { { "multi", true } })["ok"], true);
    const auto load = [&] (const char* id) {
        const auto loaded = paced.call ("vst3_load", { { "path", synth }, { "id", id }, { "sampleRate", 48000 } });
        EXPECT_EQ (loaded["ok"], true) << id << ": " << loaded.dump();
    };
    load ("good");
    load ("good2");

    struct Case
    {
        const char* name;
        std::string cmd;
        json args;
        std::string ended; // as the log line tells it
    };
    const Case cases[] = {
        { "a load of a bundle cut short", "vst3_load", { { "path", cut }, { "id", "cut" }, { "sampleRate", 48000 } },
          ") ended by signal " },
        { "a load whose factory crashes", "vst3_load", { { "path", crash }, { "id", "bad" }, { "sampleRate", 48000 } },
          ") ended by signal 11 (SIGSEGV); its tracks are gone: bad, good" },
        { "an effect whose factory crashes", "vst3_set_effect", { { "path", crash }, { "id", "good" } },
          ") ended by signal 11 (SIGSEGV); its tracks are gone: good" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const pid_t engine = child_named (bridge->pid(), "rackmond");
        ASSERT_GT (engine, 0);
        const auto died = paced.call (c.cmd, c.args, 20s);
        EXPECT_EQ (died.value ("error", ""), "multi daemon vanished") << died.dump();
        EXPECT_TRUE (logged_within (*run, "the shared engine (pid " + std::to_string (engine) + c.ended)) << run->log();
        EXPECT_TRUE (reaped (engine)) << "the dead engine was left a zombie";
        EXPECT_EQ (page.call ("vst3_track_meters", { { "id", "good" } }).value ("error", ""), "no VST3 plugin loaded for id=good");
        EXPECT_EQ (page.call ("vst3_master_hello", json::object(), 8s).value ("error", ""), "multi daemon vanished");
        load ("good");
        const pid_t next = child_named (bridge->pid(), "rackmond");
        EXPECT_GT (next, 0);
        EXPECT_NE (next, engine);
        EXPECT_EQ (page.call ("vst3_track_meters", { { "id", "good" } })["ok"], true);
    }
    const std::string log = run->log();
    EXPECT_NE (log.find ("its tracks are gone: cut, good, good2"), std::string::npos) << log;
    quit (*bridge, child_named (bridge->pid(), "rackmond"));
}

// A per-track engine that dies, killed from outside or by a crashing effect: it is reaped without
// any request, a request under way is answered that it ended, and the track's requests then
// answer that it is not loaded, its latency included; the log says how it ended. Another track's
// engine goes on.
TEST_F (InstalledBridgeWithEngine, ADeadPerTrackEngineIsReapedAndItsTrackAnswersAnError)
{
    auto bridge = start();
    ASSERT_TRUE (bridge);
    const std::string crash = broken_bundles::build (run->home_folder() / ".vst3", "Crash", broken_bundles::CRASHING_FACTORY);
    ASSERT_FALSE (crash.empty());
    Page page (network);
    ASSERT_TRUE (page.ready());
    Paced paced (page);
    ASSERT_EQ (paced.call ("vst3_load", { { "path", synth }, { "id", "other" }, { "sampleRate", 48000 } })["ok"], true);
    const pid_t other = child_named (bridge->pid(), "rackmond");
    struct Case
    {
        const char* name;
        bool byEffect; // else SIGKILL from outside
        std::string how;
    };
    const Case cases[] = {
        { "killed from outside", false, "by signal 9 (SIGKILL)" },
        { "a crashing effect", true, "by signal 11 (SIGSEGV)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_EQ (paced.call ("vst3_load", { { "path", synth }, { "id", "good" }, { "sampleRate", 48000 } })["ok"], true);
        const pid_t engine = child_named (bridge->pid(), "rackmond", other);
        ASSERT_GT (engine, 0);
        if (c.byEffect)
        {
            const auto died = paced.call ("vst3_set_effect", { { "path", crash }, { "id", "good" } }, 20s);
            EXPECT_EQ (died.value ("error", ""), "the engine of track good has ended (dead daemon evicted \u2014 reload the track)") << died.dump();
        }
        else
            ASSERT_EQ (::kill (engine, SIGKILL), 0);
        EXPECT_TRUE (reaped (engine)) << "the dead engine was left a zombie";
        EXPECT_TRUE (logged_within (*run, "the engine of track good (pid " + std::to_string (engine) + ") ended " + c.how + "; the track is gone"))
            << run->log();
        for (const char* query : { "vst3_get_latency", "vst3_track_meters", "vst3_get_state" })
            EXPECT_EQ (page.call (query, { { "id", "good" } }).value ("error", ""), "no VST3 plugin loaded for id=good") << query;
        EXPECT_EQ (page.call ("vst3_track_meters", { { "id", "other" } })["ok"], true);
    }
    quit (*bridge, other);
}

// A plug-in whose factory never returns hangs its inspection, which may wait; killed outright,
// the bridge takes the hung inspector with it.
TEST_F (InstalledBridgeWithEngine, AnInspectorHungByAPlugInEndsWithTheKilledBridge)
{
    auto bridge = start();
    ASSERT_TRUE (bridge);
    const std::string hang = broken_bundles::build (run->home_folder() / ".vst3", "Hang", broken_bundles::FACTORY_THAT_NEVER_RETURNS);
    ASSERT_FALSE (hang.empty());
    Page page (network);
    ASSERT_TRUE (page.ready());
    page.socket().send_text (json { { "id", 7 }, { "cmd", "vst3_inspect" }, { "args", { { "path", hang } } } }.dump());
    pid_t inspector = -1;
    tovel_test::eventually ([&] {
        inspector = child_named (bridge->pid(), "rackmond");
        return inspector >= 0;
    }, 5s, 10ms);
    ASSERT_GT (inspector, 0) << "no inspector started";
    EXPECT_FALSE (page.socket().read_text (500ms)) << "the hung inspection answered";
    bridge->kill (SIGKILL);
    EXPECT_TRUE (bridge->wait (10s));
    EXPECT_TRUE (ended (inspector)) << "the inspector outlived the bridge";
}

// A line longer than the bridge keeps: a plug-in prints 129 MiB where a per-track engine's first
// line goes. The load fails with what became of the line (not with 129 MiB of it), the log says
// so once, and the next load goes on as ever. (A shared engine prints more lines of its own
// meanwhile, which would split such a line; its reader is shown the same with a stand-in engine.)
TEST_F (InstalledBridgeWithEngine, AnEngineLineTooLongToKeepFailsTheRequestItAnswered)
{
    auto bridge = start();
    ASSERT_TRUE (bridge);
    const std::string loud = broken_bundles::build (run->home_folder() / ".vst3", "Loud", broken_bundles::factory_printing_a_long_reply ("bad"));
    ASSERT_FALSE (loud.empty());
    Page page (network);
    ASSERT_TRUE (page.ready());
    Paced paced (page);
    const auto failed = paced.call ("vst3_load", { { "path", loud }, { "id", "bad" }, { "sampleRate", 48000 } });
    EXPECT_EQ (failed.value ("error", ""), "rackmond first line not ready: loaded bad " + std::string (53, 'x')
                                               + "\u2026 (a line of more than 128 MiB, discarded)")
        << failed.dump().substr (0, 300);
    EXPECT_TRUE (logged_within (*run, "a line of more than 128 MiB from the engine of track bad was discarded (it began \"loaded bad xxxx")) << run->log();
    EXPECT_EQ (paced.call ("vst3_load", { { "path", synth }, { "id", "good" }, { "sampleRate", 48000 } })["ok"], true);
    EXPECT_EQ (page.call ("vst3_track_meters", { { "id", "good" } })["ok"], true);
    const std::string log = run->log();
    EXPECT_EQ (log.find ("a line of more than 128 MiB"), log.rfind ("a line of more than 128 MiB")) << "logged more than once";
    quit (*bridge, child_named (bridge->pid(), "rackmond"));
}

// An instrument or a MIDI-only plug-in that a page puts into an effect slot takes no slot, in
// either engine mode: the engine's error line says why, and the track sounds on as before.
TEST_F (InstalledBridgeWithEngine, AnInstrumentOrAMidiPlugInInAnEffectSlotLeavesTheTrackSounding)
{
    auto bridge = start();
    ASSERT_TRUE (bridge);
    const auto vst3 = run->home_folder() / ".vst3";
    std::vector<std::string> refused;
    for (const std::string name : { "TovelTestIdleInputSynth", "TovelTestMidiOnly" })
    {
        fs::copy (TOVEL_TEST_PLUGIN_DIR "/" + name + ".vst3", vst3 / (name + ".vst3"), fs::copy_options::recursive);
        refused.push_back (fs::canonical (vst3 / (name + ".vst3")).string());
    }
    Page page (network);
    ASSERT_TRUE (page.ready());
    Paced paced (page);
    tovel_test::JackCapture capture (jack->name());
    ASSERT_TRUE (capture.ok());
    for (const bool shared : { false, true })
    {
        SCOPED_TRACE (shared ? "shared engine" : "per-track engine");
        ASSERT_EQ (page.call ("vst3_set_engine_mode", { { "multi", shared } })["ok"], true);
        ASSERT_EQ (paced.call ("vst3_load", { { "path", synth }, { "id", "t1" }, { "sampleRate", 48000 } })["ok"], true);
        ASSERT_TRUE (capture.connectSources()) << "the engine never joined the JACK server";
        for (const auto& path : refused)
        {
            paced.call ("vst3_set_effect", { { "path", path }, { "id", "t1" } });
            const auto name = fs::path (path).stem().string();
            const std::string said = "set_effects: " + name + " has no audio input: not inserted as an effect";
            EXPECT_TRUE (tovel_test::eventually ([&] { return bridge->stderrText().find (said) != std::string::npos; }, 20s, 20ms))
                << bridge->stderrText();
            capture.clear();
            ASSERT_EQ (page.call ("vst3_note_on", { { "id", "t1" }, { "note", 69 }, { "velocity", 127 } })["ok"], true);
            EXPECT_TRUE (tovel_test::eventually ([&] { return capture.peak() > 0.05f; }, 5s, 20ms)) << name << ": the track went silent";
            ASSERT_EQ (page.call ("vst3_note_off", { { "id", "t1" }, { "note", 69 } })["ok"], true);
        }
        ASSERT_EQ (paced.call ("vst3_unload", { { "id", "t1" } })["ok"], true);
    }
    quit (*bridge, child_named (bridge->pid(), "rackmond"));
}
} // namespace
