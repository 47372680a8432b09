/*
 * Drives the audio insert calls load, request, unload and release against child processes and
 * checks both the replies and what becomes of the workers. Most tests start a fake worker whose
 * behaviour is set through an environment variable before the load, and whose log tells which
 * lines it read and which processes were started. Process states from /proc tell a killed worker
 * from a reaped one. The table of inserts belongs to the whole test program, so the fixture
 * empties it after each test. The last tests run the real worker and are skipped when it cannot
 * answer.
 */
#include "bridge/session/plugins/audio_insert.h"

#include "test_support/ChildProcess.h"
#include "test_support/TempHome.h"
#include "test_support/Eventually.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace fs = std::filesystem;
namespace audio_insert = tovel_session_lib::audio_insert;
using nlohmann::json;

namespace
{
const std::string FAKE_WORKER = TOVEL_TEST_PROGRAM_DIR "/fake_insert_worker";
const std::string RACKMOND = TOVEL_BIN_DIR "/rackmond";
const std::string NOT_RESPONDING = "Audio insert stopped responding. Reload the plugin to reconnect.";

// The process state letter from /proc ('Z' for killed but not reaped), or 0 once it is reaped.
char process_state (pid_t pid)
{
    std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
    std::string text;
    // The stat file goes away when the process is reaped, so a failed read means there is nothing
    // left of it.
    if (! std::getline (stat, text))
        return 0;
    // The second field is the program name in parentheses, which may itself hold spaces or a ')'.
    // Searching from the end finds the true close: in "12 (a) b) S 1" the last ')' is followed by
    // a space and then the state 'S'.
    const auto paren = text.rfind (')');
    return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

// Counts the inserts of all owners together, under the table's lock because loader threads may be
// changing the map.
std::size_t registered()
{
    std::lock_guard guard (audio_insert::instances::INSTANCES.lock);
    return audio_insert::instances::INSTANCES.map.size();
}

// Gives -1 for a key that is not in the table, which no real process has. The pid is read while
// the lock is held, so the entry cannot be taken out of the map between the lookup and the read.
pid_t registered_pid (std::uint64_t owner, const std::string& id)
{
    std::lock_guard guard (audio_insert::instances::INSTANCES.lock);
    const auto found = audio_insert::instances::INSTANCES.map.find ({ owner, id });
    return found == audio_insert::instances::INSTANCES.map.end() ? -1 : found->second->pid();
}

// Makes a text of an exact length for the PCM checks, where the number of characters is what
// decides.
std::string block_of (std::size_t chars) { return std::string (chars, 'A'); }

/** A temporary HOME whose ~/.vst3 holds plug-in bundles, the fake worker's log, and clean-up of
    every insert the test registered. */
class AudioInsert : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::signal (SIGPIPE, SIG_IGN); // as the bridge does
        logFile = home.home() / "worker.log";
        home.env().set ("TOVEL_FAKE_WORKER_LOG", logFile.string());
        // A mode left in the surrounding environment would change what the fake worker does. Tests
        // that want one set it before the load, because a child gets its environment when it
        // starts.
        home.env().unset ("TOVEL_FAKE_WORKER");
        fx = make_bundle ("Fx");
    }
    void TearDown() override
    {
        // Inserts left behind would count towards the limit of 32 in the next test. The owners
        // used here are 1, 2 and 3, well inside this range, and releasing an owner that has no
        // inserts is part of every run.
        for (std::uint64_t owner = 1; owner <= 64; ++owner)
            audio_insert::release (owner);
    }

    // Builds just enough of a bundle for the path checks: the binary holds the text "elf", which
    // the fake worker can live with. The canonical path is returned because that is the form the
    // worker is sent, even when the temporary home is reached through a link.
    fs::path make_bundle (const std::string& name)
    {
        const fs::path bundle = home.home() / ".vst3" / (name + ".vst3");
        fs::create_directories (bundle / "Contents" / "x86_64-linux");
        std::ofstream (bundle / "Contents" / "x86_64-linux" / (name + ".so")) << "elf";
        return fs::canonical (bundle);
    }

