// What the settings window costs while it is visible and nothing changes: tovel-bridge installed
// into a temporary HOME (scripts/install.sh) and started with --settings on this display, the
// CPU time of the whole process and of its main thread (the event loop that handles the window
// and draws its frames) over the idle span, and the frames it drew there (counted through
// XDamage); beside a plain reference run in this program: the same window drawn every 250 ms, as
// it was drawn before it drew only for input and changes. Then a pointer motion sent to the
// bridge's window, and how soon it was drawn. The bridge's other threads are listed with what
// they took, since they wake on their own whether a window is there or not.
//
//   idle_window_bench [--seconds S] [--quick]      (S: the idle span, 10 by default; --quick: 3)
//
// Needs an X display (run it under xvfb-run). Exits 1 when the bridge's window never appeared or
// never drew, when the input was not drawn, or when the reference drew nothing. The target, at
// most 1 % of a core for the window, is printed beside the figures, not enforced.

#include "bridge/session/core/channel.h"
#include "bridge/shell/bridge_app.h"
#include "bridge/shell/settings_window.h"
#include "test_support/CpuModel.h"
#include "test_support/ChildProcess.h"
#include "test_support/CpuTime.h"
#include "test_support/TempHome.h"

#include <csignal>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

// Last: Xlib's macros (None, Status) would clash with the headers above.
#include "test_support/bridge/x_window.h"

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double TARGET_CORE_PERCENT = 1.0;
constexpr auto REFERENCE_TICK = 250ms;
const char* const WINDOW_CLASS = "Tovel Session Bridge";

using tovel_test::cpu_model;

/** User and system CPU seconds of each thread of a process, by thread id, with its name. */
std::map<pid_t, std::pair<std::string, double>> thread_cpu (pid_t pid)
{
    std::map<pid_t, std::pair<std::string, double>> threads;
    std::error_code failure;
    for (const auto& task : fs::directory_iterator ("/proc/" + std::to_string (pid) + "/task", failure))
    {
        std::ifstream in (task.path() / "stat");
        const std::string text ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
        const auto open = text.find ('('), close = text.rfind (')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        // After the name: the state, fields 4 to 13, then utime and stime (fields 14 and 15).
        std::istringstream fields (text.substr (close + 2));
        std::string skip;
        for (int i = 3; i <= 13; ++i)
            fields >> skip;
        unsigned long long user = 0, system = 0;
        fields >> user >> system;
        threads[std::stoi (task.path().filename().string())] = {
            text.substr (open + 1, close - open - 1), static_cast<double> (user + system) / static_cast<double> (::sysconf (_SC_CLK_TCK))
        };
    }
    return threads;
}

/** Waits until no frame has come for 400 ms; false when frames kept coming for 10 s. */
bool settled (shell_test::XScreen& screen)
{
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until)
    {
        const auto before = screen.frames_drawn();
        std::this_thread::sleep_for (400ms);
        if (screen.frames_drawn() == before)
            return true;
    }
    return false;
}

struct Figures
{
    size_t frames = 0;
    double process_percent = 0; // the whole process, % of a core
    double loop_percent = 0;    // its main thread: the window's event loop
};

double ratio (double ours, double reference) { return reference > 0 ? ours / reference : 0.0; }

/** The bridge as installed, in its own network when this process may make one. */
std::unique_ptr<tovel_test::ChildProcess> start_bridge (const tovel_test::TempHome& home, std::string& failure)
{
    const auto installed = tovel_test::runProgram (
        { "bash", TOVEL_SOURCE_DIR "/scripts/install.sh", "--from", TOVEL_BIN_DIR }, {}, 60s, {});
    if (installed.exitCode != 0)
    {
        failure = "scripts/install.sh failed: " + installed.err;
        return nullptr;
    }
    std::vector<std::string> argv;
    if (::geteuid() == 0)
        argv = { TOVEL_TEST_PROGRAM_DIR "/private_net_run", "--" };
    argv.push_back ((home.home() / ".local/opt/tovel-bridge/tovel-bridge").string());
    argv.push_back ("--settings");
    // No session bus: no tray to talk to, and none of the user's is touched.
    return std::make_unique<tovel_test::ChildProcess> (
        argv, std::vector<std::string> { "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.home() / "no-bus").string(),
                                         "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory" });
}

