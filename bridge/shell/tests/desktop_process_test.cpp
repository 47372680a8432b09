// tovel-bridge's desktop face as a user meets it: a copy of the program with the real rackmond
// beside it, on the test's X display, in a network namespace the test shares with it (so that
// port 47823 is private to them), with a temporary HOME, a private session bus carrying a tray
// host of the test's own, and recording stand-ins for zenity and xdg-open.
#include "test_support/bridge/bridge_run.h"
#include "test_support/bridge/shared_engine_fixture.h"
#include "test_support/bridge/ws_test_client.h"
#include "bridge/shell/tests/tray_host.h"
#include "bridge/shell/tests/private_x_server.h"
#include "bridge/shell/tests/xembed_tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>

// Last: Xlib's macros (None, Status) would clash with the headers above.
#include "test_support/bridge/x_window.h"

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bridge_run::BridgeRun;
using bridge_test::eventually;
using bridge_run::Copy;
using shell_test::Area;
using shell_test::MenuEntry;

const char* const WINDOW_CLASS = "Tovel Session Bridge";

class DesktopShell : public bridge_run::SharedNetworkTest
{
protected:
    void SetUp() override
    {
        SharedNetworkTest::SetUp();
        if (! screen.open())
            GTEST_SKIP() << "no X display";
    }

    /** Starts the bridge as a desktop session would; `bus`: the session bus, empty for none;
        `display`: another X display than the test's. */
    std::unique_ptr<tovel_test::ChildProcess> start (BridgeRun& run, const std::vector<std::string>& args, const std::string& bus,
                                                     const std::string& display = {})
    {
        bridge_run::Start how;
        how.network = &network;
        how.env = {
            "DISPLAY=" + (display.empty() ? std::string (std::getenv ("DISPLAY")) : display),
            bus.empty() ? "-DBUS_SESSION_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS=" + bus,
            "-XDG_RUNTIME_DIR",
            "TMPDIR=" + (run.home_folder() / "tmp").string(),
            // Keep GTK from starting accessibility and file-system services on the bus.
            "NO_AT_BRIDGE=1",
            "GIO_USE_VFS=local",
            "GSETTINGS_BACKEND=memory",
        };
        fs::create_directories (run.home_folder() / "tmp");
        return run.start (args, how);
    }

