#include "bridge/shell/menu_bar_loop.h"

#include "bridge/server/idle_teardown.h"
#include "bridge/server/log.h"
#include "bridge/server/notices.h"
#include "bridge/session/child_process.h"
#include "bridge/session/config_dir.h"
#include "bridge/session/text.h"
#include "bridge/session/unique_fd.h"
#include "bridge/shell/bridge_app.h"
#include "bridge/shell/settings_window.h"
#include "bridge/shell/status_item.h"

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bridge::shell::ui
{
namespace
{
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    using bridge::server::log_line;
    using bridge::server::native_notice;
    using tovel_session_lib::Result;
    using tovel_session_lib::UniqueFd;

    constexpr auto STATUS_REFRESH = 500ms;
    const char* const QUIT_REASON = "Quit selected from the Tovel Bridge menu bar";

    // Stand-ins until the link check, the installed copy and the control socket's module land.
    namespace pending
    {
        struct InstalledBundle
        {
            std::filesystem::path bundle_path;
            std::filesystem::path executable_path;
        };
        bool parse_connect_url (std::string_view) { return false; }
        Result<InstalledBundle> installed_bundle_for_current_process()
        {
            return tovel_session_lib::error (
                "Tovel Bridge is not running from its install folder (/opt/tovel-bridge or ~/.local/opt/tovel-bridge).");
        }
        void remove_control_socket (const std::filesystem::path& path)
        {
            struct stat info {};
            if (! path.empty() && ::lstat (path.c_str(), &info) == 0 && S_ISSOCK (info.st_mode) && info.st_uid == ::getuid())
                ::unlink (path.c_str());
        }
    } // namespace pending

    template <class... Handlers>
    struct Overloaded : Handlers...
    {
        using Handlers::operator()...;
    };

    /** SIGTERM and SIGINT as a readable descriptor. */
    Result<UniqueFd> open_quit_signals()
    {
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

    // A GLib source for the window's X connection: ready when the descriptor is readable or
    // when events already sit in the client's queue, which poll cannot see.
    struct WindowSource
    {
        GSource source;
        SettingsWindow* window;
        gpointer fd_tag;
    };

    gboolean window_source_prepare (GSource* source, gint* timeout)
    {
        *timeout = -1;
        return reinterpret_cast<WindowSource*> (source)->window->events_queued();
    }

    gboolean window_source_check (GSource* source)
    {
        auto* self = reinterpret_cast<WindowSource*> (source);
        return (g_source_query_unix_fd (source, self->fd_tag) & G_IO_IN) != 0 || self->window->events_queued();
    }

    gboolean window_source_dispatch (GSource* source, GSourceFunc, gpointer)
    {
        reinterpret_cast<WindowSource*> (source)->window->poll_events();
        return G_SOURCE_CONTINUE;
    }

    GSourceFuncs WINDOW_SOURCE_FUNCS = { window_source_prepare, window_source_check, window_source_dispatch, nullptr,
                                         nullptr, nullptr };

    // A source that only ends the loop's wait at its ready time.
    gboolean wake_source_dispatch (GSource* source, GSourceFunc, gpointer)
    {
        g_source_set_ready_time (source, -1);
        return G_SOURCE_CONTINUE;
    }

    GSourceFuncs WAKE_SOURCE_FUNCS = { nullptr, nullptr, wake_source_dispatch, nullptr, nullptr, nullptr };

    /** Attaches a source to the loop's context and destroys it with the owner. */
    struct SourceHandle
    {
        GSource* source = nullptr;
        SourceHandle() = default;
        explicit SourceHandle (GSource* s) : source (s) {}
        SourceHandle (SourceHandle&& other) noexcept : source (std::exchange (other.source, nullptr)) {}
        SourceHandle& operator= (SourceHandle&& other) noexcept
        {
            std::swap (source, other.source);
            return *this;
        }
        ~SourceHandle()
        {
            if (source != nullptr)
            {
                g_source_destroy (source);
                g_source_unref (source);
            }
        }
    };

    /** The loop's own work on top of the window's: the status item, the lifecycle events, the
        status refresh. */
    class LifecycleApp
    {
    public:
        LifecycleApp (bool show, LifecycleSender s, LifecycleReceiver r, GMainContext* loop)
            : show_at_start (show), sender (std::move (s)), receiver (std::move (r)), context (loop),
              wake_source (g_source_new (&WAKE_SOURCE_FUNCS, sizeof (GSource)))
        {
            g_source_attach (wake_source.source, context);
        }

        ~LifecycleApp()
        {
            // The window goes first; the queue keeps no context pointing at it.
            sender.set_ui_context (nullptr);
            window_source = {};
            app.reset();
            window.reset();
        }

        void resumed()
        {
            if (! status_item)
            {
                if (auto built = StatusItem::build (sender); built.ok())
                    status_item = std::move (*built);
                else
                {
                    log_line ("[bridge] could not create the menu-bar entry: " + built.error());
                    menu_bar_failed = true;
                }
            }
            if (! window)
                create_window();
            // No application menu exists here, so there is no Quit item to reroute.
            if (menu_bar_failed)
            {
                sender.show_settings();
                menu_bar_failed = false;
            }
        }

        void about_to_wait()
        {
            while (auto event = receiver.try_receive())
                handle (*event);
            const auto now = Clock::now();
            if (now >= next_status_refresh)
            {
                if (status_item)
                    status_item->set_status_text (status_entry_text (bridge::server::CONNECTED_TABS.load()));
                next_status_refresh = now + STATUS_REFRESH;
            }
            // Messages are taken even while the window is hidden: the status thread never stops sending.
            if (app)
                app->take_messages();
            if (window && app)
                window->draw_if_due (*app);
            arm_wake();
        }

        bool exit_requested() const { return leaving; }

    private:
        void create_window()
        {
            auto created = SettingsWindow::create (show_at_start, [loop = context] { g_main_context_wakeup (loop); });
            if (! created.ok())
            {
                log_line ("[bridge] could not open the settings window: " + created.error());
                return;
            }
            window = std::move (*created);
            app = create_bridge_app (sender, window->context());
            auto* source = reinterpret_cast<WindowSource*> (g_source_new (&WINDOW_SOURCE_FUNCS, sizeof (WindowSource)));
            source->window = window.get();
            source->fd_tag = g_source_add_unix_fd (&source->source, window->connection_fd(), G_IO_IN);
            g_source_attach (&source->source, context);
            window_source = SourceHandle (&source->source);
        }

        // The next wake-up: the status refresh, or the window's next frame when that comes first.
        void arm_wake()
        {
            auto wake_at = next_status_refresh;
            if (window)
                if (const auto frame = window->next_frame())
                    wake_at = std::min (wake_at, *frame);
            const auto delay = std::chrono::duration_cast<std::chrono::microseconds> (wake_at - Clock::now());
            g_source_set_ready_time (wake_source.source, g_get_monotonic_time() + std::max<gint64> (0, delay.count()));
        }

        void handle (const LifecycleEvent& event)
        {
            std::visit (Overloaded {
                            [] (const LifecycleEvent::Url& url) {
                                log_line (pending::parse_connect_url (url.text) ? "[bridge] accepted the registered Connect URL"
                                                                                : "[bridge] ignored an unsupported tovelsession URL");
                            },
                            [this] (const LifecycleEvent::Reopen&) {
                                log_line ("[bridge] desktop reopen requested Settings");
                                sender.show_settings();
                            },
                            [this] (ControlRequest request) {
                                switch (request)
                                {
                                    case ControlRequest::Connect: log_line ("[bridge] routed Connect to the running Bridge"); break;
                                    case ControlRequest::Settings: show_settings(); break;
                                    case ControlRequest::Restart: update_restart(); break;
                                    case ControlRequest::Quit: quit(); break;
                                }
                            },
                            [this] (MenuAction action) {
                                switch (action)
                                {
                                    case MenuAction::Settings: show_settings(); break;
                                    case MenuAction::OpenLog: bridge::server::open_path (tovel_session_lib::config_dir() / "bridge.log"); break;
                                    case MenuAction::Restart: update_restart(); break;
                                    case MenuAction::Quit: quit(); break;
                                }
                            },
                        },
                        event.value);
        }

        void show_settings()
        {
            log_line ("[bridge] opening Settings from the menu-bar request");
            sender.show_settings();
        }

        void update_restart()
        {
            // Once the loop is leaving, a second restart would start a second copy.
            if (leaving)
                return;
            const auto installed = pending::installed_bundle_for_current_process();
            if (! installed.ok())
            {
                native_notice (installed.error()
                               + "\n\nInstall Tovel Bridge into /opt/tovel-bridge or ~/.local/opt/tovel-bridge, open that "
                                 "copy, and use Restart after update there.");
                return;
            }
            namespace process = tovel_session_lib::process;
            process::Spec spec;
            spec.argv = { installed->executable_path.string(), "--wait-for-restart-parent", std::to_string (::getpid()) };
            spec.in = process::Stdio::Inherit;
            auto child = process::Child::spawn (spec);
            if (! child.ok())
            {
                native_notice ("Tovel Bridge could not start the updated installed copy.\n\n" + child.error()
                               + "\n\nQuit Tovel Bridge from its status menu, then open it from its install folder.");
                return;
            }
            const auto pid = child->pid();
            child->detach();
            log_line ("[bridge] launched updated Bridge pid " + std::to_string (pid) + " from "
                      + installed->executable_path.string() + " (bundle " + installed->bundle_path.string() + ")");
            bridge::server::shutdown_engine ("Restart after update");
            leaving = true;
        }

        void quit()
        {
            if (leaving)
                return;
            bridge::server::shutdown_engine (QUIT_REASON);
            log_line ("[bridge] lifecycle Quit completed; exiting Bridge");
            leaving = true;
        }

        bool show_at_start;
        LifecycleSender sender;
        LifecycleReceiver receiver;
        GMainContext* context;
        SourceHandle wake_source;
        std::unique_ptr<StatusItem> status_item;
        std::unique_ptr<SettingsWindow> window;
        std::unique_ptr<BridgeApp> app;
        SourceHandle window_source;
        Clock::time_point next_status_refresh = Clock::now();
        bool menu_bar_failed = false;
        bool leaving = false;
    };

    gboolean quit_signal_arrived (gint fd, GIOCondition, gpointer sender)
    {
        signalfd_siginfo info {};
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
        native_notice ("Tovel Bridge could not start its menu-bar app. Check bridge.log for details.");
        bridge::server::shutdown_engine ("desktop app could not start");
        pending::remove_control_socket (control_socket_path);
        return;
    }
    sender.set_loop_waker ([context] { g_main_context_wakeup (context); });
    {
        LifecycleSender signal_sender = sender;
        SourceHandle signals (g_unix_fd_source_new (quit_signals->get(), G_IO_IN));
        g_source_set_callback (signals.source, G_SOURCE_FUNC (quit_signal_arrived), &signal_sender, nullptr);
        g_source_attach (signals.source, context);

        LifecycleApp app (show_at_start, std::move (sender), std::move (receiver), context);
        app.resumed();
        for (;;)
        {
            app.about_to_wait();
            if (app.exit_requested())
                break;
            g_main_context_iteration (context, TRUE);
        }
    }
    log_line ("[bridge] desktop lifecycle event loop returned");
    bridge::server::shutdown_engine ("desktop Bridge event loop ended");
    pending::remove_control_socket (control_socket_path);
}
} // namespace bridge::shell::ui