/** The same window in this process, drawn every tick with nothing changing. */
Figures reference_run (shell_test::XScreen& screen, std::chrono::duration<double> span, std::string& failure)
{
    auto created = bridge::shell::ui::SettingsWindow::create (true, [] {});
    if (! created.ok())
    {
        failure = "the reference window could not be created: " + created.error();
        return {};
    }
    auto& window = **created;
    auto [jobs_in, jobs_out] = tovel_session_lib::make_channel<bridge::shell::ui::Job>();
    auto [messages_in, messages_out] = tovel_session_lib::make_channel<bridge::shell::ui::Msg>();
    bridge::shell::ui::BridgeApp app (std::move (jobs_in), std::move (messages_out), bridge::base::settings::load(), {});
    const auto x_window = screen.window_of (::getpid(), WINDOW_CLASS);
    if (! x_window || ! screen.redirect (*x_window) || ! screen.count_frames (*x_window))
    {
        failure = "the reference window could not be watched";
        return {};
    }
    // A tick of the loop as it was: the window's events when there are any, and a frame.
    const auto tick = [&] {
        pollfd readable { window.connection_fd(), POLLIN, 0 };
        if (window.events_queued() || ::poll (&readable, 1, 0) > 0)
            window.poll_events();
        window.repaint_within (0ms);
        window.draw_if_due (app);
    };
    for (const auto until = Clock::now() + 2s; Clock::now() < until; std::this_thread::sleep_for (REFERENCE_TICK))
        tick();
    const auto first = screen.frames_drawn();
    const double process_before = tovel_test::processCpuSeconds(), loop_before = tovel_test::threadCpuSeconds();
    const auto began = Clock::now();
    for (auto next = began; Clock::now() - began < span; next += std::chrono::duration_cast<Clock::duration> (REFERENCE_TICK))
    {
        std::this_thread::sleep_until (next);
        tick();
    }
    const double wall = std::chrono::duration<double> (Clock::now() - began).count();
    const double process = tovel_test::processCpuSeconds() - process_before, loop = tovel_test::threadCpuSeconds() - loop_before;
    std::this_thread::sleep_for (50ms);
    return { screen.frames_drawn() - first, 100.0 * process / wall, 100.0 * loop / wall };
}
} // namespace

