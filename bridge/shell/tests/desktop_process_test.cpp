// tovel-bridge's desktop face as a user meets it: the real program (with the real rackmond beside
// it) on the test's X display, in a network namespace of its own so that port 47823 is private
// to it, with a temporary HOME, a private session bus carrying a tray host of the test's own,
// and recording stand-ins for zenity and xdg-open.
#include "bridge/server/tests/ws_test_client.h"
#include "bridge/shell/tests/tray_host.h"
#include "bridge/shell/tests/x_window.h"

#include "test_support/ChildProcess.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <sstream>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_test::Area;
using shell_test::MenuEntry;

const fs::path PROGRAMS = TOVEL_TEST_PROGRAM_DIR;
const char* const WINDOW_CLASS = "Tovel Session Bridge";

std::string read_file (const fs::path& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

template <typename Condition>
bool eventually (Condition condition, std::chrono::milliseconds limit = 10s)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for (20ms);
    }
    return true;
}

/** The bridge as a user starts it from a desktop session. */
class DesktopBridge
{
public:
    /** `bus`: the session bus address, empty for a desktop without one. */
    DesktopBridge (const std::vector<std::string>& args, const std::string& bus)
    {
        fs::create_directories (tools);
        for (const char* name : { "zenity", "xdg-open" })
            fs::create_symlink (PROGRAMS / "fake_desktop_tool", tools / name);
        std::vector<std::string> argv = { (PROGRAMS / "private_net_run").string(), "--",
                                          (fs::path (TOVEL_BIN_DIR) / "tovel-bridge").string() };
        argv.insert (argv.end(), args.begin(), args.end());
        child = std::make_unique<tovel_test::ChildProcess> (
            argv, std::vector<std::string> {
                      "HOME=" + home.home().string(),
                      "XDG_CONFIG_HOME=" + home.configHome().string(),
                      "XDG_DATA_HOME=" + home.dataHome().string(),
                      "TMPDIR=" + home.tmp().string(),
                      "PATH=" + tools.string(),
                      "TOVEL_FAKE_TOOL_LOG=" + calls.string(),
                      "TOVEL_BRIDGE_PACKAGE_VALIDATION=1",
                      bus.empty() ? "-DBUS_SESSION_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS=" + bus,
                      "-XDG_RUNTIME_DIR",
                      // Keep GTK from starting accessibility and file-system services on the bus.
                      "NO_AT_BRIDGE=1",
                      "GIO_USE_VFS=local",
                      "GSETTINGS_BACKEND=memory",
                  });
    }

    /** Waits for a stdout line containing the text; the lines read on the way are kept. */
    bool saw (const std::string& text, std::chrono::milliseconds timeout = 20s)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (output.find (text) == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > until)
                return false;
            if (auto line = child->readLine (100ms))
                output += *line + "\n";
        }
        return true;
    }

    /** A page of the studio connected to the bridge's port, inside its network namespace. */
    std::unique_ptr<ws_test::Client> page()
    {
        std::unique_ptr<ws_test::Client> client;
        std::thread ([&] {
            const int ns = ::open (("/proc/" + std::to_string (child->pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            if (ns >= 0 && ::setns (ns, CLONE_NEWNET) == 0)
                client = std::make_unique<ws_test::Client> (47823);
            if (ns >= 0)
                ::close (ns);
        }).join();
        return client;
    }

    /** Ends it with a signal and returns its exit code. */
    std::optional<int> stop (int signal = SIGTERM)
    {
        child->kill (signal);
        return child->wait (20s);
    }

    std::string log() const { return read_file (home.configHome() / "TovelBridge/bridge.log"); }
    /** The stand-in tools' calls, one line each: the tool's name and its arguments. */
    std::string tool_calls() const { return read_file (calls); }
    pid_t pid() const { return child->pid(); }

    std::unique_ptr<tovel_test::ChildProcess> child;

private:
    tovel_test::TempHome home;
    fs::path tools = home.home() / "tools";
    fs::path calls = home.home() / "tool-calls";
    std::string output;
};

class DesktopShell : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a private network namespace needs root";
        if (! screen.open())
            GTEST_SKIP() << "no X display";
    }

    /** The bridge's settings window, once it exists. */
    std::optional<Window> window_of (const DesktopBridge& bridge)
    {
        std::optional<Window> window;
        eventually ([&] { return (window = screen.window_of (bridge.pid(), WINDOW_CLASS)).has_value(); }, 20s);
        return window;
    }

    /** The window as it is drawn now: a capture after it has drawn at least two more frames. */
    std::optional<shell_test::Picture> picture_of (Window window)
    {
        std::this_thread::sleep_for (700ms);
        return screen.capture (window);
    }

    shell_test::XScreen screen;
};