    // Arguments that load successfully for one to eight plug-ins, and are refused for any other
    // count. The same bundle is repeated, so the length of the list is the one thing that varies.
    json args_with (std::size_t plugins = 1) const
    {
        json list = json::array();
        for (std::size_t i = 0; i < plugins; ++i)
            list.push_back ({ { "path", fx.string() } });
        return { { "sampleRate", 48000 }, { "plugins", list } };
    }

    // Returns the rest of each log line that starts with the prefix, in file order. A log that
    // does not exist yet gives an empty list, so counts taken before the first start are zero.
    std::vector<std::string> log_lines (const std::string& prefix) const
    {
        std::vector<std::string> found;
        std::ifstream in (logFile);
        for (std::string line; std::getline (in, line);)
            if (line.rfind (prefix, 0) == 0)
                found.push_back (line.substr (prefix.size()));
        return found;
    }

    tovel_test::TempHome home;
    fs::path logFile;
    fs::path fx;
};

// Each row differs from a valid load in one respect, and the expected text shows which check
// refused it. Refusals must come before a worker is started, which the number of "pid " lines in
// the log proves.
TEST_F (AudioInsert, LoadChecks)
{
    const fs::path elsewhere = home.home() / "elsewhere" / "Stray.vst3";
    fs::create_directories (elsewhere);
    struct Case
    {
        const char* name;
        std::string id;
        json args;
        std::string error; // empty: the load succeeds
    };
    // Copies the valid arguments and replaces one key, so that no second mistake can cause the
    // refusal.
    auto with = [this] (const char* key, json value) {
        json a = args_with();
        a[key] = std::move (value);
        return a;
    };
    // Replaces the whole list by one entry, which need not be an object.
    auto plugin = [this] (json entry) {
        json a = args_with();
        a["plugins"] = json::array ({ std::move (entry) });
        return a;
    };
    json nine = args_with (9);
    nine["plugins"][8]["path"] = 5; // the count is refused before any path is looked at
    // Limits are tested on both sides. Rates of 8000 and 192000 pass while 7999.5 and 192000.5
    // fail, so a rate may not be rounded or cut to a whole number before the comparison. The state
    // limit is 2 * 1024 * 1024 = 2,097,152 characters, and one more is refused. A state that is
    // not text does not stop the load.
    const Case cases[] = {
        { "an empty id", "", args_with(), "Invalid insert id" },
        { "an id of 257 bytes", std::string (257, 'x'), args_with(), "Invalid insert id" },
        { "an id of 256 bytes", std::string (256, 'x'), args_with(), "" },
        { "rate 8000", "a", with ("sampleRate", 8000), "" },
        { "rate 192000", "a", with ("sampleRate", 192000.0), "" },
        { "rate 7999.5", "a", with ("sampleRate", 7999.5), "Invalid sample rate" },
        { "rate 192000.5", "a", with ("sampleRate", 192000.5), "Invalid sample rate" },
        { "rate as a string", "a", with ("sampleRate", "44100"), "Invalid sample rate" },
        { "rate missing", "a", json { { "plugins", args_with()["plugins"] } }, "Invalid sample rate" },
        { "arguments that are not an object", "a", json::array(), "Invalid sample rate" },
        { "plugins missing", "a", json { { "sampleRate", 48000 } }, "Missing plugins" },
        { "plugins not an array", "a", with ("plugins", "Fx.vst3"), "Missing plugins" },
        { "no plug-in", "a", with ("plugins", json::array()), "An audio lane supports up to eight VST3 effects" },
        { "nine plug-ins", "a", nine, "An audio lane supports up to eight VST3 effects" },
        { "eight plug-ins", "a", args_with (8), "" },
        { "a plug-in without a path", "a", plugin (json::object()), "Missing plugin path" },
        { "a path that is a number", "a", plugin ({ { "path", 3 } }), "Missing plugin path" },
        { "a plug-in that is a text", "a", plugin (fx.string()), "Missing plugin path" },
        { "a path outside the plug-in folders", "a", plugin ({ { "path", elsewhere.string() } }),
          "plugin outside the authorized VST3 folders" },
        { "a state over 2 MiB", "a", plugin ({ { "path", fx.string() }, { "state", std::string (2'097'153, 'A') } }),
          "Plugin state is too large" },
        { "a state of exactly 2 MiB", "a", plugin ({ { "path", fx.string() }, { "state", std::string (2'097'152, 'A') } }), "" },
        { "a state that is not text", "a", plugin ({ { "path", fx.string() }, { "state", 12 } }), "" },
    };
    for (const auto& c : cases)
    {
        const auto startsBefore = log_lines ("pid ").size();
        const auto result = audio_insert::load (FAKE_WORKER, 1, c.id, c.args);
        if (c.error.empty())
        {
            ASSERT_TRUE (result.ok()) << c.name << ": " << result.error();
            EXPECT_EQ ((*result)["ok"], true) << c.name;
            EXPECT_EQ (log_lines ("pid ").size(), startsBefore + 1) << c.name;
        }
        else
        {
            EXPECT_EQ (result.error(), c.error) << c.name;
            EXPECT_EQ (log_lines ("pid ").size(), startsBefore) << c.name << ": no worker is started";
        }
        // Most rows use the id "a"; without this release a later row would be a reload of the
        // earlier insert and not a first load.
        audio_insert::release (1);
    }
    // The arguments are valid, so the load gets as far as starting the program, and the system's
    // reason comes back with the path that was tried.
    const std::string missing = TOVEL_TEST_PROGRAM_DIR "/no_such_worker";
    EXPECT_EQ (audio_insert::load (missing, 1, "a", args_with()).error(),
               "spawn " + missing + ": No such file or directory");
}