    /** Reads the bridge's output until a line containing the text. */
    bool saw (tovel_test::ChildProcess& child, const std::string& text, std::chrono::milliseconds timeout = 20s)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (output.find (text) == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > until)
                return false;
            if (auto line = child.readLine (100ms))
                output += *line + "\n";
        }
        return true;
    }

    /** A studio page connected to the bridge's port. */
    std::unique_ptr<ws_test::Client> page()
    {
        std::unique_ptr<ws_test::Client> client;
        std::thread ([&] {
            tovel_test::PrivateNetwork::Inside inside (network);
            client = std::make_unique<ws_test::Client> (47823);
        }).join();
        return client;
    }

    /** The bridge's settings window, once it exists. */
    std::optional<Window> window_of (const tovel_test::ChildProcess& child)
    {
        std::optional<Window> window;
        eventually ([&] { return (window = screen.window_of (child.pid(), WINDOW_CLASS)).has_value(); }, 20s);
        return window;
    }

    /** The window as drawn, once a capture shows what `wanted` looks for (or the last capture
        when none did within the time-out). */
    template <typename Wanted>
    std::optional<shell_test::Picture> picture_of (Window window, Wanted wanted, std::chrono::milliseconds timeout = 15s)
    {
        std::optional<shell_test::Picture> picture;
        eventually ([&] { return (picture = screen.capture (window)) && wanted (*picture); }, timeout);
        return picture;
    }

    /** The stand-in tools' calls, one line each: the tool's name and its arguments. */
    std::string tool_calls() const { return bridge_run::read_file (run.home_folder() / "tool-calls"); }

    BridgeRun run { Copy::BuildWithEngine };
    shell_test::XScreen screen;
    std::string output;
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
    auto bridge = start (run, { "--settings" }, tray.address());
    ASSERT_TRUE (saw (*bridge, "listening on ws://127.0.0.1:47823"));

    // The window: shown at once, 560 x 420, drawn.
    const auto window = window_of (*bridge);
    ASSERT_TRUE (window) << "no settings window appeared";
    EXPECT_TRUE (eventually ([&] { return screen.viewable (*window); })) << "--settings shows the window at once";
    EXPECT_EQ (screen.size (*window), (std::pair { 560, 420 }));
    ASSERT_TRUE (screen.redirect (*window));
    const auto drawn = [] (const shell_test::Picture& p) { return shell_test::colour_count (p, { 0, 0, 560, 420 }) > 20; };
    const auto waiting = picture_of (*window, drawn);
    ASSERT_TRUE (waiting);
    EXPECT_GT (shell_test::colour_count (*waiting, { 0, 0, 560, 420 }), 20u) << "the window is not blank";
    EXPECT_GT (shell_test::colour_count (*waiting, STATUS_CARD), 8u) << "the status card holds text";
    EXPECT_GT (shell_test::colour_count (*waiting, BOTTOM_BAR), 8u) << "the bottom bar holds text";
    EXPECT_GT (shell_test::pixels_near (*waiting, STATUS_CARD, 245, 115, 181), 20u) << "a pink dot while no page is there";

    // The status item and its menu, read as a tray host reads them.
    const auto item = tray.wait_for_item();
    ASSERT_TRUE (item) << "the bridge registered no status item";
    EXPECT_EQ (tray.item_property (*item, "Title"), "Tovel Bridge");
    EXPECT_EQ (tray.tooltip_title (*item, false), "Tovel Bridge") << "the ToolTip property, read alone";
    EXPECT_EQ (tray.tooltip_title (*item, true), "Tovel Bridge") << "and among all the item's properties";
    const auto names = tray.property_names (*item);
    for (const char* name : { "Id", "Title", "Status", "IconName", "IconThemePath", "Menu" })
        EXPECT_NE (std::find (names.begin(), names.end(), name), names.end()) << name << " is still among them";
    EXPECT_EQ (tray.item_property (*item, "IconName"), "tovel-bridge");
    EXPECT_EQ (tray.item_property (*item, "Status"), "Active");
    const fs::path icon = fs::path (tray.item_property (*item, "IconThemePath")) / "tovel-bridge.png";
    EXPECT_TRUE (bridge_run::read_file (icon).starts_with ("\x89PNG")) << icon;
    const std::string waiting_text = "Tovel Bridge \u2014 Waiting for Studio";
    auto menu = tray.published_menu (*item);
    EXPECT_EQ (without_ids (menu), expected_menu (waiting_text));

    // A page connects: the menu's status entry and the window follow within 500 ms.
    auto page = this->page();
    ASSERT_TRUE (page && page->upgraded());
    const auto hello = page->request (R"({"cmd":"hello","id":1,"args":{"version":1}})");
    ASSERT_TRUE (hello.find (R"("ok":true)") != std::string::npos) << hello;
    const std::string connected_text = "Tovel Bridge \u2014 Connected to Studio";
    EXPECT_TRUE (eventually ([&] { return tray.menu (*item).front().label == connected_text; }, 3s))
        << "the status entry reads " << tray.menu (*item).front().label;
    const auto green_dot = [] (const shell_test::Picture& p) { return shell_test::pixels_near (p, STATUS_CARD, 74, 217, 128) > 20; };
    const auto connected = picture_of (*window, green_dot);
    ASSERT_TRUE (connected);
    EXPECT_TRUE (green_dot (*connected)) << "a green dot with a page there";
    EXPECT_GT (shell_test::changed_pixels (*waiting, *connected, STATUS_CARD), 40u) << "the status card changed";

    // Open Log hands bridge.log to the desktop; Restart after update in a copy that is not
    // installed shows the guidance and changes nothing.
    menu = tray.menu (*item);
    ASSERT_TRUE (tray.click (*item, entry_id (menu, "Open Log")));
    EXPECT_TRUE (eventually ([&] { return tool_calls().find ("xdg-open\x1f") != std::string::npos; }));
    EXPECT_NE (tool_calls().find ("TovelBridge/bridge.log"), std::string::npos) << tool_calls();
    ASSERT_TRUE (tray.click (*item, entry_id (menu, "Restart after update")));
    EXPECT_TRUE (eventually ([&] {
        return tool_calls().find ("and use Restart after update there.") != std::string::npos;
    })) << tool_calls();

    // The page starts the shared engine: the card says so ("Audio running"). Quit shuts the
    // engine down and the bridge exits 0.
    const auto started = page->request (R"({"cmd":"vst3_master_start","id":2,"args":{"sampleRate":48000,"audible":false}})");
    EXPECT_TRUE (started.find (R"("ok":true)") != std::string::npos) << started;
    const auto running = picture_of (*window, [&] (const shell_test::Picture& p) {
        return shell_test::changed_pixels (*connected, p, STATUS_CARD) > 40;
    });
    ASSERT_TRUE (running);
    EXPECT_GT (shell_test::changed_pixels (*connected, *running, STATUS_CARD), 40u) << "the badge changed";
    EXPECT_TRUE (shell_test::write_png (fs::path (TOVEL_BUILD_DIR) / "settings-window.png", *running));
    ASSERT_TRUE (tray.click (*item, entry_id (menu, "Quit Tovel Bridge")));
    EXPECT_EQ (bridge->wait (30s), 0);
    const auto log = run.log();
    EXPECT_NE (log.find ("[bridge] shutting the audio engine down \u2014 Quit selected from the Tovel Bridge menu bar"),
               std::string::npos)
        << log;
    EXPECT_NE (log.find ("[bridge] engine down"), std::string::npos) << log;
    EXPECT_NE (log.find ("[bridge] lifecycle Quit completed; exiting Bridge"), std::string::npos) << log;
}

