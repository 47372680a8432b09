// The installed tovel-bridge with the real engine on a private JACK server, driven by pages in a
// private network: master input from a page is played and counted, an engine killed from outside
// is started again, an engine that stops reading hangs neither pages nor the quit, an engine that
// dies under a request is told as gone and logged, children end with the bridge (recordings of a
// bridge killed outright finished first), a line too long to keep fails the request it answered,
// and plug-ins that hang, crash, do not load or print without end leave answers that say what
// happened, no stuck engine and a bounded stderr.
#include "test_support/bridge/bridge_run.h"
#include "bridge/server/tests/broken_bundles.h"
#include "test_support/bridge/master_frames.h"
#include "test_support/bridge/studio_page.h"
#include "test_support/JackServer.h"
#include "test_support/Eventually.h"
#include "test_support/SmallTmpfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/resource.h>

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
        VST3 folder, its temporary folder `tmpdir` when given; nothing when either failed. */
    std::unique_ptr<tovel_test::ChildProcess> start (const std::string& tmpdir = {})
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
        if (! tmpdir.empty())
            env.set ("TMPDIR", tmpdir);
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
    // The engine reads the master's words and its input stream on threads of their own: a frame can
    // come before the word that turns mixing on, and is then not counted. Counted from that word on.
    ASSERT_TRUE (tovel_test::eventually (
        [&] {
            const auto reply = owner.call ("vst3_master_stats");
            return reply["ok"] == true && reply["data"].is_string()
                && json::parse (reply["data"].get<std::string>(), nullptr, false).value ("mixMode", 0u) == 1u;
        },
        10s, 20ms))
        << "the engine never turned its master input's mixing on";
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

/** What a recording's 24-bit WAV says of itself and what it holds. */
struct WavFacts
{
    uint64_t headerBytes = 0; // the data chunk's size
    uint64_t fileBytes = 0;   // what follows the 80-byte header
    bool riffAgrees = false;
    uint32_t frameBytes = 0;
};

WavFacts wav_facts (const std::string& bytes)
{
    const auto le32 = [&] (size_t at) {
        std::uint32_t v = 0;
        if (at + 4 <= bytes.size())
            std::memcpy (&v, bytes.data() + at, 4);
        return v;
    };
    WavFacts f;
    f.headerBytes = le32 (76);
    f.fileBytes = bytes.size() >= 80 ? bytes.size() - 80 : 0;
    f.riffAgrees = bytes.size() >= 80 && le32 (4) == bytes.size() - 8;
    f.frameBytes = bytes.size() >= 80 ? (std::uint32_t) (std::uint8_t) bytes[68] | (std::uint32_t) (std::uint8_t) bytes[69] << 8 : 0;
    return f;
}

