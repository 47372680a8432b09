#pragma once
// The menu-bar loop's own work on the main thread, on top of the settings window's: the status
// item, the lifecycle events in arrival order, the status entry's refresh, the update restart
// and the quit.

#include "bridge/shell/lifecycle_channel.h"

#include <chrono>
#include <memory>

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace bridge::shell
{
class StatusItem;
class TrayWatch;
}

namespace bridge::shell::ui
{
class BridgeApp;
class SettingsWindow;

/** The loop's application handler. Main thread only. */
class LifecycleApp
{
public:
    /** A handler for the loop on `loop`; nothing is built before the first resume. */
    LifecycleApp (bool show_at_start, LifecycleSender sender, LifecycleReceiver receiver, GMainContext* loop);
    ~LifecycleApp();
    LifecycleApp (const LifecycleApp&) = delete;
    LifecycleApp& operator= (const LifecycleApp&) = delete;

    /** Builds the status item (when that fails, the window is shown once, and the item is built
        when a tray appears) and the settings window with its app; either may be absent, for
        example without a display. */
    void resumed();

    /** The end of a pass: every queued lifecycle event in arrival order, the status entry when its
        refresh is due, the window's messages (taken even while it is hidden) and its frame when
        something it shows changed; then the loop's next wake-up. */
    void about_to_wait();

    /** True once a quit or an update restart has asked the loop to end. */
    bool exit_requested() const { return leaving; }

    /** The settings window's app; null while there is no window. */
    const BridgeApp* settings_app() const { return app.get(); }

private:
    void create_window();
    void tray_appeared();
    void arm_wake();
    void handle (const LifecycleEvent& event);
    void show_settings();
    void update_restart();
    void quit();

    bool show_at_start;
    LifecycleSender sender;
    LifecycleReceiver receiver;
    GMainContext* context;
    GSource* wake_source;
    std::unique_ptr<StatusItem> status_item;
    std::unique_ptr<TrayWatch> tray_watch;
    std::unique_ptr<SettingsWindow> window;
    std::unique_ptr<BridgeApp> app;
    GSource* window_source = nullptr;
    std::chrono::steady_clock::time_point next_status_refresh = std::chrono::steady_clock::now();
    bool menu_bar_failed = false;
    bool leaving = false;
};
} // namespace bridge::shell::ui
