/*
 * Does the main-thread work of the tray program: it builds the status item, tray watcher and
 * settings window, then on each pass drains queued events, refreshes, draws and sets the next
 * wake-up. Two GLib sources tie this to the loop, one reporting activity on the window's X
 * connection, the other only bounding the wait. Links, control requests and menu clicks all arrive
 * through the queue and are handled in one place. A quit or a successful update restart sets a
 * shared flag, which the outer loop reads after the pass. The window and the status item may both
 * be absent, so their users test for null.
 */
#include "bridge/shell/lifecycle_app.h"

#include "bridge/base/log.h"
#include "bridge/base/notices.h"
#include "bridge/server/idle_teardown.h"
#include "bridge/session/core/config_dir.h"
#include "bridge/shell/bridge_app.h"
#include "bridge/shell/connect_url.h"
#include "bridge/shell/settings_window.h"
#include "bridge/shell/status_item.h"
#include "bridge/shell/tray_watch.h"
#include "bridge/shell/update_restart.h"

#include <glib.h>

#include <algorithm>

namespace bridge::shell::ui
{
namespace
{
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    using bridge::base::log_line;
    using bridge::base::native_notice;

    // This also bounds the loop's sleep, since arm_wake starts from the refresh deadline.
    constexpr auto STATUS_REFRESH = 500ms;
    const char* const QUIT_REASON = "Quit selected from the Tovel Bridge menu bar";

    // Joins several lambdas into one callable, so that std::visit picks the handler by the type of
    // the alternative held. An alternative without a matching handler does not compile.
    template <class... Handlers>
    struct Overloaded : Handlers...
    {
        using Handlers::operator()...;
    };
    // clang before 17 deduces no aggregate's arguments without a guide.
    template <class... Handlers>
    Overloaded (Handlers...) -> Overloaded<Handlers...>;

    // A source for the window's X connection: ready when the descriptor is readable or when
    // events already sit in the client's queue, which poll cannot see.
    struct WindowSource
    {
        // Must stay the first member: GLib hands the callbacks a GSource pointer, which they cast
        // back to the whole struct.
        GSource source;
        SettingsWindow* window;
        gpointer fd_tag;
    };

    // Runs before the poll. A timeout of -1 leaves the length of the wait to the other sources,
    // and a true result makes the source ready without waiting.
    gboolean window_source_prepare (GSource* source, gint* timeout)
    {
        *timeout = -1;
        return reinterpret_cast<WindowSource*> (source)->window->events_queued();
    }

    gboolean window_source_check (GSource* source)
    {
        auto* self = reinterpret_cast<WindowSource*> (source);
        // The queue is asked again because events read off the connection since the prepare step
        // leave the descriptor looking idle.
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
        // A ready time in the past would keep the source ready; -1 disarms it until arm_wake sets
        // the next one.
        g_source_set_ready_time (source, -1);
        return G_SOURCE_CONTINUE;
    }

    // With no prepare or check function, the ready time alone decides when this source fires.
    GSourceFuncs WAKE_SOURCE_FUNCS = { nullptr, nullptr, wake_source_dispatch, nullptr, nullptr, nullptr };

