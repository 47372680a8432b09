/*
 * Tests the bridge log by what it leaves behind: the text on stdout, bridge.log with its one older
 * file, and the list that warnings() returns. Tests that write lines first make a TempHome, so
 * log_file() leads into a folder of their own, and capture stdout to compare it or keep it out of
 * the test report. The warnings work without the folder, so a fresh one is no reason to expect an
 * empty list. The later tests fill the log past its limit, from one thread and from several.
 */
#include "bridge/base/log.h"

#include "bridge/session/core/config_dir.h"
#include "test_support/Eventually.h"
#include "test_support/FileText.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using namespace bridge::base;

using tovel_test::read_file;

// Asks for the folder at each call, so the path follows the environment TempHome has set; call it
// only while that object lives.
fs::path log_file() { return tovel_session_lib::config_dir() / "bridge.log"; }

TEST (BridgeLog, WarningWords)
{
    struct Case
    {
        const char* line;
        bool warning;
    };
    // Upper and lower case count alike, but the words must match as listed: "REFUSED" and
    // "Refusing" are warnings, while "fail" without its ending and "toomany" without the space are
    // not.
    const Case cases[] = {
        { "[bridge] preflight REFUSED for origin https://x", true },
        { "[bridge] Refusing a 17th connection", true },
        { "FATAL: rackmond not found next to Tovel Bridge", true },
        { "[bridge] WARNING: settings did not parse", true },
        { "[bridge] handshake rejected", true },
        { "[bridge] restart validation failed: x", true },
        { "[bridge] Too Many requests", true },
        { "[bridge] browser connected", false },
        { "[bridge] fail and warn are not words of the list", false },
        { "[bridge] toomany", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (is_warning_line (c.line), c.warning) << c.line;
}

TEST (BridgeLog, EachCallIsOneLineOnStdoutAndInTheFile)
{
    tovel_test::TempHome home;
    testing::internal::CaptureStdout();
    log_line ("[bridge] browser connected");
    // One call must stay one line even when the text holds line breaks: the newline between a and
    // b becomes a backslash and an n, and bytes without a short form are written as hex. Double
    // quotes pass unchanged.
    log_line ("[bridge] device \"a\nb\" picked\r\t\x01\x7f end");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string expected = "[bridge] browser connected\n[bridge] device \"a\\nb\" picked\\r\\t\\x01\\x7f end\n";
    EXPECT_EQ (out, expected);
    EXPECT_EQ (read_file (log_file()), expected);
}

TEST (BridgeLog, KeepsTheNewestFiftyWarningLines)
{
    tovel_test::TempHome home;
    testing::internal::CaptureStdout();
    log_line ("[bridge] browser connected");
    // Numbers 0 to 50 make 51 warnings, one more than the list holds, so number 0 must drop out.
    // They also push out whatever stood in the list before, which is why the whole list can be
    // compared.
    for (int i = 0; i < 51; ++i)
        log_line ("[bridge] Failed attempt " + std::to_string (i));
    log_line ("[bridge] browser left");
    (void) testing::internal::GetCapturedStdout();
    std::vector<std::string> expected;
    for (int i = 1; i < 51; ++i)
        expected.push_back ("[bridge] Failed attempt " + std::to_string (i));
    EXPECT_EQ (warnings(), expected) << "oldest first, as given, ordinary lines left out";
}

TEST (BridgeLog, AnUnwritableSupportFolderStillPrintsAndKeepsWarnings)
{
    tovel_test::TempHome home;
    // A file where the folder should be stops even root.
    const auto blocker = home.home() / "blocker";
    std::ofstream (blocker) << "x";
    home.env().set ("XDG_CONFIG_HOME", blocker.string());
    testing::internal::CaptureStdout();
    log_line ("[bridge] uninstall failed: nowhere to write");
    EXPECT_EQ (testing::internal::GetCapturedStdout(), "[bridge] uninstall failed: nowhere to write\n");
    // Only the last entry is checked, since older warnings may stand before it.
    EXPECT_EQ (warnings().back(), "[bridge] uninstall failed: nowhere to write");
    EXPECT_EQ (read_file (blocker), "x");
}

TEST (BridgeLog, LinesFromManyThreadsNeverInterleave)
{
    tovel_test::TempHome home;
    // 8 threads times 200 lines of 419 bytes, newline included, is about 670 kB. This must stay
    // below the rotation limit, because only the lines in bridge.log are counted.
    constexpr int THREADS = 8, LINES = 200;
    testing::internal::CaptureStdout();
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back ([t] {
            for (int i = 0; i < LINES; ++i)
                log_line ("[bridge] thread " + std::to_string (t) + " " + std::string (400, char ('a' + t)));
        });
    for (auto& w : writers)
        w.join();
    (void) testing::internal::GetCapturedStdout();
    std::istringstream in (read_file (log_file()));
    int count = 0;
    for (std::string line; std::getline (in, line); ++count)
    {
        ASSERT_GE (line.size(), 20u);
        // The prefix "[bridge] thread " is 16 characters long, so index 16 holds the thread's
        // number. Reading one digit is enough only while THREADS is at most ten.
        const int t = line[16] - '0';
        EXPECT_EQ (line, "[bridge] thread " + std::to_string (t) + " " + std::string (400, char ('a' + t)));
    }
    EXPECT_EQ (count, THREADS * LINES);
}
} // namespace

namespace
{
TEST (BridgeLog, QuotedOutsideTextIsCutAndMarked)
{
    const std::string euro = "\xE2\x82\xAC";
    struct Case
    {
        const char* name;
        std::string outside;
        std::string quoted;
    };
    // The totals written out here fit a QUOTE_LIMIT of 200 and count the bytes before the cut: 199
    // + 3 + 4 is 206, and 200 + 1 is 201. Escaping comes after the cut, so 200 newlines give 400
    // characters and the result can be longer than the limit.
    const Case cases[] = {
        { "short text as it is", "https://example.test", "https://example.test" },
        { "control characters escaped", "a\nb\x01", "a\\nb\\x01" },
        { "exactly the limit is kept whole", std::string (QUOTE_LIMIT, 'o'), std::string (QUOTE_LIMIT, 'o') },
        { "a long origin keeps its head", std::string (1900, 'o'), std::string (QUOTE_LIMIT, 'o') + "\u2026 [cut, 1900 bytes in all]" },
        { "a character across the limit is left out whole", std::string (QUOTE_LIMIT - 1, 'o') + euro + "tail",
          std::string (QUOTE_LIMIT - 1, 'o') + "\u2026 [cut, 206 bytes in all]" },
        { "the head is escaped after the cut", std::string (QUOTE_LIMIT, '\n') + "x",
          [] { std::string s; for (std::size_t i = 0; i < QUOTE_LIMIT; ++i) s += "\\n"; return s; }() + "\u2026 [cut, 201 bytes in all]" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (quote (c.outside), c.quoted) << c.name;
}

TEST (BridgeLog, ALineOverTheLimitIsCut)
{
    tovel_test::TempHome home;
    testing::internal::CaptureStdout();
    log_line ("[bridge] device " + std::string (100000, 'd'));
    const std::string out = testing::internal::GetCapturedStdout();
    // The prefix takes 16 bytes, which leaves LINE_LIMIT - 16 for the d's and makes 16 + 100000 =
    // 100016 in all. The mark and the newline are added past the limit.
    const std::string expected = "[bridge] device " + std::string (LINE_LIMIT - 16, 'd') + "\u2026 [cut, 100016 bytes in all]\n";
    EXPECT_EQ (out, expected);
    EXPECT_EQ (read_file (log_file()), expected);
}

// Once the file would pass the limit it becomes bridge.log.1 (the one older file kept) and a new
// bridge.log begins; lines are never torn or lost across the move, also with many writers.
TEST (BridgeLog, AFullLogIsMovedAsideOnce)
{
    tovel_test::TempHome home;
    const auto older = fs::path (log_file().string() + ".1");
    constexpr int THREADS = 8;
    // A line is a little under 4000 bytes, so this passes the limit once and stays far from a
    // second move. With a limit of 4194304 bytes it gives 4194304 / 4000 / 8 + 20 = 151 lines a
    // thread, 1208 in all.
    constexpr std::size_t PER_THREAD = LOG_ROTATE_BYTES / 4000 / THREADS + 20;
    testing::internal::CaptureStdout();
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back ([t] {
            for (std::size_t i = 0; i < PER_THREAD; ++i)
                log_line ("[bridge] writer " + std::to_string (t) + " " + std::to_string (i) + " " + std::string (3970, char ('a' + t)));
        });
    for (auto& w : writers)
        w.join();
    (void) testing::internal::GetCapturedStdout();

    ASSERT_TRUE (fs::exists (older));
    EXPECT_FALSE (fs::exists (log_file().string() + ".2"));
    EXPECT_LE (fs::file_size (log_file()), LOG_ROTATE_BYTES);
    // Writers that opened the old file just before the move finish their line there.
    EXPECT_LE (fs::file_size (older), LOG_ROTATE_BYTES + THREADS * 4000);
    // A move comes when the next line would no longer fit, so the older file is within one line of
    // full. A second move would put the short remainder in its place.
    EXPECT_GE (fs::file_size (older), LOG_ROTATE_BYTES - 4000) << "moved twice: the older file was replaced by a new one";
    std::size_t lines = 0;
    for (const auto& file : { older, log_file() })
    {
        std::istringstream in (read_file (file));
        for (std::string line; std::getline (in, line); ++lines)
        {
            ASSERT_GE (line.size(), 20u);
            // Writer 2 fills with 'c', and 'c' - 'a' gives the digit 2 back. The last 3970 bytes
            // must all be that letter and the start must name the same writer, so a mix of two
            // writers' lines shows.
            const char fill = line.back();
            EXPECT_EQ (line.find_first_not_of (fill, line.size() - 3970), std::string::npos) << "a torn line in " << file;
            EXPECT_EQ (line.substr (0, 17), "[bridge] writer " + std::string (1, char ('0' + (fill - 'a'))));
        }
    }
    EXPECT_EQ (lines, THREADS * PER_THREAD) << "one move within the run keeps every line";

    // Two more moves: the older file now holds only later lines.
    testing::internal::CaptureStdout();
    // At 3996 bytes a line this adds about twice the limit to what is left in bridge.log. The
    // first move still takes writer lines along; the second replaces that file with later lines
    // alone.
    for (std::size_t i = 0; i < 2 * LOG_ROTATE_BYTES / 4000 + 10; ++i)
        log_line ("[bridge] later " + std::string (3980, 'z'));
    (void) testing::internal::GetCapturedStdout();
    EXPECT_EQ (read_file (older).find ("[bridge] writer "), std::string::npos);
    EXPECT_NE (read_file (older).find ("[bridge] later "), std::string::npos);
    EXPECT_FALSE (fs::exists (log_file().string() + ".2"));
}

// Writers that found the log full while another bridge held it and moved it aside find the name
// on a new file once they get the lock: they write there and move nothing, so the older log the
// other bridge kept is not replaced by a nearly empty one.
TEST (BridgeLog, WritersThatWaitedForAnotherBridgesMoveMoveNothing)
{
    tovel_test::TempHome home;
    testing::internal::CaptureStdout();
    log_line ("[bridge] first");
    (void) testing::internal::GetCapturedStdout();
    const auto file = log_file();
    const auto older = fs::path (file.string() + ".1");
    // Growing the file adds zero bytes up to exactly the limit, so no further line fits and the
    // writers below find the log full.
    fs::resize_file (file, LOG_ROTATE_BYTES);
    const std::string full = read_file (file);

    // The other bridge: it holds the full log's lock until it has moved the log aside.
    const int held = ::open (file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE (held, 0);
    ASSERT_EQ (::flock (held, LOCK_EX), 0);
    struct stat status {};
    ASSERT_EQ (::fstat (held, &status), 0);
    // Blocked waiters of a lock show in /proc/locks as "->" rows naming the file's inode.
    const std::string inode = ":" + std::to_string (status.st_ino) + " ";
    const auto waiting = [&] {
        std::istringstream locks (read_file ("/proc/locks"));
        int count = 0;
        for (std::string line; std::getline (locks, line);)
            count += line.find (" -> ") != std::string::npos && line.find (inode) != std::string::npos;
        return count;
    };
    constexpr int THREADS = 4;
    testing::internal::CaptureStdout();
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back ([t] { log_line ("[bridge] waited " + std::to_string (t)); });
    // The result is only stored here: a failed ASSERT would return while the threads are still
    // joinable, and destroying those ends the process. It is checked after the joins.
    const bool blocked = tovel_test::eventually ([&] { return waiting() == THREADS; }, std::chrono::seconds (10),
                                                 std::chrono::milliseconds (5));
    // A rename keeps the inode, so the lock and its waiters stay with the moved file while the
    // name goes to a new one. Both steps must come before close() releases the lock, or a woken
    // writer could find the full log still in place.
    fs::rename (file, older);
    std::ofstream (file) << "[bridge] the other bridge's next line\n";
    ::close (held);
    for (auto& w : writers)
        w.join();
    (void) testing::internal::GetCapturedStdout();
    ASSERT_TRUE (blocked) << "the writers did not wait for the lock";

    const auto kept = read_file (older);
    // EXPECT_EQ would print both strings on a failure, and they are as long as the whole log.
    EXPECT_TRUE (kept == full) << "the older log was replaced: it holds " << kept.size() << " bytes, " << kept.substr (0, 80);
    EXPECT_FALSE (fs::exists (file.string() + ".2"));
    const auto now = read_file (file);
    EXPECT_EQ (now.rfind ("[bridge] the other bridge's next line\n", 0), 0u) << now;
    for (int t = 0; t < THREADS; ++t)
        EXPECT_NE (now.find ("[bridge] waited " + std::to_string (t) + "\n"), std::string::npos) << now;
}

// The bound as a figure of its own: five million bytes of lines leave bridge.log at no more than
// 4 MiB, the rest moved aside.
TEST (BridgeLog, ALogIsMovedAsideBeforeItPassesFourMiB)
{
    tovel_test::TempHome home;
    testing::internal::CaptureStdout();
    // 1250 lines of 14 + 3990 + 1 = 4005 bytes make 5006250 bytes, more than 4194304 but less than
    // twice that. The bound is spelled out below, so raising LOG_ROTATE_BYTES beyond it is noticed
    // here.
    for (int i = 0; i < 1250; ++i)
        log_line ("[bridge] line " + std::string (3990, 'q'));
    (void) testing::internal::GetCapturedStdout();
    ASSERT_TRUE (fs::exists (log_file().string() + ".1"));
    EXPECT_LE (fs::file_size (log_file()), 4u * 1024 * 1024);
    EXPECT_LE (fs::file_size (log_file().string() + ".1"), 4u * 1024 * 1024);
}

// A page repeating a refused request at full speed: every line reaches the file, but the warnings
// keep one line a second from that place in the code, so a real warning is not pushed out.
TEST (BridgeLog, PeerLinesAreKeptOnceASecondForEachPlace)
{
    tovel_test::TempHome home;
    testing::internal::CaptureStdout();
    log_line ("[bridge] WARNING: a real one");
    // Taken before the first peer line, so the span covers the whole loop. It is rounded down: a
    // loop of 2.4 seconds gives 2, and lines kept at about 0, 1 and 2 seconds make the 3 that
    // seconds + 1 allows.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i)
        log_peer_line ("[bridge] private-network preflight REFUSED for origin: " + quote (std::string (1900, 'o')));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds> (std::chrono::steady_clock::now() - started).count();
    log_peer_line ("[bridge] rejected origin: another place");
    (void) testing::internal::GetCapturedStdout();

    const auto kept = warnings();
    const auto refused = std::count_if (kept.begin(), kept.end(), [] (const std::string& line) { return line.find ("REFUSED") != std::string::npos; });
    EXPECT_GE (refused, 1);
    EXPECT_LE (refused, seconds + 1);
    EXPECT_NE (std::find (kept.begin(), kept.end(), "[bridge] WARNING: a real one"), kept.end());
    EXPECT_EQ (kept.back(), "[bridge] rejected origin: another place") << "each place has its own second";

    std::istringstream file (read_file (log_file()));
    std::size_t lines = 0;
    // 55 bytes of prefix, 200 of the quoted head and 28 of the cut mark make 283.
    for (std::string line; std::getline (file, line); ++lines)
        EXPECT_LT (line.size(), 300u) << "each quotes at most its head";
    // One real warning, 300 repeated lines and one from the other place.
    EXPECT_EQ (lines, 302u) << "the file keeps every line";

    std::this_thread::sleep_for (std::chrono::milliseconds (1100));
    testing::internal::CaptureStdout();
    // Both calls come from one place within the same second, so only the first is kept as a
    // warning.
    for (int i = 0; i < 2; ++i)
        log_peer_line ("[bridge] private-network preflight REFUSED for origin: next second");
    (void) testing::internal::GetCapturedStdout();
    const auto later = warnings();
    EXPECT_EQ (std::count (later.begin(), later.end(), "[bridge] private-network preflight REFUSED for origin: next second"), 1);
}
} // namespace