// The bridge killed outright, or quitting, while engines record: each engine finishes its files
// and ends within its deadline, even one whose plug-in then stalls its render (holding the device
// and the engine's teardown, so that a quitting bridge's "quit" is not obeyed in time), and every
// file's header counts exactly the frames it holds, with what was recorded kept.
TEST_F (InstalledBridgeWithEngine, RecordingsOfABridgeKilledOrQuittingEndWithHeadersThatMatchTheirFiles)
{
    struct Case
    {
        const char* name;
        bool multi;      // the shared engine, else a per-track one
        bool master;     // a master recording too
        bool track;      // the track's own recording
        int recordMs;    // before the kill, or before the stall
        bool stall;      // the plug-in then stalls its render, 10 s a block
        int signal = SIGKILL; // what ends the bridge (SIGTERM: its own quit)
    };
    const Case cases[] = {
        { "a per-track recording of 3 s", false, false, true, 3000, false },
        { "a per-track recording of 0.7 s", false, false, true, 700, false },
        { "a per-track recording whose plug-in then stalls", false, false, true, 400, true },
        { "a master and a track recording in the shared engine", true, true, true, 1500, false },
        { "a master recording in a shared engine whose plug-in then stalls", true, true, false, 400, true },
        { "a per-track recording whose plug-in stalls, the bridge quitting", false, false, true, 400, true, SIGTERM },
        { "a master recording whose shared engine's plug-in stalls, the bridge quitting", true, true, false, 400, true, SIGTERM },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The test plug-in stalls while this file exists.
        tovel_test::TempDir trigger;
        const auto stallFile = trigger.path() / "stall";
        env.set ("TOVEL_TEST_STALL_MS", "10000");
        env.set ("TOVEL_TEST_STALL_WHILE", stallFile.string());
        auto bridge = start();
        ASSERT_TRUE (bridge);
        // The bridge's temporary folder, which its run's HOME set: recordings must go there.
        const char* tmpdir = std::getenv ("TMPDIR");
        ASSERT_NE (tmpdir, nullptr);
        const auto folder = fs::canonical (tmpdir);
        Page page (network);
        ASSERT_TRUE (page.ready());
        Paced paced (page);
        std::vector<std::string> files;
        if (c.multi)
        {
            ASSERT_EQ (page.call ("vst3_set_engine_mode", { { "multi", true } })["ok"], true);
            ASSERT_EQ (paced.call ("vst3_master_start", { { "sampleRate", 48000 } })["ok"], true);
        }
        ASSERT_EQ (paced.call ("vst3_load", { { "path", synth }, { "id", "t1" }, { "sampleRate", 48000 } })["ok"], true);
        const pid_t engine = child_named (bridge->pid(), "rackmond");
        ASSERT_GT (engine, 0);
        if (c.master)
        {
            files.push_back ((folder / "master.wav").string());
            ASSERT_EQ (paced.call ("vst3_master_record", { { "path", files.back() } })["ok"], true);
        }
        if (c.track)
        {
            files.push_back ((folder / "track.wav").string());
            ASSERT_EQ (paced.call ("vst3_start_recording", { { "id", "t1" }, { "path", files.back() } })["ok"], true);
        }
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for (std::chrono::milliseconds (c.recordMs));
        if (c.stall)
        {
            std::ofstream (stallFile).put ('\n');
            // Stalled once the files, made, stop growing.
            const auto sizesNow = [&] {
                std::vector<std::uintmax_t> now;
                for (const auto& file : files)
                {
                    std::error_code missing;
                    now.push_back (fs::file_size (file, missing));
                    if (missing)
                        return std::vector<std::uintmax_t>();
                }
                return now;
            };
            ASSERT_TRUE (tovel_test::eventually (
                [&] {
                    const auto before = sizesNow();
                    std::this_thread::sleep_for (600ms);
                    return ! before.empty() && before == sizesNow();
                },
                20s, 0ms))
                << "the render never stalled";
        }
        const double recorded = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        bridge->kill (c.signal);
        EXPECT_TRUE (bridge->wait (15s));
        EXPECT_TRUE (ended (engine)) << "the engine outlived the bridge by more than its deadline";

        for (const auto& file : files)
        {
            SCOPED_TRACE (file);
            const auto wav = wav_facts (read_file (file));
            ASSERT_EQ (wav.frameBytes, 6u) << "a 24-bit stereo WAV";
            EXPECT_EQ (wav.headerBytes, wav.fileBytes) << "the header counts every byte the file holds";
            EXPECT_EQ (wav.fileBytes % wav.frameBytes, 0u) << "the file ends at its last whole frame";
            EXPECT_TRUE (wav.riffAgrees);
            const double seconds = (double) (wav.headerBytes / wav.frameBytes) / 48000.0;
            EXPECT_GT (seconds, (c.stall ? c.recordMs / 1000.0 : recorded) / 2) << "what was recorded is kept";
        }
    }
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

// A recording on a disk that fills: the engine's sentence reaches the bridge's log as it happens,
// before any stop; the stop that ends the recording answers it (writing failed, and the frames the
// file keeps), and the file ends at its last whole frame with a header that counts them. A start
// on a disk without room for the header answers why no file was made.
TEST_F (InstalledBridgeWithEngine, ARecordingOnAFullDiskIsAnsweredAndLoggedWithTheFramesItKept)
{
    tovel_test::TempDir dir;
    // 49 pages: 80 header bytes and 33,437 frames of 24-bit stereo leave 2 bytes, inside a frame.
    tovel_test::SmallTmpfs disk (dir.path() / "disk", 49 * 4096);
    if (! disk.ok())
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    auto bridge = start (disk.path().string());
    ASSERT_TRUE (bridge);
    Page page (network);
    ASSERT_TRUE (page.ready());
    Paced paced (page);
    const std::string path = (fs::canonical (disk.path()) / "take.wav").string();
    const auto le32 = [] (const std::string& bytes, size_t at) {
        return bytes.size() < at + 4 ? -1LL
                                     : (long long) ((uint32_t) (uint8_t) bytes[at] | (uint32_t) (uint8_t) bytes[at + 1] << 8
                                                    | (uint32_t) (uint8_t) bytes[at + 2] << 16 | (uint32_t) (uint8_t) bytes[at + 3] << 24);
    };
    struct Case
    {
        const char* name;
        bool multi;
        std::string start, stop;
        json startArgs, stopArgs;
        std::string whose;
    };
    const Case cases[] = {
        { "a track in its own engine", false, "vst3_start_recording", "vst3_stop_recording", { { "id", "t1" }, { "path", path } },
          { { "id", "t1" } }, "track t1" },
        { "a track of the shared engine", true, "vst3_start_recording", "vst3_stop_recording", { { "id", "t2" }, { "path", path } },
          { { "id", "t2" } }, "track t2" },
        { "the master", true, "vst3_master_record", "vst3_master_record_stop", { { "path", path } }, json::object(), "the master" },
    };
    const std::string failed = "recording " + path + ": writing failed: No space left on device (os error 28); the file keeps its first ";
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_EQ (paced.call ("vst3_set_engine_mode", { { "multi", c.multi } })["ok"], true);
        if (c.startArgs.contains ("id"))
        {
            const auto loaded = paced.call ("vst3_load", { { "path", synth }, { "id", c.startArgs["id"] }, { "sampleRate", 48000 } });
            ASSERT_EQ (loaded["ok"], true) << loaded.dump();
        }
        else
            ASSERT_EQ (paced.call ("vst3_master_start", { { "sampleRate", 48000 } })["ok"], true);
        const auto started = paced.call (c.start, c.startArgs);
        ASSERT_EQ (started["ok"], true) << started.dump();
        EXPECT_TRUE (logged_within (*run, "warning: " + c.whose + ": " + failed, 10s)) << "told as it happens\n" << run->log();

        const auto stopped = paced.call (c.stop, c.stopArgs);
        EXPECT_EQ (stopped["ok"], false) << stopped.dump();
        const std::string error = stopped.value ("error", "");
        ASSERT_EQ (error.rfind (failed, 0), 0u) << error;
        const long long frames = std::atoll (error.c_str() + failed.size());
        EXPECT_EQ (error, failed + std::to_string (frames) + " frames");
        EXPECT_GT (frames, 30000);
        const std::string wav = read_file (path);
        EXPECT_EQ ((long long) wav.size(), 80 + 6 * frames) << "the file ends at its last whole frame";
        EXPECT_EQ (le32 (wav, 76), 6 * frames) << "and its header counts them";
        ASSERT_TRUE (fs::remove (path));
    }

    {
        std::ofstream filler (disk.path() / "filler", std::ios::binary);
        const std::string chunk (4096, 'x');
        while (filler.write (chunk.data(), (std::streamsize) chunk.size()))
        {
        }
    }
    const auto refused = paced.call ("vst3_start_recording", { { "id", "t2" }, { "path", path } });
    EXPECT_EQ (refused.value ("error", ""),
               "recording " + path + ": writing the header failed: No space left on device (os error 28); no file was left")
        << refused.dump();
    EXPECT_FALSE (fs::exists (path));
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

namespace
{
/** A request sent without waiting for its answer, read later with read_answer. */
void send_request (Page& page, std::uint32_t id, const std::string& command, const json& args)
{
    page.socket().send_text (json { { "id", id }, { "cmd", command }, { "args", args } }.dump());
}

json read_answer (Page& page, std::chrono::milliseconds timeout)
{
    const auto text = page.socket().read_text (timeout);
    const auto parsed = text ? json::parse (*text, nullptr, false) : json();
    return parsed.is_object() ? parsed : json { { "ok", false }, { "error", "<no reply>" } };
}

std::size_t count_of (const std::string& text, const std::string& piece)
{
    std::size_t n = 0;
    for (auto at = text.find (piece); at != std::string::npos; at = text.find (piece, at + piece.size()))
        ++n;
    return n;
}

/** Installs a test plug-in from the build beside the synth; its canonical path. */
std::string install_test_plugin (const fs::path& vst3, const std::string& name)
{
    fs::copy (fs::path (TOVEL_TEST_PLUGIN_DIR) / (name + ".vst3"), vst3 / (name + ".vst3"), fs::copy_options::recursive);
    return fs::canonical (vst3 / (name + ".vst3")).string();
}
} // namespace

// A plug-in whose factory never returns holds the shared engine's message thread: a state query
// meanwhile times out on its own (the load is still within its time), the load answers within its
// 30 s that the engine stopped answering, a load waiting behind it is told the same, the engine is
// logged once with what it was given and the tracks it held, ended and reaped, and the next load
// starts a new engine. A release_all then ends an engine stuck inserting such an effect at once,
// without waiting for the effect's time-out.
TEST_F (InstalledBridgeWithEngine, ASharedEngineStuckInAPlugInIsEndedAndTheNextRequestStartsANewOne)
{
    auto bridge = start();
    ASSERT_TRUE (bridge);
    const std::string hang = broken_bundles::build (run->home_folder() / ".vst3", "Hang", broken_bundles::FACTORY_THAT_NEVER_RETURNS);
    ASSERT_FALSE (hang.empty());
    Page page (network), other (network), third (network);
    ASSERT_TRUE (page.ready() && other.ready() && third.ready());
    Paced paced (page);
    ASSERT_EQ (paced.call ("vst3_set_engine_mode", { { "multi", true } })["ok"], true);
    ASSERT_EQ (paced.call ("vst3_load", { { "path", synth }, { "id", "a" }, { "sampleRate", 48000 } })["ok"], true);
    const pid_t engine = child_named (bridge->pid(), "rackmond");
    ASSERT_GT (engine, 0);

    send_request (page, 50, "vst3_load", { { "path", hang }, { "id", "hang" }, { "sampleRate", 48000 } });
    std::this_thread::sleep_for (500ms);
    send_request (other, 60, "vst3_load", { { "path", synth }, { "id", "b" }, { "sampleRate", 48000 } });
    EXPECT_EQ (third.call ("vst3_get_state", { { "id", "a" } }).value ("error", ""), "timeout waiting for plugin state (id=a)");
    EXPECT_FALSE (gone (engine)) << "a query ended the engine while a load was within its time";
    const std::string doing = "loading " + hang + " into track hang, loading " + synth + " into track b";
    // Within the load's own 30 s, give or take the machine's pace.
    const auto stuck = read_answer (page, 31s);
    EXPECT_EQ (stuck.value ("error", ""), "timeout loading VST3 (id=hang): the shared engine stopped answering while it was " + doing
                                              + " and was stopped; the next request starts a new one");
    const auto behind = read_answer (other, 5s);
    EXPECT_EQ (behind.value ("error", ""), "multi daemon vanished: the shared engine stopped answering while it was " + doing + " and was stopped");
    // Deaf to "quit", it is told to end as if the bridge had died, and ends itself (143) once its
    // recordings are sealed.
    const std::string logged = "the shared engine (pid " + std::to_string (engine) + ") stopped answering while it was " + doing
                               + "; it was stopped and ended with exit status 143; its tracks are gone: a, b";
    EXPECT_TRUE (logged_within (*run, logged)) << run->log();
    EXPECT_TRUE (reaped (engine)) << "the stuck engine was left running or a zombie";
    EXPECT_EQ (page.call ("vst3_track_meters", { { "id", "a" } }).value ("error", ""), "no VST3 plugin loaded for id=a");

    ASSERT_EQ (paced.call ("vst3_load", { { "path", synth }, { "id", "a" }, { "sampleRate", 48000 } })["ok"], true);
    const pid_t next = child_named (bridge->pid(), "rackmond");
    EXPECT_GT (next, 0);
    EXPECT_NE (next, engine);
    EXPECT_EQ (page.call ("vst3_track_meters", { { "id", "a" } })["ok"], true);

    send_request (other, 70, "vst3_set_effect", { { "path", hang }, { "id", "a" } });
    std::this_thread::sleep_for (500ms);
    const auto released = paced.call ("vst3_release_all", json::object(), 15s);
    EXPECT_EQ (released["data"], json ({ { "released", 1 } })) << released.dump();
    EXPECT_EQ (read_answer (other, 5s).value ("error", ""), "no VST3 plugin loaded for id=a") << "the effect's request was left waiting";
    EXPECT_TRUE (logged_within (*run, "the shared engine (pid " + std::to_string (next) + ") stopped answering while it was inserting the effect "
                                          + hang + " on track a; it was stopped and ended with exit status 143; it held no tracks"))
        << run->log();
    EXPECT_TRUE (reaped (next)) << "release_all left the stuck engine running";
    const std::string log = run->log();
    // Counted by the engine's own line: a request that was waiting says why in its reply, and the
    // bridge's own queries (the device list) log that reply too.
    EXPECT_EQ (count_of (log, ") stopped answering"), 2u) << "a stuck engine is logged once: " << log;
    ASSERT_EQ (paced.call ("vst3_load", { { "path", synth }, { "id", "a" }, { "sampleRate", 48000 } })["ok"], true);
    quit (*bridge, child_named (bridge->pid(), "rackmond"));
}

// The same plug-in in a per-track engine: its load answers within 30 s that the engine printed no
// ready line, naming the track and the bundle, and the engine is ended; an unload of a track whose
// engine is still starting ends that engine at once and its load says so.
TEST_F (InstalledBridgeWithEngine, APerTrackEngineStuckInAPlugInEndsAtItsTimeOutOrItsUnload)
{
    auto bridge = start();
    ASSERT_TRUE (bridge);
    const std::string hang = broken_bundles::build (run->home_folder() / ".vst3", "Hang", broken_bundles::FACTORY_THAT_NEVER_RETURNS);
    ASSERT_FALSE (hang.empty());
    Page page (network), other (network);
    ASSERT_TRUE (page.ready() && other.ready());
    Paced paced (page);

    const auto stuck = paced.call ("vst3_load", { { "path", hang }, { "id", "hang" }, { "sampleRate", 48000 } }, 31s);
    EXPECT_EQ (stuck.value ("error", ""), "timeout loading VST3 (id=hang): rackmond printed no ready line within 30 s loading " + hang
                                              + "; the engine was stopped");
    EXPECT_EQ (child_named (bridge->pid(), "rackmond"), -1) << "the stuck engine was left behind";

    send_request (other, 80, "vst3_load", { { "path", hang }, { "id", "h2" }, { "sampleRate", 48000 } });
    pid_t starting = -1;
    tovel_test::eventually ([&] { return (starting = child_named (bridge->pid(), "rackmond")) > 0; }, 5s, 10ms);
    ASSERT_GT (starting, 0);
    std::this_thread::sleep_for (500ms);
    EXPECT_EQ (paced.call ("vst3_unload", { { "id", "h2" } })["ok"], true);
    EXPECT_TRUE (reaped (starting)) << "the unload left the starting engine running";
    EXPECT_EQ (read_answer (other, 5s).value ("error", ""),
               "the load of " + hang + " into track h2 was cancelled: the track was unloaded while its engine started");
    EXPECT_EQ (paced.call ("vst3_load", { { "path", synth }, { "id", "h2" }, { "sampleRate", 48000 } })["ok"], true);
    quit (*bridge, child_named (bridge->pid(), "rackmond"));
}

// Bundles that cannot be loaded: a per-track load and an inspection say how the engine ended and
// the last line it wrote, the engine's own line naming the cause; a crash while loading is logged
// with the bundle. Under an address-space limit, a module too large for it is told as out of memory.
TEST_F (InstalledBridgeWithEngine, ABundleThatCannotBeLoadedIsToldWithHowTheEngineEnded)
{
    auto bridge = start();
    ASSERT_TRUE (bridge);
    const auto vst3 = run->home_folder() / ".vst3";
    const std::string crash = broken_bundles::build (vst3, "Crash", broken_bundles::CRASHING_FACTORY);
    const std::string none = broken_bundles::build (vst3, "NoFactory", broken_bundles::FACTORY_RETURNING_NONE);
    const std::string text = broken_bundles::not_a_shared_object (vst3, "Text");
    const std::string cut = broken_bundles::truncated_copy (vst3, vst3 / "TovelTestSynth.vst3", "Cut");
    ASSERT_FALSE (crash.empty() || none.empty());
    Page page (network);
    ASSERT_TRUE (page.ready());
    Paced paced (page);
    const auto engine_error = [] (const std::string& why) { return json ({ { "error", why } }).dump(); };
    struct Case
    {
        const char* name;
        std::string bundle;
        std::string load;    // the load's error, or its beginning when it ends with "…"
        std::string inspect; // the same for the inspection
        int logged;          // 1: a crash, which the bridge's log names with the bundle; 0: not logged; -1: either
    };
    const Case cases[] = {
        { "a factory that segfaults", crash, "rackmond produced no ready line: the engine ended by signal 11 (SIGSEGV)\u2026",
          "rackmond exit None: ended by signal 11 (SIGSEGV)\u2026", 1 },
        { "a factory that returns none", none,
          "rackmond produced no ready line: the engine ended with exit status 3; its last line on standard error: "
              + engine_error ("no VST3 sub-plugins found: GetPluginFactory of NoFactory.so returned no factory"),
          "rackmond exit Some(3): " + engine_error ("no VST3 sub-plugins found in " + none + ": GetPluginFactory of NoFactory.so returned no factory"),
          0 },
        { "a module that is no shared object", text,
          "rackmond produced no ready line: the engine ended with exit status 3; its last line on standard error: "
              + engine_error ("no VST3 sub-plugins found: " + broken_bundles::module_of (text) + ": invalid ELF header"),
          "rackmond exit Some(3): " + engine_error ("no VST3 sub-plugins found in " + text + ": " + broken_bundles::module_of (text) + ": invalid ELF header").substr (0, 200),
          0 },
        { "a module cut short", cut, "rackmond produced no ready line: the engine ended \u2026", "rackmond exit \u2026", -1 },
    };
    const auto matches = [] (const std::string& got, const std::string& want) {
        const std::string more = "\u2026";
        if (want.size() >= more.size() && want.compare (want.size() - more.size(), more.size(), more) == 0)
            return got.rfind (want.substr (0, want.size() - more.size()), 0) == 0;
        return got == want;
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const std::string id = fs::path (c.bundle).stem().string();
        const auto loaded = paced.call ("vst3_load", { { "path", c.bundle }, { "id", id }, { "sampleRate", 48000 } });
        EXPECT_TRUE (matches (loaded.value ("error", ""), c.load)) << loaded.dump();
        const auto inspected = paced.call ("vst3_inspect", { { "path", c.bundle } });
        EXPECT_TRUE (matches (inspected.value ("error", ""), c.inspect)) << inspected.dump();
        if (c.logged == 1)
        {
            EXPECT_TRUE (logged_within (*run, ") ended by signal 11 (SIGSEGV) while loading " + c.bundle)) << run->log();
        }
        if (c.logged == 0)
        {
            EXPECT_EQ (run->log().find (" while loading " + c.bundle), std::string::npos) << run->log();
        }
        EXPECT_EQ (child_named (bridge->pid(), "rackmond"), -1) << "an engine was left behind";
    }

    // The limit of the running bridge, which its engines inherit: 4 GiB holds an engine, not the module.
    const std::string large = broken_bundles::build (vst3, "Large", broken_bundles::MODULE_OF_8_GIB);
    ASSERT_FALSE (large.empty());
    const rlimit limit { 4ULL << 30, 4ULL << 30 };
    ASSERT_EQ (::prlimit (bridge->pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror (errno);
    const std::string outOfMemory = "out of memory: " + broken_bundles::module_of (large) + ": failed to map segment from shared object";
    const auto loaded = paced.call ("vst3_load", { { "path", large }, { "id", "large" }, { "sampleRate", 48000 } });
    EXPECT_EQ (loaded.value ("error", ""), "rackmond produced no ready line: the engine ended with exit status 3; its last line on standard error: "
                                               + engine_error ("no VST3 sub-plugins found: " + outOfMemory).substr (0, 200))
        << loaded.dump();
    const auto inspected = paced.call ("vst3_inspect", { { "path", large } });
    EXPECT_NE (inspected.value ("error", "").find ("no VST3 sub-plugins found in " + large + ": out of memory: "), std::string::npos)
        << inspected.dump();
    EXPECT_EQ (paced.call ("vst3_load", { { "path", synth }, { "id", "good" }, { "sampleRate", 48000 } })["ok"], true)
        << "an engine does not start under the limit";
    quit (*bridge, child_named (bridge->pid(), "rackmond"));
}

// An effect change with bundles that cannot be loaded answers, in both modes, an error naming
// each bundle left out and why; the bundles that could be loaded are in the chain.
TEST_F (InstalledBridgeWithEngine, AnEffectChangeNamesEachBundleItLeftOut)
{
    auto bridge = start();
    ASSERT_TRUE (bridge);
    const auto vst3 = run->home_folder() / ".vst3";
    const std::string fx = install_test_plugin (vst3, "TovelTestFx");
    const std::string none = broken_bundles::build (vst3, "NoFactory", broken_bundles::FACTORY_RETURNING_NONE);
    const std::string text = broken_bundles::not_a_shared_object (vst3, "Text");
    ASSERT_FALSE (none.empty());
    const std::string noneWhy = none + " (no VST3 sub-plugins found: GetPluginFactory of NoFactory.so returned no factory)";
    const std::string textWhy = text + " (no VST3 sub-plugins found: " + broken_bundles::module_of (text) + ": invalid ELF header)";
    Page page (network);
    ASSERT_TRUE (page.ready());
    Paced paced (page);
    for (const bool multi : { false, true })
    {
        SCOPED_TRACE (multi ? "the shared engine" : "a per-track engine");
        ASSERT_EQ (paced.call ("vst3_set_engine_mode", { { "multi", multi } })["ok"], true);
        const std::string id = multi ? "shared" : "own";
        ASSERT_EQ (paced.call ("vst3_load", { { "path", synth }, { "id", id }, { "sampleRate", 48000 } })["ok"], true);

        const auto several = paced.call ("vst3_set_effects", { { "id", id }, { "paths", { none, fx, text } } });
        EXPECT_EQ (several.value ("error", ""), "effects not inserted: " + noneWhy + "; " + textWhy) << several.dump();
        const auto states = paced.call ("vst3_get_effect_states", { { "id", id } });
        EXPECT_EQ (states["data"].size(), 1u) << "the effect that loads stays: " << states.dump();

        const auto one = paced.call ("vst3_set_effect", { { "id", id }, { "path", text } });
        EXPECT_EQ (one.value ("error", ""), "effects not inserted: " + textWhy) << one.dump();
        EXPECT_EQ (paced.call ("vst3_set_effect", { { "id", id }, { "path", fx } })["ok"], true);
        EXPECT_EQ (paced.call ("vst3_get_effect_states", { { "id", id } })["data"].size(), 1u);
    }
    quit (*bridge, child_named (bridge->pid(), "rackmond"));
}

// A plug-in that prints without end: what reaches the bridge's own standard error is bounded to
// the budget of a minute and counted past it, the engine's own error line still passes, and the
// engine is never held by its full pipe (its load answers as soon as it ends).
TEST_F (InstalledBridgeWithEngine, WhatPlugInsPrintReachesTheBridgesStderrWithinBounds)
{
    auto bridge = start();
    ASSERT_TRUE (bridge);
    constexpr int LINES = 50000; // 5 MB, far more than any pipe holds
    const std::string chatty = broken_bundles::build (run->home_folder() / ".vst3", "Chatty", broken_bundles::factory_printing_lines (LINES));
    ASSERT_FALSE (chatty.empty());
    Page page (network);
    ASSERT_TRUE (page.ready());
    const auto loaded = page.call ("vst3_load", { { "path", chatty }, { "id", "chatty" }, { "sampleRate", 48000 } });
    const std::string own = R"({"error":"no VST3 sub-plugins found: GetPluginFactory of Chatty.so returned no factory"})";
    EXPECT_EQ (loaded.value ("error", ""), "rackmond produced no ready line: the engine ended with exit status 3; its last line on standard error: " + own)
        << loaded.dump();
    std::string err;
    tovel_test::eventually ([&] { return (err = bridge->stderrText()).find ("were not shown") != std::string::npos; }, 10s, 20ms);
    const auto shown = count_of (err, "plug-in chatter ");
    EXPECT_GT (shown, 0u) << err.substr (0, 2000);
    EXPECT_LE (shown, static_cast<std::size_t> (200)) << "more than a minute's budget of plug-in lines";
    EXPECT_NE (err.find (own + "\n"), std::string::npos) << "the engine's own line was held back";
    // Counted in one line: the lines held back (the engine asks the factory more than once).
    const std::string counted = " more line(s) on its standard error in the last minute were not shown";
    const auto countAt = err.find (counted);
    ASSERT_NE (countAt, std::string::npos) << err.substr (err.size() > 2000 ? err.size() - 2000 : 0);
    const auto numberAt = err.rfind (": ", countAt);
    ASSERT_NE (numberAt, std::string::npos);
    EXPECT_GE (std::stoll (err.substr (numberAt + 2, countAt - numberAt - 2)), static_cast<long long> (LINES - shown));
    EXPECT_EQ (count_of (err, counted), 1u);
    EXPECT_LT (err.size(), 100000u);
    quit (*bridge, -1);
}