// The worker is started as "<engine> audio-insert" and reads the load as one compact line with
// sorted keys, the canonical plug-in paths and every other key of the page passed through.
TEST_F (AudioInsert, LoadLineSentToTheWorker)
{
    fs::create_symlink (fx, home.home() / "link-to-fx.vst3");
    // Every part of these arguments has to change or survive on the way: the path goes through
    // ".." and must arrive canonical, the keys of "zeta" are given out of order, "bypassed" must
    // be kept, and the page's own "cmd" must give way to "load".
    json args = {
        { "sampleRate", 44100 },
        { "zeta", { { "b", 1 }, { "a", 2 } } },
        { "plugins", json::array ({ { { "path", (home.home() / ".vst3" / ".." / ".vst3" / "Fx.vst3").string() }, { "bypassed", true } } }) },
        { "cmd", "ignored" },
    };
    ASSERT_TRUE (audio_insert::load (FAKE_WORKER, 1, "lane", args).ok());
    ASSERT_EQ (log_lines ("argv "), std::vector<std::string> { "audio-insert" });
    const auto lines = log_lines ("line ");
    ASSERT_EQ (lines.size(), 1u);
    // The comparison is on the raw text and not on parsed JSON, since parsing would hide
    // differences in spacing and key order.
    EXPECT_EQ (lines[0], R"({"cmd":"load","plugins":[{"bypassed":true,"path":")" + fx.string()
                             + R"("}],"sampleRate":44100,"zeta":{"a":2,"b":1}})");
}

