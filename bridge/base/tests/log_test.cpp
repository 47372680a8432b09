#include "bridge/base/log.h"

#include "bridge/session/config_dir.h"
#include "test_support/FileText.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace
{
namespace fs = std::filesystem;
using namespace bridge::base;

using tovel_test::read_file;

fs::path log_file() { return tovel_session_lib::config_dir() / "bridge.log"; }

TEST (BridgeLog, WarningWords)
{
    struct Case
    {
        const char* line;
        bool warning;
    };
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
    EXPECT_EQ (warnings().back(), "[bridge] uninstall failed: nowhere to write");
    EXPECT_EQ (read_file (blocker), "x");
}

TEST (BridgeLog, LinesFromManyThreadsNeverInterleave)
{
    tovel_test::TempHome home;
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
        const int t = line[16] - '0';
        EXPECT_EQ (line, "[bridge] thread " + std::to_string (t) + " " + std::string (400, char ('a' + t)));
    }
    EXPECT_EQ (count, THREADS * LINES);
}
} // namespace