/** The menu as a tray host shows it, without the host's own entry ids. */
std::vector<MenuEntry> without_ids (std::vector<MenuEntry> entries)
{
    for (auto& e : entries)
        e.id = 0;
    return entries;
}

std::vector<MenuEntry> expected_menu (const std::string& status)
{
    return {
        { 0, "", status, false },
        { 0, "separator", "", true },
        { 0, "", "Settings\u2026", true },
        { 0, "", "Open Log", true },
        { 0, "", "Restart after update", true },
        { 0, "separator", "", true },
        { 0, "", "Quit Tovel Bridge", true },
    };
}

int entry_id (const std::vector<MenuEntry>& menu, const std::string& label)
{
    for (const auto& e : menu)
        if (e.label == label)
            return e.id;
    return -1;
}

// Regions of the 560 x 420 window: the status card under the header, the bottom bar.
constexpr Area STATUS_CARD { 0, 36, 560, 84 };
constexpr Area BOTTOM_BAR { 0, 380, 560, 40 };

TEST_F (DesktopShell, WindowAndStatusItemFollowAPageAndTheMenuActs)
{
    shell_test::TrayHost tray;
    ASSERT_TRUE (tray.ready()) << "the private session bus did not start";
    DesktopBridge bridge ({ "--settings" }, tray.address());
    ASSERT_TRUE (bridge.saw ("listening on ws://127.0.0.1:47823"));

    // The window: shown at once, 560 x 420, drawn.
    const auto window = window_of (bridge);
    ASSERT_TRUE (window) << "no settings window appeared";
    EXPECT_TRUE (eventually ([&] { return screen.viewable (*window); })) << "--settings shows the window at once";
    EXPECT_EQ (screen.size (*window), (std::pair { 560, 420 }));
    ASSERT_TRUE (screen.redirect (*window));
    const auto waiting = picture_of (*window);
    ASSERT_TRUE (waiting);
    EXPECT_GT (shell_test::colour_count (*waiting, { 0, 0, 560, 420 }), 20u) << "the window is not blank";
    EXPECT_GT (shell_test::colour_count (*waiting, STATUS_CARD), 8u) << "the status card holds text";
    EXPECT_GT (shell_test::colour_count (*waiting, BOTTOM_BAR), 8u) << "the bottom bar holds text";
    EXPECT_GT (shell_test::pixels_near (*waiting, STATUS_CARD, 245, 115, 181), 20u) << "a pink dot while no page is there";

    // The status item and its menu, read as a tray host reads them.
    const auto item = tray.wait_for_item();
    ASSERT_TRUE (item) << "the bridge registered no status item";
    EXPECT_EQ (tray.item_property (*item, "Title"), "Tovel Bridge");
    EXPECT_EQ (tray.item_property (*item, "IconName"), "tovel-bridge");
    EXPECT_EQ (tray.item_property (*item, "Status"), "Active");
    const fs::path icon = fs::path (tray.item_property (*item, "IconThemePath")) / "tovel-bridge.png";
    EXPECT_TRUE (read_file (icon).starts_with ("\x89PNG")) << icon;
    const std::string waiting_text = "Tovel Bridge \u2014 Waiting for Studio";
    auto menu = tray.menu (*item);
    EXPECT_EQ (without_ids (menu), expected_menu (waiting_text));

    // A page connects: the menu's status entry and the window follow within 500 ms.
    auto page = bridge.page();
    ASSERT_TRUE (page && page->upgraded());
    const auto hello = page->request (R"({"cmd":"hello","id":1,"args":{"version":1}})");
    ASSERT_TRUE (hello.find (R"("ok":true)") != std::string::npos) << hello;
    const std::string connected_text = "Tovel Bridge \u2014 Connected to Studio";
    EXPECT_TRUE (eventually ([&] { return tray.menu (*item).front().label == connected_text; }, 3s))
        << "the status entry reads " << tray.menu (*item).front().label;
    const auto connected = picture_of (*window);
    ASSERT_TRUE (connected);
    EXPECT_GT (shell_test::changed_pixels (*waiting, *connected, STATUS_CARD), 40u) << "the status card changed";
    EXPECT_GT (shell_test::pixels_near (*connected, STATUS_CARD, 74, 217, 128), 20u) << "a green dot with a page there";
    EXPECT_TRUE (shell_test::write_png (fs::path (TOVEL_BUILD_DIR) / "settings-window.png", *connected));

    // Open Log hands bridge.log to the desktop; Restart after update in a copy that is not
    // installed shows the guidance and changes nothing.
    menu = tray.menu (*item);
    ASSERT_TRUE (tray.click (*item, entry_id (menu, "Open Log")));
    EXPECT_TRUE (eventually ([&] { return bridge.tool_calls().find ("xdg-open\x1f") != std::string::npos; }));
    EXPECT_NE (bridge.tool_calls().find ("TovelBridge/bridge.log"), std::string::npos) << bridge.tool_calls();
    ASSERT_TRUE (tray.click (*item, entry_id (menu, "Restart after update")));
    EXPECT_TRUE (eventually ([&] {
        return bridge.tool_calls().find ("and use Restart after update there.") != std::string::npos;
    })) << bridge.tool_calls();

    // The page starts the shared engine; Quit shuts it down and the bridge exits 0.
    const auto started = page->request (R"({"cmd":"vst3_master_start","id":2,"args":{"sampleRate":48000,"audible":false}})");
    EXPECT_TRUE (started.find (R"("ok":true)") != std::string::npos) << started;
    ASSERT_TRUE (tray.click (*item, entry_id (menu, "Quit Tovel Bridge")));
    EXPECT_EQ (bridge.child->wait (30s), 0);
    const auto log = bridge.log();
    EXPECT_NE (log.find ("[bridge] shutting the audio engine down \u2014 Quit selected from the Tovel Bridge menu bar"),
               std::string::npos)
        << log;
    EXPECT_NE (log.find ("[bridge] engine down"), std::string::npos) << log;
    EXPECT_NE (log.find ("[bridge] lifecycle Quit completed; exiting Bridge"), std::string::npos) << log;
}