// One insert of owner 1 serves all rows, so the accepted requests at the end also show that the
// refusals before them did the worker no harm.
TEST_F (AudioInsert, RequestChecks)
{
    ASSERT_TRUE (audio_insert::load (FAKE_WORKER, 1, "lane", args_with()).ok());
    struct Case
    {
        const char* name;
        std::string id;
        json message;
        std::string error; // empty: forwarded and answered
    };
    // The one accepted PCM length follows from base64: 16,384 bytes are 5,461 groups of three and
    // one byte over, so 5,462 groups of four characters, or 21,848. One character more or less is
    // refused.
    const Case cases[] = {
        { "load is not forwarded", "lane", { { "cmd", "load" } }, "Unknown audio insert command" },
        { "quit is not forwarded", "lane", { { "cmd", "quit" } }, "Unknown audio insert command" },
        { "no cmd", "lane", json::object(), "Unknown audio insert command" },
        { "a cmd that is not text", "lane", { { "cmd", 1 } }, "Unknown audio insert command" },
        { "a message that is not an object", "lane", json::array ({ "state" }), "Unknown audio insert command" },
        { "pcm of 21,847 characters", "lane", { { "cmd", "process" }, { "pcm", block_of (21'847) } }, "Invalid PCM block" },
        { "pcm of 21,849 characters", "lane", { { "cmd", "process" }, { "pcm", block_of (21'849) } }, "Invalid PCM block" },
        { "pcm missing", "lane", { { "cmd", "process" } }, "Invalid PCM block" },
        { "pcm that is not text", "lane", { { "cmd", "process" }, { "pcm", 21'848 } }, "Invalid PCM block" },
        { "a key that is not loaded", "other", { { "cmd", "state" } }, "Audio insert is not loaded" },
        { "another connection's key", "lane", { { "cmd", "state" } }, "" },
        { "pcm of 21,848 characters", "lane", { { "cmd", "process" }, { "pcm", block_of (21'848) } }, "" },
        { "state", "lane", { { "cmd", "state" } }, "" },
        { "reset", "lane", { { "cmd", "reset" } }, "" },
        { "editor", "lane", { { "cmd", "editor" }, { "index", 0 } }, "" },
    };
    for (const auto& c : cases)
    {
        const auto linesBefore = log_lines ("line ").size();
        // The row is picked out by its name. Its id is loaded, but for owner 1, and the owner is
        // part of the key, so owner 2 must be told that nothing is loaded.
        const std::uint64_t owner = std::string (c.name) == "another connection's key" ? 2 : 1;
        const auto result = audio_insert::request (owner, c.id, c.message);
        if (c.error.empty() && owner == 1)
        {
            ASSERT_TRUE (result.ok()) << c.name << ": " << result.error();
            // The fake worker sends back what it read, so equality shows that the message was
            // forwarded with its content unchanged.
            EXPECT_EQ ((*result)["echo"], c.message) << c.name;
            EXPECT_EQ (log_lines ("line ").size(), linesBefore + 1) << c.name;
        }
        else
        {
            // An empty expected error gets here just for the row asked as owner 2, whose real
            // expectation is filled in at this point.
            EXPECT_EQ (result.error(), c.error.empty() ? "Audio insert is not loaded" : c.error) << c.name;
            EXPECT_EQ (log_lines ("line ").size(), linesBefore) << c.name << ": nothing is written";
        }
    }
}

// Lines without the prefix and "insert " lines that are not JSON are no replies; a "\r\n" ending is fine.
TEST_F (AudioInsert, NoiseIsNotAReply)
{
    home.env().set ("TOVEL_FAKE_WORKER", "noise");
    ASSERT_TRUE (audio_insert::load (FAKE_WORKER, 1, "lane", args_with()).ok());
    // Neighbouring commands differ on purpose. Were a noise line taken for a reply, the true
    // answers would slip back by one, and "reset" would receive the echo of "state".
    for (const char* cmd : { "state", "reset", "state" })
    {
        const auto reply = audio_insert::request (1, "lane", { { "cmd", cmd } });
        ASSERT_TRUE (reply.ok()) << reply.error();
        EXPECT_EQ ((*reply)["echo"]["cmd"], cmd);
    }
}

// A missed deadline kills the worker at once; the key stays, dead, until it is unloaded.
TEST_F (AudioInsert, MissedDeadlineLeavesTheKeyDead)
{
    // In this mode the load is answered and later requests are not, so the next request runs into
    // its deadline.
    home.env().set ("TOVEL_FAKE_WORKER", "answer-load");
    ASSERT_TRUE (audio_insert::load (FAKE_WORKER, 1, "lane", args_with()).ok());
    const pid_t pid = registered_pid (1, "lane");
    EXPECT_EQ (audio_insert::request (1, "lane", { { "cmd", "state" } }).error(), NOT_RESPONDING);
    // SIGKILL lands asynchronously; once it has, the worker is a zombie nobody has reaped.
    tovel_test::eventually ([&] { return process_state (pid) == 'Z'; }, std::chrono::milliseconds (2000), std::chrono::milliseconds (10));
    EXPECT_EQ (process_state (pid), 'Z') << "killed, not yet reaped";
    // The second request fails while writing: the killed worker no longer reads its pipe, and the
    // write returns error 32. SetUp ignores SIGPIPE; otherwise this write would end the test
    // program.
    EXPECT_EQ (audio_insert::request (1, "lane", { { "cmd", "reset" } }).error(), "Broken pipe (os error 32)");
    // The unchanged pid shows that the dead worker still holds its place in the table.
    EXPECT_EQ (registered_pid (1, "lane"), pid);
    audio_insert::unload (1, "lane");
    EXPECT_EQ (process_state (pid), 0) << "unloading reaps it";
    EXPECT_EQ (audio_insert::request (1, "lane", { { "cmd", "reset" } }).error(), "Audio insert is not loaded");
}

// A worker whose output ends fails the next request at once, without waiting out the deadline.
TEST_F (AudioInsert, WorkerThatExits)
{
    home.env().set ("TOVEL_FAKE_WORKER", "die-load");
    ASSERT_TRUE (audio_insert::load (FAKE_WORKER, 1, "lane", args_with()).ok());
    // The end of the output is reported with the same text as a missed deadline, so a caller
    // handles both by reloading.
    EXPECT_EQ (audio_insert::request (1, "lane", { { "cmd", "state" } }).error(), NOT_RESPONDING);
}

// A reply too long to keep answers its request with an error, and the worker's next reply is
// read as ever.
TEST_F (AudioInsert, AReplyTooLongToKeepFailsItsRequestAndTheNextIsAnswered)
{
    home.env().set ("TOVEL_FAKE_WORKER", "overlong");
    ASSERT_TRUE (audio_insert::load (FAKE_WORKER, 1, "lane", args_with()).ok());
    EXPECT_EQ (audio_insert::request (1, "lane", { { "cmd", "state" } }).error(), "Audio insert reply of more than 128 MiB discarded");
    // A second command tells a fresh reply from a leftover of the first: had the tail of the
    // discarded line stayed in the stream, "reset" would not get its own echo.
    const auto next = audio_insert::request (1, "lane", { { "cmd", "reset" } });
    ASSERT_TRUE (next.ok()) << next.error();
    EXPECT_EQ ((*next)["echo"]["cmd"], "reset");
}

// A reload starts its new worker beside the old one and swaps them once the new one has answered.
// A failure must therefore cost nothing but the new worker.
TEST_F (AudioInsert, ReloadReplacesOnlyAfterSuccess)
{
    ASSERT_TRUE (audio_insert::load (FAKE_WORKER, 1, "lane", args_with()).ok());
    const pid_t first = registered_pid (1, "lane");

    home.env().set ("TOVEL_FAKE_WORKER", "error-load");
    EXPECT_EQ (audio_insert::load (FAKE_WORKER, 1, "lane", args_with()).error(), "VST3 plugin was not found");
    // The log lists workers in the order they started, so entry 0 is the insert still in use and
    // entry 1 the one whose load failed.
    const auto pids = log_lines ("pid ");
    ASSERT_EQ (pids.size(), 2u);
    EXPECT_EQ (process_state (std::stoi (pids[1])), 0) << "the failed worker is reaped";
    EXPECT_EQ (registered_pid (1, "lane"), first) << "a failed reload keeps the old insert";
    // The old worker started before the failing mode was set and has its own copy of the
    // environment, so it still answers normally.
    EXPECT_TRUE (audio_insert::request (1, "lane", { { "cmd", "state" } }).ok());

    home.env().unset ("TOVEL_FAKE_WORKER");
    ASSERT_TRUE (audio_insert::load (FAKE_WORKER, 1, "lane", args_with()).ok());
    // The two pids cannot coincide by reuse, because the old process still exists while the new
    // one is started.
    EXPECT_NE (registered_pid (1, "lane"), first);
    EXPECT_EQ (process_state (first), 0) << "the replaced worker is reaped";
    EXPECT_TRUE (audio_insert::request (1, "lane", { { "cmd", "state" } }).ok());
}

// Owner 1 has two inserts and owner 2 has one under the same id, so the test catches a release
// that stops after the first match as well as one that looks at the id alone.
TEST_F (AudioInsert, ReleaseTakesOnlyThatConnection)
{
    ASSERT_TRUE (audio_insert::load (FAKE_WORKER, 1, "lane", args_with()).ok());
    ASSERT_TRUE (audio_insert::load (FAKE_WORKER, 1, "lane2", args_with()).ok());
    ASSERT_TRUE (audio_insert::load (FAKE_WORKER, 2, "lane", args_with()).ok());
    const pid_t gone = registered_pid (1, "lane");
    audio_insert::release (1);
    // The state is read right after the release with no waiting, so the release must have reaped
    // the worker by the time it returns.
    EXPECT_EQ (process_state (gone), 0);
    EXPECT_EQ (audio_insert::request (1, "lane", { { "cmd", "state" } }).error(), "Audio insert is not loaded");
    EXPECT_EQ (audio_insert::request (1, "lane2", { { "cmd", "state" } }).error(), "Audio insert is not loaded");
    EXPECT_TRUE (audio_insert::request (2, "lane", { { "cmd", "state" } }).ok());
}

// Unloading removes the key at once; the request in flight keeps the worker until it returns.
TEST_F (AudioInsert, UnloadDuringARequest)
{
    home.env().set ("TOVEL_FAKE_WORKER", "answer-load");
    ASSERT_TRUE (audio_insert::load (FAKE_WORKER, 1, "lane", args_with()).ok());
    const pid_t pid = registered_pid (1, "lane");
    // Written by the requesting thread and read after the join, so it needs no lock.
    std::string inFlight;
    std::thread requester ([&] { inFlight = audio_insert::request (1, "lane", { { "cmd", "state" } }).error(); });
    // The first logged line is the load and the second is the state request. Once both are there,
    // the worker has read the request and the thread is waiting for a reply that will not come.
    while (log_lines ("line ").size() < 2)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    audio_insert::unload (1, "lane");
    EXPECT_EQ (registered_pid (1, "lane"), -1);
    EXPECT_NE (process_state (pid), 0) << "still held by the request";
    requester.join();
    EXPECT_EQ (inFlight, NOT_RESPONDING);
    // The request was the last holder of the insert, so the worker is reaped when it returns,
    // although the key was removed long before.
    EXPECT_EQ (process_state (pid), 0);
}

// Owners 1 and 2 get sixteen inserts each, and owner 3, which has none, is still refused: the
// limit is on the whole table and not on one connection. "lane0" belongs to owner 1 because 1 + 0
// % 2 is 1, so its reload replaces an entry and the count stays at 32.
TEST_F (AudioInsert, ThirtyTwoInserts)
{
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE (audio_insert::load (FAKE_WORKER, 1 + i % 2, "lane" + std::to_string (i), args_with()).ok()) << i;
    EXPECT_EQ (audio_insert::load (FAKE_WORKER, 3, "lane", args_with()).error(), "Too many audio insert lanes");
    EXPECT_TRUE (audio_insert::load (FAKE_WORKER, 1, "lane0", args_with()).ok()) << "a registered key may reload";
    EXPECT_EQ (registered(), 32u);
}

// Loads that all pass the first count while their workers start must not overfill the table.
TEST_F (AudioInsert, ConcurrentLoadsKeepTheLimit)
{
    home.env().set ("TOVEL_FAKE_WORKER", "slow-load");
    std::atomic<int> loaded { 0 }, refused { 0 };
    std::vector<std::thread> loaders;
    // Forty different ids compete for 32 places, so exactly eight loads must be refused, whichever
    // threads win.
    for (int i = 0; i < 40; ++i)
        loaders.emplace_back ([&, i] {
            const auto result = audio_insert::load (FAKE_WORKER, 1, "lane" + std::to_string (i), args_with());
            // Any other error is counted in neither total, so it shows up below as a sum that
            // falls short of 40.
            if (result.ok())
                ++loaded;
            else if (result.error() == "Too many audio insert lanes")
                ++refused;
        });
    for (auto& t : loaders)
        t.join();
    EXPECT_EQ (loaded.load(), 32);
    EXPECT_EQ (refused.load(), 8);
    EXPECT_EQ (registered(), 32u);
    std::set<pid_t> kept;
    // Refused ids add -1 to the set, which does no harm because no logged pid has that value.
    for (int i = 0; i < 40; ++i)
        kept.insert (registered_pid (1, "lane" + std::to_string (i)));
    // Goes through every worker that was started, however many of the refused loads got that far.
    // Those without a place in the table must be gone, or each refusal would leave a process
    // behind.
    for (const auto& pid : log_lines ("pid "))
    {
        if (kept.count (std::stoi (pid)) == 0)
        {
            EXPECT_EQ (process_state (std::stoi (pid)), 0) << "a refused worker is reaped";
        }
    }
}

// The real worker with our test effects, once rackmond answers audio-insert.
class AudioInsertEngine : public AudioInsert
{
protected:
    // Asks the real program one question before any test relies on it. A skip here keeps the test
    // body from running, so a build without a working audio-insert mode reports skipped tests and
    // not failures.
    void SetUp() override
    {
        AudioInsert::SetUp();
        if (! fs::exists (RACKMOND))
            GTEST_SKIP() << "no rackmond in " TOVEL_BIN_DIR;
        tovel_test::ChildProcess probe ({ RACKMOND, "audio-insert" });
        probe.writeLine (R"({"cmd":"reset"})");
        const auto line = probe.readLine (std::chrono::seconds (10));
        // Both silence for ten seconds and a line without the reply prefix count as no answer.
        if (! line || line->rfind ("insert ", 0) != 0)
            GTEST_SKIP() << "rackmond does not answer audio-insert yet";
        probe.writeLine (R"({"cmd":"quit"})");
        // Waiting for the probe to end keeps it from running on beside the worker that the test
        // starts.
        probe.wait();
    }

    // Copies a built test bundle into the plug-in folder of the temporary home, since a load
    // refuses paths outside the authorized folders. A bundle is a directory, hence the recursive
    // copy.
    fs::path install (const std::string& name)
    {
        const fs::path target = home.home() / ".vst3" / (name + ".vst3");
        fs::copy (TOVEL_TEST_PLUGIN_DIR "/" + name + ".vst3", target, fs::copy_options::recursive);
        return fs::canonical (target);
    }

    // Arguments for a chain of one plug-in; the rate is a double so that values such as 7999.5 can
    // be passed.
    json chain (const fs::path& bundle, double rate = 48000) const
    {
        return { { "sampleRate", rate }, { "plugins", json::array ({ { { "path", bundle.string() } } }) } };
    }
};

TEST_F (AudioInsertEngine, ChainOfTestEffects)
{
    const fs::path effect = install ("TovelTestFx");
    const fs::path synth = install ("TovelTestSynth");
    // 2048 stereo frames of silence in standard base64.
    const std::string silence = std::string (21'844, 'A') + "AA==";

    // Both ends of the permitted range are run with real processing. The second round loads the
    // same key again and so also replaces a working insert.
    for (double rate : { 8000.0, 192000.0 })
    {
        const auto loaded = audio_insert::load (RACKMOND, 1, "lane", chain (effect, rate));
        ASSERT_TRUE (loaded.ok()) << rate << ": " << loaded.error();
        EXPECT_EQ ((*loaded)["ok"], true);
        const auto processed = audio_insert::request (1, "lane", { { "cmd", "process" }, { "pcm", silence } });
        ASSERT_TRUE (processed.ok()) << processed.error();
        // A processed block must come back at the length it was sent, 21,844 + 4 characters, or
        // the next "process" built from it would be refused.
        EXPECT_EQ ((*processed)["pcm"].get<std::string>().size(), 21'848u);
    }
    json nine = chain (effect);
    // The chain starts with one entry, and eight copies make nine, one over the limit.
    for (int i = 0; i < 8; ++i)
        nine["plugins"].push_back (nine["plugins"][0]);
    json rateText = chain (effect);
    rateText["sampleRate"] = "44100";
    // The refused loads use another id, so the insert under "lane" stays in place for the requests
    // that follow.
    EXPECT_EQ (audio_insert::load (RACKMOND, 1, "other", chain (effect, 7999.5)).error(), "Invalid sample rate");
    EXPECT_EQ (audio_insert::load (RACKMOND, 1, "other", rateText).error(), "Invalid sample rate");
    EXPECT_EQ (audio_insert::load (RACKMOND, 1, "other", nine).error(), "An audio lane supports up to eight VST3 effects");
    for (std::size_t chars : { 21'847u, 21'849u })
        EXPECT_EQ (audio_insert::request (1, "lane", { { "cmd", "process" }, { "pcm", block_of (chars) } }).error(),
                   "Invalid PCM block") << chars;

    const auto states = audio_insert::request (1, "lane", { { "cmd", "state" } });
    ASSERT_TRUE (states.ok()) << states.error();
    // The worker returns one state for each plug-in, and this chain has one.
    EXPECT_EQ ((*states)["states"].size(), 1u);

    const pid_t working = registered_pid (1, "lane");
    // The instrument lies in an authorized folder and its arguments are well formed, so the
    // refusal is about the kind of plug-in and not about its path.
    EXPECT_EQ (audio_insert::load (RACKMOND, 1, "lane", chain (synth)).error(),
               "This is an instrument. Drop it on a MIDI track.");
    EXPECT_EQ (registered_pid (1, "lane"), working) << "a failed reload keeps the old insert";
    EXPECT_TRUE (audio_insert::request (1, "lane", { { "cmd", "reset" } }).ok());

    // The same id under a second owner gets its own worker, which has to outlive the release of
    // owner 1.
    ASSERT_TRUE (audio_insert::load (RACKMOND, 2, "lane", chain (effect)).ok());
    audio_insert::release (1);
    EXPECT_EQ (audio_insert::request (1, "lane", { { "cmd", "reset" } }).error(), "Audio insert is not loaded");
    EXPECT_TRUE (audio_insert::request (2, "lane", { { "cmd", "reset" } }).ok());
}

// An effect whose every block takes longer than the request deadline (its load warm-up still fits
// the load's): the worker is killed and its key stays dead until unloaded.
TEST_F (AudioInsertEngine, StalledEffectKillsTheWorker)
{
    const fs::path effect = install ("TovelTestFx");
    // Set before the load because the worker receives its environment at its start. At 3,200 ms a
    // block outlasts the request deadline.
    home.env().set ("TOVEL_TEST_STALL_MS", "3200");
    ASSERT_TRUE (audio_insert::load (RACKMOND, 1, "lane", chain (effect)).ok());
    const pid_t pid = registered_pid (1, "lane");
    const std::string silence = std::string (21'844, 'A') + "AA==";
    EXPECT_EQ (audio_insert::request (1, "lane", { { "cmd", "process" }, { "pcm", silence } }).error(), NOT_RESPONDING);
    // The kill takes effect a little after the request returns, so the state is polled every 10 ms
    // for up to two seconds.
    tovel_test::eventually ([&] { return process_state (pid) == 'Z'; }, std::chrono::milliseconds (2000), std::chrono::milliseconds (10));
    EXPECT_EQ (process_state (pid), 'Z');
    EXPECT_FALSE (audio_insert::request (1, "lane", { { "cmd", "reset" } }).ok());
    audio_insert::unload (1, "lane");
    // Unloading collects the zombie, after which /proc has no entry for the pid.
    EXPECT_EQ (process_state (pid), 0);
}
} // namespace