int main (int argc, char** argv)
{
    double seconds = 10.0;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--quick") == 0)
            seconds = 3.0;
        else if (std::strcmp (argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof (argv[++i]);
    }
    shell_test::XScreen screen;
    if (! screen.open())
    {
        std::fprintf (stderr, "idle_window_bench: no X display (run it under xvfb-run)\n");
        return 1;
    }
    tovel_test::TempHome home;
    std::printf ("settings window, visible and idle for %.0f s, on %s\n", seconds, cpu_model().c_str());

    // Ours: the installed bridge.
    std::string failure;
    auto bridge = start_bridge (home, failure);
    std::optional<Window> window;
    for (const auto until = Clock::now() + 20s; bridge && ! window && Clock::now() < until; std::this_thread::sleep_for (50ms))
        if (auto found = screen.window_of (bridge->pid(), WINDOW_CLASS); found && screen.viewable (*found))
            window = found;
    if (! window)
    {
        std::fprintf (stderr, "idle_window_bench: the bridge showed no settings window%s%s\n", failure.empty() ? "" : ": ",
                      failure.c_str());
        return 1;
    }
    if (! screen.redirect (*window) || ! screen.count_frames (*window))
    {
        std::fprintf (stderr, "idle_window_bench: this display has no XComposite or no XDamage\n");
        return 1;
    }
    // The frames of its start, then quiet.
    std::this_thread::sleep_for (1s);
    if (! settled (screen))
    {
        std::fprintf (stderr, "idle_window_bench: the bridge's window never stopped drawing\n");
        return 1;
    }
    const size_t start_frames = screen.frames_drawn();
    const auto threads_before = thread_cpu (bridge->pid());
    const auto began = Clock::now();
    std::this_thread::sleep_for (std::chrono::duration<double> (seconds));
    const double wall = std::chrono::duration<double> (Clock::now() - began).count();
    const auto threads_after = thread_cpu (bridge->pid());
    Figures ours { screen.frames_drawn() - start_frames, 0, 0 };
    std::vector<std::pair<double, std::string>> others;
    for (const auto& [tid, after] : threads_after)
    {
        const auto before = threads_before.find (tid);
        const double percent = 100.0 * (after.second - (before != threads_before.end() ? before->second.second : 0.0)) / wall;
        ours.process_percent += percent;
        if (tid == bridge->pid())
            ours.loop_percent = percent;
        else if (percent > 0)
            others.push_back ({ percent, after.first });
    }
    std::sort (others.rbegin(), others.rend());

    // Input is drawn at once.
    const size_t before_input = screen.frames_drawn();
    const auto sent = Clock::now();
    screen.send_motion (*window, 280, 200);
    while (screen.frames_drawn() == before_input && Clock::now() - sent < 2s)
        std::this_thread::sleep_for (1ms);
    const bool input_drawn = screen.frames_drawn() > before_input;
    const double input_ms = std::chrono::duration<double, std::milli> (screen.last_frame() - sent).count();
    bridge->kill (SIGTERM);
    (void) bridge->wait (20s);

    const auto reference = reference_run (screen, std::chrono::duration<double> (seconds), failure);

    std::printf ("                                                  frames   CPU, %% of a core\n");
    std::printf ("  tovel-bridge, whole process                     %6zu   %7.3f\n", ours.frames, ours.process_percent);
    std::printf ("    its main thread (the window's event loop)              %7.3f\n", ours.loop_percent);
    std::printf ("    its other threads:");
    for (const auto& [percent, name] : others)
        std::printf (" %s %.3f", name.c_str(), percent);
    std::printf ("%s\n", others.empty() ? " nothing" : "");
    std::printf ("  reference, the same window drawn every 250 ms   %6zu   %7.3f (main thread %.3f)\n", reference.frames,
                 reference.process_percent, reference.loop_percent);
    std::printf ("  ratio, ours / reference: whole process %.3f, main thread %.3f, frames %.3f\n",
                 ratio (ours.process_percent, reference.process_percent), ratio (ours.loop_percent, reference.loop_percent),
                 ratio (static_cast<double> (ours.frames), static_cast<double> (reference.frames)));
    std::printf ("  target: the window at most %.0f %% of a core: %s (main thread %.3f %%, whole process %.3f %%)\n",
                 TARGET_CORE_PERCENT, ours.loop_percent <= TARGET_CORE_PERCENT ? "met" : "NOT met", ours.loop_percent,
                 ours.process_percent);
    std::printf ("  evidence: %zu frames drawn at the window's start; a pointer motion %s\n", start_frames,
                 input_drawn ? ("drawn " + std::to_string (static_cast<int> (input_ms)) + " ms after it was sent").c_str()
                             : "was NOT drawn within 2 s");

    bool ok = true;
    if (start_frames == 0)
        ok = false, std::fprintf (stderr, "idle_window_bench: the bridge's window drew nothing at its start\n");
    if (! input_drawn)
        ok = false, std::fprintf (stderr, "idle_window_bench: the pointer motion was not drawn\n");
    if (! failure.empty() || reference.frames == 0)
        ok = false, std::fprintf (stderr, "idle_window_bench: the reference drew nothing%s%s\n", failure.empty() ? "" : ": ",
                                  failure.c_str());
    return ok ? 0 : 1;
}