TEST_F (DesktopShell, AQuietStartKeepsTheWindowHiddenUntilSettingsIsClicked)
{
    shell_test::TrayHost tray;
    ASSERT_TRUE (tray.ready());
    DesktopBridge bridge ({ "--startup" }, tray.address());
    const auto item = tray.wait_for_item();
    ASSERT_TRUE (item);
    const auto window = window_of (bridge);
    ASSERT_TRUE (window) << "the window is created hidden";
    std::this_thread::sleep_for (500ms);
    EXPECT_FALSE (screen.viewable (*window)) << "--startup alone keeps it hidden";

    const auto menu = tray.menu (*item);
    ASSERT_TRUE (tray.click (*item, entry_id (menu, "Settings\u2026")));
    EXPECT_TRUE (eventually ([&] { return screen.viewable (*window); })) << "Settings… shows the window";
    EXPECT_TRUE (bridge.saw ("[bridge] opening Settings from the menu-bar request"));
    EXPECT_EQ (bridge.stop (SIGTERM), 0) << "SIGTERM quits";
    EXPECT_NE (bridge.log().find ("[bridge] lifecycle Quit completed; exiting Bridge"), std::string::npos);
}

TEST_F (DesktopShell, WithoutATrayTheWindowIsShownOnce)
{
    struct Case
    {
        const char* name;
        bool bus; // a session bus without a watcher, or none at all
    };
    for (const Case c : { Case { "a session bus without a watcher", true }, Case { "no session bus", false } })
    {
        shell_test::TrayHost bus (false);
        DesktopBridge bridge ({ "--startup" }, c.bus ? bus.address() : "");
        ASSERT_TRUE (bridge.saw ("[bridge] could not create the menu-bar entry: no StatusNotifierWatcher on the session bus "
                                 "and no XEmbed system tray (_NET_SYSTEM_TRAY_S0)"))
            << c.name;
        const auto window = window_of (bridge);
        ASSERT_TRUE (window) << c.name;
        EXPECT_TRUE (eventually ([&] { return screen.viewable (*window); })) << c.name << ": shown even after --startup";
        EXPECT_EQ (bridge.stop (SIGINT), 0) << c.name << ": SIGINT quits";
    }
}
} // namespace
