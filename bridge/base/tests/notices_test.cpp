#include "bridge/base/notices.h"

#include "bridge/session/core/config_dir.h"
#include "test_support/Eventually.h"
#include "test_support/FileText.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bridge::base::native_notice;
using bridge::base::open_path;

using tovel_test::read_file;

/** A temporary HOME whose PATH holds recording stand-ins for zenity and xdg-open. */
struct Desktop
{
    tovel_test::TempHome home;
    // tools and calls are built from home, so home must stay declared before them.
    fs::path tools = home.home() / "tools";
    fs::path calls = home.home() / "tool-calls";

    explicit Desktop (bool withTools = true)
    {
        fs::create_directories (tools);
        if (withTools)
            for (const char* name : { "zenity", "xdg-open" })
                fs::create_symlink (fs::path (TOVEL_TEST_PROGRAM_DIR) / "fake_desktop_tool", tools / name);
        // PATH is replaced and not extended: with withTools false no zenity can be found, and a
        // real one on the machine is never started.
        home.env().set ("PATH", tools.string());
        home.env().set ("TOVEL_FAKE_TOOL_LOG", calls.string());
        home.env().set ("DISPLAY", ":77");
    }
    std::string log() const { return read_file (tovel_session_lib::config_dir() / "bridge.log"); }
};

const std::string TEXT = "Tovel Bridge could not start.\n\nSee bridge.log for details.";
// Both the recorded call and the log line show the two newlines as a backslash and an n, which
// keeps each record on one line.
const std::string ESCAPED = "Tovel Bridge could not start.\\n\\nSee bridge.log for details.";

TEST (NativeNotice, ShownOnTheMainThreadOrLoggedWhenItCannotBe)
{
    struct Case
    {
        const char* name;
        bool tools;
        bool display;
        const char* exit;
        std::string calls;
        std::string log;
    };
    // A recorded call is the tool's name and its arguments, separated by the byte 0x1f and ended
    // by a newline.
    const std::string shown = "zenity\x1f--info\x1f--no-markup\x1f--title=Tovel Bridge\x1f--text=" + ESCAPED + "\n";
    const Case cases[] = {
        { "a display shows it through zenity", true, true, "0", shown, "" },
        { "no display: the log only", true, false, "0", "", "[bridge] notice: " + ESCAPED + "\n" },
        { "zenity failing: the log keeps it", true, true, "1", shown, "[bridge] notice: " + ESCAPED + "\n" },
        { "no zenity: the log keeps it", false, true, "0", "", "[bridge] notice: " + ESCAPED + "\n" },
    };
    for (const auto& c : cases)
    {
        Desktop desktop (c.tools);
        if (! c.display)
            desktop.home.env().unset ("DISPLAY");
        desktop.home.env().set ("TOVEL_FAKE_TOOL_EXIT", c.exit);
        testing::internal::CaptureStdout();
        native_notice (TEXT);
        (void) testing::internal::GetCapturedStdout();
        // An empty expectation means that the tool was not called or nothing was logged, so a file
        // that was never made has to read as empty.
        EXPECT_EQ (read_file (desktop.calls), c.calls) << c.name;
        EXPECT_EQ (desktop.log(), c.log) << c.name;
    }
}

TEST (NativeNotice, OffTheMainThreadOnlyLogs)
{
    Desktop desktop;
    testing::internal::CaptureStdout();
    // Tools and display are both present here, so the thread is the only reason for not showing
    // the notice.
    std::thread ([] { native_notice ("page asked"); }).join();
    (void) testing::internal::GetCapturedStdout();
    EXPECT_EQ (desktop.log(), "[bridge] cannot show a macOS notice off the main thread: page asked\n");
    EXPECT_EQ (read_file (desktop.calls), "") << "no window from a connection thread";
}

TEST (OpenPath, HandsAnAbsolutePathToXdgOpen)
{
    struct Case
    {
        const char* name;
        fs::path given;
        std::string expected;
    };
    Desktop desktop;
    const auto cwd = fs::current_path();
    const Case cases[] = {
        { "an absolute path as it is", "/var/log/bridge.log", "/var/log/bridge.log" },
        { "a relative path that looks like an option", "--help", (cwd / "--help").string() },
    };
    for (const auto& c : cases)
    {
        // Without this the wait below would end at once on the record of the case before.
        fs::remove (desktop.calls);
        open_path (c.given);
        // The call may be recorded only after open_path() has returned, so the record is polled;
        // if none comes, the comparison below fails.
        tovel_test::eventually ([&] { return ! read_file (desktop.calls).empty(); }, 5s, 10ms);
        EXPECT_EQ (read_file (desktop.calls), "xdg-open\x1f" + c.expected + "\n") << c.name;
    }
}
} // namespace