    // Destroying detaches the source from its context and unref gives back the reference from
    // g_source_new; both are needed. The cleared pointer makes a second call do nothing.
    void release (GSource*& source)
    {
        if (source == nullptr)
            return;
        g_source_destroy (source);
        g_source_unref (source);
        source = nullptr;
    }
} // namespace

LifecycleApp::LifecycleApp (bool show, LifecycleSender s, LifecycleReceiver r, GMainContext* loop)
    : show_at_start (show), sender (std::move (s)), receiver (std::move (r)), context (loop),
      wake_source (g_source_new (&WAKE_SOURCE_FUNCS, sizeof (GSource)))
{
    // The new source has no ready time yet, so it cannot fire before the first arm_wake.
    g_source_attach (wake_source, context);
}

LifecycleApp::~LifecycleApp()
{
    // The queue keeps no context pointing at a window that is gone.
    sender.set_ui_context (nullptr);
    // The source goes before the window because its callbacks use a raw window pointer. The app
    // also goes first, as it was created from the window's context.
    release (window_source);
    tray_watch.reset();
    app.reset();
    window.reset();
    release (wake_source);
}

// Each part is built only if it is still absent, so another call retries what failed before and
// leaves the rest alone.
void LifecycleApp::resumed()
{
    // Watching first, so that a tray coming while the item is built is not missed.
    if (! tray_watch && start_gtk().ok())
        tray_watch = std::make_unique<TrayWatch> ([this] { tray_appeared(); });
    if (! status_item)
    {
        if (auto built = StatusItem::build (sender); built.ok())
            status_item = std::move (*built);
        else
        {
            log_line ("[bridge] could not create the menu-bar entry: " + built.error());
            // Only noted here, as show_settings does nothing until a UI context is stored; the
            // window is shown further down, once create_window has run.
            menu_bar_failed = true;
        }
    }
    if (! window)
        create_window();
    // There is no application menu here, so no Quit item to reroute.
    if (menu_bar_failed)
    {
        sender.show_settings();
        menu_bar_failed = false;
    }
}

void LifecycleApp::about_to_wait()
{
    // Runs until the queue is empty, even past a quit. Events behind the quit are still handled,
    // which is why quit and update_restart test the leaving flag.
    while (auto event = receiver.try_receive())
        handle (*event);
    const auto now = Clock::now();
    if (now >= next_status_refresh)
    {
        if (status_item)
            status_item->set_status_text (status_entry_text (bridge::server::CONNECTED_TABS.load()));
        // Counted from now, not from the missed deadline, so a late pass is not followed by a
        // burst of refreshes.
        next_status_refresh = now + STATUS_REFRESH;
    }
    // Taken while the window is hidden too: the status thread never stops sending. A frame is
    // drawn only for a change, so an idle window costs nothing but these looks.
    if (app)
    {
        const bool changed = app->take_messages();
        if (window && (changed || app->shared_view_changed()))
            window->request_frame();
    }
    if (window && app)
        window->draw_if_due (*app);
    // Comes last because the steps above move the deadlines it reads.
    arm_wake();
}

// Called by the tray watcher. After a failed build the watcher stays in place, so a later call
// tries again.
void LifecycleApp::tray_appeared()
{
    if (status_item)
        return;
    auto built = StatusItem::build (sender);
    if (! built.ok())
    {
        log_line ("[bridge] could not create the menu-bar entry: " + built.error());
        return;
    }
    status_item = std::move (*built);
    // Set at once, so the new entry does not wait up to 500 ms for its text.
    status_item->set_status_text (status_entry_text (bridge::server::CONNECTED_TABS.load()));
    log_line ("[bridge] created the menu-bar entry: a tray appeared");
}

void LifecycleApp::create_window()
{
    // The callback captures the loop's context and not this object; g_main_context_wakeup may be
    // called from any thread.
    auto created = SettingsWindow::create (show_at_start, [loop = context] { g_main_context_wakeup (loop); });
    if (! created.ok())
    {
        log_line ("[bridge] could not open the settings window: " + created.error());
        return;
    }
    window = std::move (*created);
    app = create_bridge_app (sender, window->context());
    // GLib allocates and zeroes the struct without running a constructor, so the extra members are
    // filled in by hand before the source is attached and its callbacks can run.
    auto* source = reinterpret_cast<WindowSource*> (g_source_new (&WINDOW_SOURCE_FUNCS, sizeof (WindowSource)));
    source->window = window.get();
    source->fd_tag = g_source_add_unix_fd (&source->source, window->connection_fd(), G_IO_IN);
    g_source_attach (&source->source, context);
    window_source = &source->source;
}

// Sleeps until the earlier of the status refresh and the next frame. With the refresh 300 ms away
// and a frame 12 ms away, the source is set to fire in 12000 microseconds.
void LifecycleApp::arm_wake()
{
    auto wake_at = next_status_refresh;
    if (window)
        if (const auto frame = window->next_frame())
            wake_at = std::min (wake_at, *frame);
    // The deadline is on the steady_clock scale and GLib expects its own monotonic time, so only
    // the distance between now and the deadline is carried over. A deadline 3 ms past becomes 0,
    // which ends the next wait at once.
    const auto delay = std::chrono::duration_cast<std::chrono::microseconds> (wake_at - Clock::now());
    g_source_set_ready_time (wake_source, g_get_monotonic_time() + std::max<gint64> (0, delay.count()));
}

void LifecycleApp::handle (const LifecycleEvent& event)
{
    std::visit (Overloaded {
                    [] (const LifecycleEvent::Url& url) {
                        // The link is only judged and logged; accepting it starts nothing here.
                        log_line (parse_connect_url (url.text) ? "[bridge] accepted the registered Connect URL"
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
                            case MenuAction::OpenLog: bridge::base::open_path (tovel_session_lib::config_dir() / "bridge.log"); break;
                            case MenuAction::Restart: update_restart(); break;
                            case MenuAction::Quit: quit(); break;
                        }
                    },
                },
                event.value);
}

void LifecycleApp::show_settings()
{
    log_line ("[bridge] opening Settings from the menu-bar request");
    sender.show_settings();
}

void LifecycleApp::update_restart()
{
    // Once the loop is leaving, another restart would start a second copy.
    if (leaving)
        return;
    // On failure the flag stays false, so the bridge keeps running and the restart can be
    // requested again.
    if (auto restarted = restart_after_update(); ! restarted.ok())
    {
        native_notice (restarted.error());
        return;
    }
    leaving = true;
}

void LifecycleApp::quit()
{
    // A second quit in the same pass has nothing left to do.
    if (leaving)
        return;
    // The engine is stopped before the loop ends, so this call carries the user's reason;
    // run_menu_bar_loop calls the same function again afterwards.
    bridge::server::shutdown_engine (QUIT_REASON);
    log_line ("[bridge] lifecycle Quit completed; exiting Bridge");
    leaving = true;
}
} // namespace bridge::shell::ui
