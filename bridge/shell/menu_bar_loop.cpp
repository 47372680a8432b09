/*
 * Drives the desktop loop by hand: the app works off whatever is due, then one blocking GLib
 * iteration waits for the next source, until the app asks to leave. Termination signals are read
 * from a descriptor and join the same queue as menu clicks. On the way out the app is destroyed
 * before the engine is shut down and the control socket removed. If the signals cannot be set up,
 * that clean-up runs without an app being built.
 */
#include "bridge/shell/menu_bar_loop.h"

#include "bridge/base/log.h"
#include "bridge/base/notices.h"
#include "bridge/server/idle_teardown.h"
#include "bridge/session/core/text.h"
#include "bridge/session/core/unique_fd.h"
#include "bridge/shell/control_socket.h"
#include "bridge/shell/lifecycle_app.h"

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace bridge::shell::ui
{
namespace
{
    using bridge::base::log_line;
    using tovel_session_lib::Result;
    using tovel_session_lib::UniqueFd;

    /** SIGTERM and SIGINT as a readable descriptor (they stay blocked, so only it sees them). */
    Result<UniqueFd> open_quit_signals()
    {
        // The signals must be blocked before the descriptor is of use; otherwise their default
        // action would end the process.
        sigset_t set;
        sigemptyset (&set);
        sigaddset (&set, SIGTERM);
        sigaddset (&set, SIGINT);
        ::pthread_sigmask (SIG_BLOCK, &set, nullptr);
        const int fd = ::signalfd (-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (fd < 0)
            return tovel_session_lib::error ("signalfd: " + tovel_session_lib::os_error_text (errno));
        return UniqueFd (fd);
    }

    // A quit signal is a Quit through the queue, like the menu's.
    gboolean quit_signal_arrived (gint fd, GIOCondition, gpointer sender)
    {
        signalfd_siginfo info {};
        // Drains the descriptor; being non-blocking, it fails once empty and ends the loop.
        // SIGTERM and SIGINT pending together queue two quits, and the app ignores the second.
        while (::read (fd, &info, sizeof info) == static_cast<ssize_t> (sizeof info))
            (void) static_cast<LifecycleSender*> (sender)->send ({ ControlRequest::Quit });
        return G_SOURCE_CONTINUE;
    }
} // namespace

bool settings_window_requested (const std::vector<std::string>& args)
{
    return std::find (args.begin(), args.end(), "--settings") != args.end();
}

void run_menu_bar_loop (bool show_at_start, LifecycleSender sender, LifecycleReceiver receiver,
                        std::filesystem::path control_socket_path)
{
    GMainContext* context = g_main_context_default();
    auto quit_signals = open_quit_signals();
    if (! quit_signals.ok())
    {
        log_line ("[bridge] could not start the desktop event loop: " + quit_signals.error());
        bridge::base::native_notice ("Tovel Bridge could not start its menu-bar app. Check bridge.log for details.");
        bridge::server::shutdown_engine ("desktop app could not start");
        remove_control_socket (control_socket_path);
        return;
    }
    // Sender copies share the waker, so this also covers the copies made earlier.
    sender.set_loop_waker ([context] { g_main_context_wakeup (context); });
    {
        // The source keeps this copy's address, so it must outlive the source; the original is
        // moved into the app below.
        LifecycleSender signal_sender = sender;
        GSource* signals = g_unix_fd_source_new (quit_signals->get(), G_IO_IN);
        g_source_set_callback (signals, G_SOURCE_FUNC (quit_signal_arrived), &signal_sender, nullptr);
        g_source_attach (signals, context);

        LifecycleApp app (show_at_start, std::move (sender), std::move (receiver), context);
        app.resumed();
        for (;;)
        {
            // Runs before the first wait, so events queued before the loop began are handled and a
            // wake-up time is set.
            app.about_to_wait();
            if (app.exit_requested())
                break;
            g_main_context_iteration (context, TRUE);
        }
        g_source_destroy (signals);
        g_source_unref (signals);
    }
    log_line ("[bridge] desktop lifecycle event loop returned");
    // The app and its receiver are gone by now, so a send from another thread fails instead of
    // queuing an event.
    bridge::server::shutdown_engine ("desktop Bridge event loop ended");
    remove_control_socket (control_socket_path);
}
} // namespace bridge::shell::ui
