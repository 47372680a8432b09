// The menu-bar loop's handler in this process: what each lifecycle event does in one pass, and
// that a hidden settings window still takes its background threads' messages.
#include "bridge/shell/lifecycle_app.h"

#include "bridge/session/core/config_dir.h"
#include "bridge/session/engines/engine_queries.h"
#include "bridge/session/engines/vst3_processes.h"
#include "bridge/shell/bridge_app.h"
#include "bridge/shell/tests/tray_host.h"
#include "test_support/FileText.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>
#include <glib.h>

// Last: Xlib's macros (None, Status) would clash with the headers above.
#include "test_support/bridge/x_window.h"
#include "test_support/Eventually.h"

#include <fstream>
#include <iterator>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using namespace bridge::shell;
using namespace bridge::shell::ui;
using namespace std::chrono_literals;

using tovel_test::read_file;

// Steps on by one character after a hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t count_of (const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (auto at = text.find (what); at != std::string::npos; at = text.find (what, at + 1))
        ++n;
    return n;
}

TEST (LifecycleApp, EachEventOfAPass)
{
    const std::string quit_line = "[bridge] lifecycle Quit completed; exiting Bridge";
    const std::string settings_line = "[bridge] opening Settings from the menu-bar request";
    const std::string guidance = "and use Restart after update there.";
    struct Case
    {
        const char* name;
        std::vector<LifecycleEvent> events;
        // A count of 0 asserts that the text is absent, which is how the last case shows that a
        // restart after a quit is dropped.
        std::vector<std::pair<std::string, size_t>> logged; // text, times
        bool exits;
        bool opens_log = false;
    };
    // An event can hold a link, a reopen, a control request or a menu action, and Settings and
    // Quit have the same effect from the socket as from the menu. In the last case five events
    // give one quit line, no guidance and one Settings line: a quit does not end the pass, it only
    // makes later quits and restarts in it void.
    const Case cases[] = {
        { "a valid link only logs", { { LifecycleEvent::Url { "tovelsession://connect?t=1234" } } },
          { { "[bridge] accepted the registered Connect URL", 1 } }, false },
        { "a link the check refuses only logs", { { LifecycleEvent::Url { "tovelsession://elsewhere" } } },
          { { "[bridge] ignored an unsupported tovelsession URL", 1 } }, false },
        { "a reopen asks for Settings", { { LifecycleEvent::Reopen {} } }, { { "[bridge] desktop reopen requested Settings", 1 } }, false },
        { "a Connect request only logs", { { ControlRequest::Connect } }, { { "[bridge] routed Connect to the running Bridge", 1 } }, false },
        { "Settings from the socket and the menu", { { ControlRequest::Settings }, { MenuAction::Settings } }, { { settings_line, 2 } }, false },
        { "Open Log hands the log to the desktop", { { MenuAction::OpenLog } }, {}, false, true },
        { "a restart of a copy that is not installed shows the guidance", { { MenuAction::Restart } }, { { guidance, 1 } }, false },
        { "Quit from the socket", { { ControlRequest::Quit } }, { { quit_line, 1 } }, true },
        { "after a quit, the pass's further quits and restarts are ignored and the rest is handled",
          { { MenuAction::Quit }, { ControlRequest::Quit }, { MenuAction::Restart }, { ControlRequest::Restart }, { MenuAction::Settings } },
          { { quit_line, 1 }, { guidance, 0 }, { settings_line, 1 } }, true },
    };
    for (const auto& c : cases)
    {
        // A new HOME for each case starts an empty log, without which the exact counts would
        // include lines of earlier cases.
        tovel_test::TempHome home;
        home.env().unset ("DISPLAY"); // no tray, no window: the events alone
        const fs::path tools = home.home() / "tools";
        fs::create_directories (tools);
        fs::create_symlink (TOVEL_TEST_PROGRAM_DIR "/fake_desktop_tool", tools / "xdg-open");
        home.env().set ("PATH", tools.string() + ":" + std::getenv ("PATH"));
        home.env().set ("TOVEL_FAKE_TOOL_LOG", (home.home() / "tool-calls").string());

        auto [sender, receiver] = lifecycle_channel();
        // Sent before the handler exists: the channel keeps them in order, and the one pass below
        // takes them all.
        for (const auto& e : c.events)
            ASSERT_TRUE (sender.send (e).ok());
        LifecycleApp app (false, sender, std::move (receiver), g_main_context_default());
        app.resumed();
        app.about_to_wait();

        const auto log = read_file (tovel_session_lib::config_dir() / "bridge.log");
        for (const auto& [text, times] : c.logged)
            EXPECT_EQ (count_of (log, text), times) << c.name << ": " << text << " in\n" << log;
        EXPECT_EQ (app.exit_requested(), c.exits) << c.name;
        if (c.opens_log)
        {
            // The tool is a process of its own and may write its record after the pass has
            // returned. The result of the wait is not checked, because the comparison that follows
            // fails with the actual content.
            tovel_test::eventually ([&] { return ! read_file (home.home() / "tool-calls").empty(); }, 2s, 10ms);
            EXPECT_EQ (read_file (home.home() / "tool-calls"), "xdg-open\x1f" + (tovel_session_lib::config_dir() / "bridge.log").string() + "\n")
                << c.name;
        }
    }
}

