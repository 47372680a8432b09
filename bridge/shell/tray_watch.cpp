/*
 * Watches two independent sources for a tray host, a D-Bus name and X11 client messages, and
 * funnels both into one callback. Both sources hold a raw pointer to the same Native object, so
 * the destructor disconnects them before that object is freed.
 */
#include "bridge/shell/tray_watch.h"

#include "bridge/shell/status_item.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>

namespace bridge::shell
{
struct TrayWatch::Native
{
    explicit Native (std::function<void()> callback) : appeared (std::move (callback)) {}

    std::function<void()> appeared;
    guint bus_watch = 0;
    // The last owner seen: a restarted watcher comes back under a new unique name.
    std::string watcher_owner;
    // Stays null unless the event filter was installed; the destructor relies on that.
    GdkWindow* root = nullptr;
    Atom manager = 0;
    Atom selection = 0;

    static void owner_appeared (GDBusConnection*, const gchar*, const gchar* owner, gpointer self)
    {
        auto* watch = static_cast<Native*> (self);
        // The same owner reported twice calls back once; a different unique name counts as a new
        // host.
        if (owner == nullptr || watch->watcher_owner == owner)
            return;
        watch->watcher_owner = owner;
        watch->appeared();
    }

    // Forgetting the owner lets the next one to appear trigger the callback, whatever its name.
    static void owner_vanished (GDBusConnection*, const gchar*, gpointer self) { static_cast<Native*> (self)->watcher_owner.clear(); }

    // A new tray manager announces itself to every client with a MANAGER message on the root window.
    static GdkFilterReturn root_event (GdkXEvent* native_event, GdkEvent*, gpointer self)
    {
        auto* watch = static_cast<Native*> (self);
        const auto* event = static_cast<const XEvent*> (native_event);
        // The second data field names the selection that was taken, so managers of other
        // selections are ignored.
        if (event->type == ClientMessage && event->xclient.message_type == watch->manager
            && static_cast<Atom> (event->xclient.data.l[1]) == watch->selection)
            watch->appeared();
        // The event is only observed; GDK and other filters still get it.
        return GDK_FILTER_CONTINUE;
    }
};

TrayWatch::TrayWatch (std::function<void()> tray_appeared) : native (std::make_unique<Native> (std::move (tray_appeared)))
{
    // Registered before GTK is started, so the bus half works even when the constructor returns
    // early below. A watcher already running is reported as well, once the main loop runs.
    native->bus_watch = g_bus_watch_name (G_BUS_TYPE_SESSION, STATUS_NOTIFIER_WATCHER, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                          Native::owner_appeared, Native::owner_vanished, native.get(), nullptr);
    if (! start_gtk().ok())
        return;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || ! GDK_IS_X11_DISPLAY (display))
        return;
    Display* x = GDK_DISPLAY_XDISPLAY (display);
    native->manager = XInternAtom (x, "MANAGER", False);
    native->selection = XInternAtom (x, system_tray_selection (DefaultScreen (x)).c_str(), False);
    native->root = gdk_get_default_root_window();
    // MANAGER messages are sent under the structure mask. It is added to the present mask, so
    // events already selected on the root window keep coming.
    gdk_window_set_events (native->root, static_cast<GdkEventMask> (gdk_window_get_events (native->root) | GDK_STRUCTURE_MASK));
    gdk_window_add_filter (native->root, Native::root_event, native.get());
}

TrayWatch::~TrayWatch()
{
    if (native->root != nullptr)
        gdk_window_remove_filter (native->root, Native::root_event, native.get());
    if (native->bus_watch != 0)
        g_bus_unwatch_name (native->bus_watch);
}
} // namespace bridge::shell
