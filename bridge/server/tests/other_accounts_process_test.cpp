// tovel-bridge beside other accounts of the machine, which reach its loopback port and its /tmp:
// another account's flood of connections keeps none of this user's pages out and no playing
// track's pulled audio stops, and a /tmp/tovel-<uid> that another account made first does not
// stop bounces, freezes and captures.
#include "test_support/bridge/bridge_run.h"
#include "test_support/bridge/studio_page.h"
#include "test_support/JackServer.h"
#include "test_support/OtherAccount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>

#include <sys/stat.h>

namespace
{
using namespace bridge_run;
using shell_test::json;
using shell_test::Page;
using shell_test::logged_within;

// Puts the value together byte by byte, lowest address first, so the result depends neither on the
// byte order of the machine nor on the alignment of the address. The bytes 00 01 00 00 read as a
// 32-bit number give 256. Each byte passes through unsigned char, since a plain char of 0x80 or
// above could be negative and would set all the higher bits.
template <typename T>
T read_le (const char* at)
{
    std::make_unsigned_t<T> bits = 0;
    for (std::size_t i = 0; i < sizeof (T); ++i)
        bits |= static_cast<std::make_unsigned_t<T>> (static_cast<unsigned char> (at[i])) << (8 * i);
    return static_cast<T> (bits);
}

/** A framed track broadcast as a page reads it from pulled payloads: its blocks' positions, where
    one did not follow on from the last, and its loudest sample. */
struct BlockStream
{
    // Bytes of a block whose end has not come yet, kept for the next feed().
    std::string pending;
    // The position the next block must have; -1 until the first block, which may therefore start
    // anywhere without counting as a jump.
    std::int64_t next = -1;
    std::uint64_t frames = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> jumps; // expected, found
    // Stays set once a header was out of range, as no later block boundary can be found after
    // that; feed() then parses nothing more.
    bool malformed = false;
    float peak = 0.0f;