TEST_F (DesktopShell, AQuietStartKeepsTheWindowHiddenUntilSettingsIsAskedFor)
{
    shell_test::TrayHost tray;
    ASSERT_TRUE (tray.ready());
    auto bridge = start (run, { "--startup" }, tray.address());
    const auto item = tray.wait_for_item();
    ASSERT_TRUE (item);
    const auto window = window_of (*bridge);
    ASSERT_TRUE (window) << "the window is created hidden";
    std::this_thread::sleep_for (500ms);
    EXPECT_FALSE (screen.viewable (*window)) << "--startup alone keeps it hidden";

    const auto menu = tray.published_menu (*item);
    ASSERT_TRUE (tray.click (*item, entry_id (menu, "Settings\u2026")));
    EXPECT_TRUE (eventually ([&] { return screen.viewable (*window); })) << "Settings… shows the window";
    EXPECT_TRUE (saw (*bridge, "[bridge] opening Settings from the menu-bar request"));

    // Its close button only hides it; a "settings" request on the control socket shows it again.
    screen.request_close (*window);
    EXPECT_TRUE (eventually ([&] { return ! screen.viewable (*window); })) << "closing hides the window";
    EXPECT_TRUE (bridge->running()) << "and the bridge runs on";
    EXPECT_EQ (bridge_run::control_exchange (run.support() / "lifecycle.sock", "settings\n"), "UNINSTALLED\n");
    EXPECT_TRUE (eventually ([&] { return screen.viewable (*window); })) << "the request shows it";

    bridge->kill (SIGTERM);
    EXPECT_EQ (bridge->wait (20s), 0) << "SIGTERM quits";
    EXPECT_NE (run.log().find ("[bridge] lifecycle Quit completed; exiting Bridge"), std::string::npos);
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
        BridgeRun fresh (Copy::Build);
        output.clear();
        shell_test::TrayHost bus (false);
        auto bridge = start (fresh, { "--startup" }, c.bus ? bus.address() : "");
        ASSERT_TRUE (saw (*bridge, "[bridge] could not create the menu-bar entry: no StatusNotifierWatcher on the session bus "
                                   "and no XEmbed system tray (_NET_SYSTEM_TRAY_S0)"))
            << c.name;
        const auto window = window_of (*bridge);
        ASSERT_TRUE (window) << c.name;
        EXPECT_TRUE (eventually ([&] { return screen.viewable (*window); })) << c.name << ": shown even after --startup";
        bridge->kill (SIGINT);
        EXPECT_EQ (bridge->wait (20s), 0) << c.name << ": SIGINT quits";
    }
}
TEST_F (DesktopShell, ATrayThatComesLaterGetsTheStatusItem)
{
    shell_test::TrayHost tray (false);
    ASSERT_TRUE (tray.ready());
    auto bridge = start (run, { "--startup" }, tray.address());
    ASSERT_TRUE (saw (*bridge, "[bridge] could not create the menu-bar entry: no StatusNotifierWatcher"));
    const auto window = window_of (*bridge);
    ASSERT_TRUE (window);
    EXPECT_TRUE (eventually ([&] { return screen.viewable (*window); })) << "shown once while there is no tray";
    screen.request_close (*window);
    ASSERT_TRUE (eventually ([&] { return ! screen.viewable (*window); }));

    // The panel starts after the bridge, as at a login where the bridge comes first.
    std::this_thread::sleep_for (3s);
    tray.start_watcher();
    auto item = tray.wait_for_item();
    ASSERT_TRUE (item) << "the watcher that came later got no registration\n" << run.log();
    EXPECT_EQ (without_ids (tray.published_menu (*item)), expected_menu ("Tovel Bridge \u2014 Waiting for Studio"));
    EXPECT_TRUE (saw (*bridge, "[bridge] created the menu-bar entry: a tray appeared"));
    EXPECT_FALSE (screen.viewable (*window)) << "the window is not shown a second time";

    // The panel restarts: its new watcher gets the item again, and the item still works.
    tray.stop_watcher();
    tray.start_watcher();
    item = tray.wait_for_item();
    ASSERT_TRUE (item) << "the restarted watcher got no registration\n" << run.log();
    const auto menu = tray.published_menu (*item);
    EXPECT_EQ (without_ids (menu), expected_menu ("Tovel Bridge \u2014 Waiting for Studio"));
    ASSERT_TRUE (tray.click (*item, entry_id (menu, "Settings\u2026")));
    EXPECT_TRUE (eventually ([&] { return screen.viewable (*window); })) << "its Settings\u2026 shows the window";

    bridge->kill (SIGTERM);
    EXPECT_EQ (bridge->wait (20s), 0);
}
TEST_F (DesktopShell, AnXEmbedTrayThatComesLaterGetsTheIcon)
{
    shell_test::XEmbedTray tray;
    ASSERT_TRUE (tray.ready()) << "the tray's own X server did not start";
    auto bridge = start (run, { "--startup" }, "", tray.display_name());
    ASSERT_TRUE (saw (*bridge, "[bridge] could not create the menu-bar entry: no StatusNotifierWatcher"));
    tray.appear();
    const auto icon = tray.wait_for_dock (20s);
    ASSERT_TRUE (icon) << "no icon asked the tray that came later to dock it\n" << run.log();
    EXPECT_TRUE (saw (*bridge, "[bridge] created the menu-bar entry: a tray appeared"));
    EXPECT_TRUE (tray.tooltip_over (*icon, 10s)) << "the icon shows no tooltip";
    bridge->kill (SIGTERM);
    EXPECT_EQ (bridge->wait (20s), 0);
}
TEST_F (DesktopShell, AnIdleWindowDrawsOnlyForInputAndChanges)
{
    // A server of its own: another test's window passing over this one would be drawn for.
    shell_test::PrivateXServer x;
    ASSERT_TRUE (x.started()) << "the test's own X server did not start";
    shell_test::XScreen screen (x.display_name().c_str());
    ASSERT_TRUE (screen.open());
    auto bridge = start (run, { "--settings" }, "", x.display_name());
    ASSERT_TRUE (saw (*bridge, "listening on ws://127.0.0.1:47823"));
    std::optional<Window> window;
    eventually ([&] { return (window = screen.window_of (bridge->pid(), WINDOW_CLASS)).has_value(); }, 20s);
    ASSERT_TRUE (window);
    ASSERT_TRUE (eventually ([&] { return screen.viewable (*window); }));
    ASSERT_TRUE (screen.redirect (*window));
    ASSERT_TRUE (screen.count_frames (*window)) << "no XDamage on this display";
    // Until the frames of its start (and of the redirect) are over: a whole second in which the
    // bridge drew no frame and used at most a twentieth of a core. On a busy machine its first frame
    // (the renderer compiling its shaders) can take over a second, and the X events that came
    // meanwhile are drawn for only after it. The idle bridge's status looks still cost it a few
    // clock ticks a second there, so a second of no ticks at all may never come.
    const auto cpu_ticks = [&] {
        const auto stat = bridge_run::read_file ("/proc/" + std::to_string (bridge->pid()) + "/stat");
        std::istringstream fields (stat.substr (stat.rfind (')') + 2));
        std::string field;
        unsigned long long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14)
                ticks += std::stoull (field);
        return ticks;
    };
    const auto settled = [&] {
        return eventually (
            [&] {
                const auto before = screen.frames_drawn();
                const auto used = cpu_ticks();
                std::this_thread::sleep_for (1s);
                return screen.frames_drawn() == before && cpu_ticks() - used <= 5;
            },
            20s);
    };
    ASSERT_TRUE (settled());

    // Four of the status refresh's looks, and the status thread's reports, change nothing shown.
    const auto idle = screen.frames_drawn();
    std::this_thread::sleep_for (2s);
    EXPECT_EQ (screen.frames_drawn(), idle) << "an idle window draws no frame\n" << run.log();

    screen.send_motion (*window, 280, 200);
    EXPECT_TRUE (eventually ([&] { return screen.frames_drawn() > idle; }, 2s)) << "a pointer motion is drawn";

    ASSERT_TRUE (settled());
    const auto before_page = screen.frames_drawn();
    auto page = this->page();
    ASSERT_TRUE (page && page->upgraded());
    EXPECT_NE (page->request (R"({"cmd":"hello","id":1,"args":{"version":1}})").find (R"("ok":true)"), std::string::npos);
    EXPECT_TRUE (eventually ([&] { return screen.frames_drawn() > before_page; }, 3s)) << "a page's arrival is drawn";

    bridge->kill (SIGTERM);
    EXPECT_EQ (bridge->wait (20s), 0);
}
} // namespace