// Runs the handler with a real display and a tray, and drives its loop by hand until a change made
// outside the window has reached the window's state, all without the window being shown.
TEST (LifecycleApp, AHiddenWindowKeepsTakingItsMessages)
{
    shell_test::XScreen screen;
    if (! screen.open())
        GTEST_SKIP() << "no X display";
    tovel_test::TempHome home;
    shell_test::TrayHost tray;
    ASSERT_TRUE (tray.ready());
    // The environment has to be complete before resumed(), which creates the window and the status
    // item; GIO, for one, chooses its default back ends once per process.
    home.env().set ("DBUS_SESSION_BUS_ADDRESS", tray.address());
    home.env().set ("NO_AT_BRIDGE", "1");
    home.env().set ("GIO_USE_VFS", "local");
    home.env().set ("GSETTINGS_BACKEND", "memory");

    auto [sender, receiver] = lifecycle_channel();
    LifecycleApp app (false, sender, std::move (receiver), g_main_context_default());
    app.resumed();
    ASSERT_NE (app.settings_app(), nullptr) << "the window exists, hidden";
    // The handler runs inside the test program, so the window belongs to this process id.
    const auto window = screen.window_of (::getpid(), "Tovel Session Bridge");
    ASSERT_TRUE (window);

    tovel_session_lib::vst3_host::set_buffer_size (512);
    // Both conditions must hold at once. The tray is asked with a zero wait because this thread
    // also drives the main context, and blocking here would hold up the work being waited for.
    const auto settled = [&] { return app.settings_app()->state().requested_buffer == 512 && tray.wait_for_item (0ms); };
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (! settled() && std::chrono::steady_clock::now() < until)
    {
        // Each round does one pass of the handler and one step of the GLib context; FALSE keeps
        // that step from blocking when nothing is pending, so the five-second limit is still
        // checked.
        app.about_to_wait();
        g_main_context_iteration (g_main_context_default(), FALSE);
        std::this_thread::sleep_for (20ms);
    }
    // The value is global to the process, so it is put back before the checks, whatever their
    // outcome, for the tests that follow. The window's state is a copy and still holds 512.
    tovel_session_lib::vst3_host::REQUESTED_BUFFER.store (0);
    EXPECT_EQ (app.settings_app()->state().requested_buffer, 512u) << "the status thread's report was taken";
    EXPECT_TRUE (tray.wait_for_item (0ms)) << "the status item is there, so nothing showed the window";
    EXPECT_FALSE (screen.viewable (*window)) << "the window stayed hidden all along";
}
} // namespace