    // A block is an 8-byte position, a 4-byte frame count and then two 4-byte floats per frame, so
    // 256 frames take 12 + 2048 = 2060 bytes. Blocks may be split across payloads in any way,
    // because the parsing runs over the joined bytes.
    void feed (std::string_view bytes)
    {
        pending.append (bytes);
        std::size_t at = 0;
        while (! malformed && pending.size() - at >= 12)
        {
            const auto position = read_le<std::int64_t> (pending.data() + at);
            const auto count = read_le<std::uint32_t> (pending.data() + at + 8);
            // Checked before the count is used for a size: a garbage count could otherwise ask for
            // gigabytes, and the loop would wait for them without reporting anything.
            if (count == 0 || count > 8192 || position < 0)
            {
                malformed = true;
                break;
            }
            const std::size_t size = 12 + 8 * std::size_t { count };
            // The header of an incomplete block is not consumed either; it is read again when more
            // bytes have come.
            if (pending.size() - at < size)
                break;
            // After a jump the count goes on from the position found, so one gap gives one entry.
            // With 768 expected, a block at 1024 records (768, 1024), and a block that follows on
            // from it records nothing.
            if (next >= 0 && position != next)
                jumps.emplace_back (next, position);
            next = position + count;
            frames += count;
            for (std::uint32_t i = 0; i < 2 * count; ++i)
            {
                float sample = 0.0f;
                // Copied rather than read through a float pointer, since the offset within the
                // string need not be aligned for a float.
                std::memcpy (&sample, pending.data() + at + 12 + 4 * std::size_t { i }, 4);
                peak = std::max (peak, std::abs (sample));
            }
            at += size;
        }
        // Whole blocks are dropped in one go after the loop, which keeps the offsets used above
        // valid while it runs.
        pending.erase (0, at);
    }
};

/** One binary pull of the track's broadcast; the payload, or nothing when no TVA1 frame came. */
std::optional<std::string> pull (ws_test::Client& socket, std::uint64_t id, const std::string& track)
{
    // The next frame on the socket is taken as the answer without comparing ids, so nothing else
    // may use this socket while pulls are made on it.
    socket.send_text (json { { "id", id }, { "cmd", "vst3_pull_audio" }, { "args", { { "id", track }, { "bin", true }, { "maxBytes", 262144 } } } }
                          .dump());
    const auto frame = socket.read_frame (10s);
    // Opcode 2 is a binary WebSocket frame. The size is checked first, so cutting off the 36
    // header bytes below stays in range; a frame of exactly 36 bytes gives an empty payload, which
    // is a pull without audio and not a failure.
    if (! frame || frame->opcode != 2 || frame->payload.size() < 36 || frame->payload.compare (0, 4, "TVA1") != 0)
        return std::nullopt;
    return frame->payload.substr (36);
}

/** CPU seconds the process has used so far. */
double cpu_seconds (pid_t pid)
{
    const std::string stat = read_file ("/proc/" + std::to_string (pid) + "/stat");
    // The second field is the program's name in parentheses, which may itself hold spaces and
    // parentheses, so the fields are counted from the last closing one.
    const auto close = stat.rfind (") ");
    if (close == std::string::npos)
        return 0.0;
    std::istringstream rest (stat.substr (close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // The first word after the name is field 3. Fields 14 and 15 are the user and system time in
    // clock ticks: 150 and 50 ticks at 100 per second give 2.0 seconds.
    for (int i = 3; i <= 15 && rest >> field; ++i)
    {
        if (i == 14)
            user = std::stoull (field);
        if (i == 15)
            system = std::stoull (field);
    }
    return static_cast<double> (user + system) / static_cast<double> (::sysconf (_SC_CLK_TCK));
}

/** The times a full accept queue dropped a connection, in the network of the process. */
std::uint64_t listen_overflows (pid_t pid)
{
    // Read through the process's own /proc entry because the bridge runs in the test's private
    // network, whose counters are not those of the test process.
    std::istringstream table (read_file ("/proc/" + std::to_string (pid) + "/net/netstat"));
    std::string names, values;
    // The table comes in pairs of lines, names above values, and both begin with the same prefix
    // word; reading them word by word in step therefore pairs each name with its value. The
    // counter only grows, so callers compare two readings.
    while (std::getline (table, names) && std::getline (table, values))
    {
        if (! names.starts_with ("TcpExt:"))
            continue;
        std::istringstream name_words (names), value_words (values);
        std::string name, value;
        while (name_words >> name && value_words >> value)
            if (name == "ListenOverflows")
                return std::stoull (value);
    }
    return 0;
}

class OtherAccounts : public SharedNetworkTest
{
protected:
    void SetUp() override
    {
        SharedNetworkTest::SetUp();
        // A skip in the base class only returns from the base's SetUp(), so it has to be asked for
        // here before going on.
        if (IsSkipped())
            return;
        if (! other.valid())
            GTEST_SKIP() << "no second account for the test: " << other.failure();
    }

    tovel_test::OtherAccount other;
};

// 256 threads of another account connect as fast as the bridge closes them, each sending an
// upgrade from an allowed origin. They used to take the 16 places while the bridge read the whole
// socket table for each of them: this user's new pages were refused "too many concurrent
// sessions" and the bridge burned several cores.
TEST_F (OtherAccounts, AFloodOfAnotherAccountKeepsNoSessionOutAndNoAudioStops)
{
    if (! fs::exists (fs::path (TOVEL_BIN_DIR) / "rackmond"))
        GTEST_SKIP() << "rackmond is built only in a full build";
    tovel_test::JackServer jack (48000, 256);
    ASSERT_TRUE (jack.running()) << "no JACK server";
    tovel_test::ScopedEnv env;
    // Set before the bridge is started, as a process gets its environment at its start; JACK
    // clients take their default server's name from this variable.
    env.set ("JACK_DEFAULT_SERVER", jack.name());
    BridgeRun run { Copy::BuildWithEngine };
    const auto vst3 = run.home_folder() / ".vst3";
    fs::create_directories (vst3);
    fs::copy (TOVEL_TEST_PLUGIN_DIR "/TovelTestSynth.vst3", vst3 / "TovelTestSynth.vst3", fs::copy_options::recursive);
    auto bridge = run.start_listening ({ "--startup" }, { .network = &network });
    ASSERT_TRUE (bridge);

    Page player (network);
    ASSERT_TRUE (player.ready());
    // The calls are made in this order and each must succeed. No note-off is ever sent, so the
    // track has a held note through the flood, and the framed broadcast gives the positions that
    // BlockStream checks.
    const std::pair<const char*, json> setup[] = {
        { "vst3_load", { { "id", "b" }, { "path", fs::canonical (vst3 / "TovelTestSynth.vst3").string() } } },
        { "vst3_transport", { { "playing", true } } },
        { "vst3_note_on", { { "id", "b" }, { "note", 57 }, { "velocity", 110 } } },
        { "vst3_enable_broadcast", { { "id", "b" }, { "framed", true } } },
    };
    for (const auto& [command, args] : setup)
        ASSERT_EQ (player.call (command, args).value ("ok", false), true) << command << "\n" << run.log();

    // The pulls run on their own thread, as a playing page's do, from before the flood to after it;
    // the stream is looked at once they have ended.
    std::atomic<bool> pulling { true }, heard { false }, failed { false };
    // A copy of stream.frames that this thread may read while the pulls run; stream and
    // pull_failure are plain objects that belong to the puller until it is joined.
    std::atomic<std::uint64_t> frames { 0 };
    BlockStream stream;
    std::string pull_failure;
    std::thread puller ([&] {
        std::uint64_t id = 100;
        while (pulling.load())
        {
            const auto payload = pull (player.socket(), ++id, "b");
            if (! payload)
            {
                pull_failure = "pull " + std::to_string (id) + " got no TVA1 frame";
                failed.store (true);
                return;
            }
            stream.feed (*payload);
            frames.store (stream.frames);
            if (stream.peak > 0.05f)
                heard.store (true);
            std::this_thread::sleep_for (20ms);
        }
    });
    // A failed ASSERT returns from the test at once, and destroying a thread that is still
    // joinable ends the whole process. This object is declared after the thread and so destroyed
    // before it, stopping and joining it on every return; after the normal join below it finds
    // nothing left to join.
    struct Join
    {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Join()
        {
            flag.store (false);
            if (thread.joinable())
                thread.join();
        }
    } join { pulling, puller };
    // A failed pull ends the wait as well, since no sound can come after it.
    tovel_test::eventually ([&] { return heard.load() || failed.load(); }, 20s, 20ms);
    ASSERT_TRUE (heard.load()) << "the track was never heard";
    const auto before_flood = frames.load();

    std::unique_ptr<tovel_test::ChildProcess> flood;
    {
        // The flood has to start inside the private network, where the bridge listens; on the
        // machine's own loopback it would reach nothing of this test.
        tovel_test::PrivateNetwork::Inside inside (network);
        flood = std::make_unique<tovel_test::ChildProcess> (other.as ({ (PROGRAMS / "connect_flood").string(), "47823", "256" }));
    }
    // The line comes once at least 256 connections were made, so the readings below start with the
    // flood under way.
    ASSERT_EQ (flood->readLine (60s), std::optional<std::string> ("flooding")) << flood->stderrText();
    const double cpu_before = cpu_seconds (bridge->pid());
    const auto overflows_before = listen_overflows (bridge->pid());
    const auto flood_started = std::chrono::steady_clock::now();

    constexpr int NEW_SESSIONS = 20;
    int admitted = 0;
    // One page at a time: each stays open through its pause of 200 ms and closes at the end of its
    // round. The 20 pauses alone make the measured time at least 4 seconds.
    for (int i = 0; i < NEW_SESSIONS; ++i)
    {
        Page page (network);
        EXPECT_TRUE (page.ready()) << "new session " << i << " of this user during the flood: " << page.failure();
        admitted += page.ready() ? 1 : 0;
        std::this_thread::sleep_for (200ms);
    }
    // The time and both differences are taken before the flood is stopped, so they cover the same
    // stretch.
    const double flood_seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - flood_started).count();
    const double cpu_used = cpu_seconds (bridge->pid()) - cpu_before;
    const auto overflows = listen_overflows (bridge->pid()) - overflows_before;

    // On SIGTERM the flood's threads finish their current connection, which may wait up to 2 s for
    // a byte, and only then are the totals printed.
    flood->kill (SIGTERM);
    ASSERT_EQ (flood->wait (30s), 0);
    const auto counts = flood->readLine (5s).value_or ("");
    pulling.store (false);
    // From here on the stream and pull_failure may be read without a lock, as their only writer
    // has ended.
    puller.join();
    const auto during_flood = stream.frames - before_flood;

    EXPECT_EQ (admitted, NEW_SESSIONS);
    EXPECT_EQ (overflows, 0u) << "the accept queue was full: this user's connections were dropped with the flood's";
    EXPECT_TRUE (pull_failure.empty()) << pull_failure;
    EXPECT_FALSE (stream.malformed);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE (stream.jumps.empty()) << "the pulled audio jumped from position " << stream.jumps.front().first << " to "
                                       << stream.jumps.front().second;
    // One second of audio at the JACK server's rate of 48000, well below the 4 seconds or more
    // that the flood lasts.
    EXPECT_GT (during_flood, 48000u) << "the track's audio kept coming during the flood";

    std::smatch got;
    ASSERT_TRUE (std::regex_match (counts, got, std::regex ("connections ([0-9]+) answered ([0-9]+)"))) << counts;
    EXPECT_GE (std::stoul (got[1]), 256u) << "the flood reached the bridge";
    // The flood counts a connection as answered on any byte received, so even an HTTP error reply
    // would fail this.
    EXPECT_EQ (got[2], "0") << "another account's connection got an answer";
    std::printf ("flood of %s connections in %.1f s: the bridge used %.2f CPU seconds (%.0f %% of a core), %llu overflows of its accept queue\n",
                 got[1].str().c_str(), flood_seconds, cpu_used, 100.0 * cpu_used / flood_seconds,
                 static_cast<unsigned long long> (overflows));

    // The refusals' lines are bounded: some one by one, the rest counted in a summary line.
    EXPECT_TRUE (logged_within (run, " more connections of other accounts or unknown owners in the last ", 30s)) << run.log();
    const auto lines = lines_of (run.log());
    const auto refused_one_by_one = std::count_if (lines.begin(), lines.end(), [] (const std::string& line) {
        return line.find ("[bridge] refused a connection ") != std::string::npos;
    });
    // Allows ten single lines per 10 seconds, with two more windows for those only partly inside
    // the measured time. The division drops the remainder: 5.3 s allows 10 * (0 + 2) = 20 lines,
    // 12 s allows 30.
    EXPECT_LE (refused_one_by_one, 10 * (static_cast<long> (flood_seconds) / 10 + 2));
    EXPECT_EQ (run.log().find ("too many concurrent sessions"), std::string::npos);

    bridge->kill (SIGTERM);
    EXPECT_EQ (bridge->wait (10s), 0);
}

// Any account may make /tmp/tovel-<uid> before this user's bridge does. That folder is refused,
// as it must be, but recording goes on in a private folder that nobody can guess.
TEST_F (OtherAccounts, APerUserTemporaryFolderThatCannotBeOursIsReplacedByAPrivateOne)
{
    // The HOME of the run lies outside /tmp, which the bridge sees replaced.
    tovel_test::ScopedEnv env;
    env.set ("TOVEL_TEST_TMP", "/var/tmp");
    const std::string mine = "tovel-" + std::to_string (::getuid());
    struct Case
    {
        const char* name;
        std::function<void (const fs::path&)> squat;
        std::string why;
    };
    // The last case links to a real folder, so a check that follows links would see a directory;
    // the expected reason holds only if the entry itself is examined.
    const Case cases[] = {
        { "a folder of another account",
          [&] (const fs::path& tmp) {
              fs::create_directory (tmp / mine);
              ASSERT_EQ (::chown ((tmp / mine).c_str(), other.uid(), other.uid()), 0);
              // With mode 0777 this user could write there, so the refusal has to rest on the
              // owner and not on missing access.
              ASSERT_EQ (::chmod ((tmp / mine).c_str(), 0777), 0);
          },
          "owned by another user" },
        { "a plain file", [&] (const fs::path& tmp) { std::ofstream (tmp / mine) << "not a folder"; }, "not a directory" },
        { "a link to a folder", [&] (const fs::path& tmp) { fs::create_directory_symlink ("/var/tmp", tmp / mine); }, "not a directory" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        tovel_test::TempDir tmp;
        // The mode /tmp usually has: everyone may create entries, and the sticky bit keeps others
        // from removing them.
        ASSERT_EQ (::chmod (tmp.path().c_str(), 01777), 0);
        c.squat (tmp.path());
        struct stat squatted {};
        // lstat looks at a link itself and not at its target; this is the state compared at the
        // end of the round.
        ASSERT_EQ (::lstat ((tmp.path() / mine).c_str(), &squatted), 0);

        BridgeRun run;
        auto bridge = run.start_listening ({ "--startup" }, { .network = &network, .tmp = tmp.path(), .env = { "-TMPDIR" } });
        ASSERT_TRUE (bridge);
        ASSERT_TRUE (logged_within (run, " instead")) << run.log();
        std::smatch found;
        // Kept in a variable because the match results point into the string they were found in.
        const auto log = run.log();
        ASSERT_TRUE (std::regex_search (log, found,
                                        std::regex ("warning: temporary folder /tmp/" + mine + ": " + c.why
                                                    + "; recordings go to (/tmp/" + mine + "-[A-Za-z0-9]{6}) instead")))
            << log;
        const std::string folder = found[1];
        // The bridge names the folder as it sees it, under /tmp; the test finds the same folder
        // under tmp, so /tmp/tovel-1000-Ab12Cd is looked up as tovel-1000-Ab12Cd in there.
        const auto outside = tmp.path() / fs::path (folder).filename();
        struct stat info {};
        ASSERT_EQ (::lstat (outside.c_str(), &info), 0);
        EXPECT_TRUE (S_ISDIR (info.st_mode));
        EXPECT_EQ (info.st_mode & 07777, 0700u);
        EXPECT_EQ (info.st_uid, ::getuid());

        Page page (network);
        ASSERT_TRUE (page.ready());
        const auto bounce = page.call ("vst3_bounce_temp_path");
        ASSERT_EQ (bounce.value ("ok", false), true) << bounce.dump();
        const std::string path = bounce["data"];
        EXPECT_EQ (fs::path (path).parent_path(), folder) << "bounces go to the private folder";
        EXPECT_TRUE (fs::exists (outside / fs::path (path).filename())) << "the bounce file was made there";
        const auto freeze = page.call ("vst3_temp_freeze_path", { { "trackId", "t1" } });
        EXPECT_EQ (freeze.value ("data", std::string()), folder + "/tovel-freeze-t1.wav") << "and freezes, for the bridge's life";

        // Written through the test's path and read through the bridge's. The nine bytes are no
        // complete WAV file, so this checks access to the folder and not the audio.
        std::ofstream (outside / "take.wav") << "RIFF take";
        const auto read = page.call ("vst3_read_wav", { { "path", folder + "/take.wav" } });
        EXPECT_EQ (read.value ("ok", false), true) << "a recording there is read back: " << read.dump();

        struct stat after {};
        ASSERT_EQ (::lstat ((tmp.path() / mine).c_str(), &after), 0);
        EXPECT_EQ (after.st_uid, squatted.st_uid) << "the other account's entry is left as it was";
        // The mode includes the type of the entry, so a folder put in place of the file or link
        // would show here too.
        EXPECT_EQ (after.st_mode, squatted.st_mode);
        bridge->kill (SIGTERM);
        EXPECT_EQ (bridge->wait (10s), 0);
    }
}
} // namespace
