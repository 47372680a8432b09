#pragma once
// A private session bus (dbus-daemon with no services to start) and, on it, a small
// StatusNotifierWatcher of the test's own: it records the items that register and reads their
// properties and menus (com.canonical.dbusmenu) as a tray host would, and clicks their entries.
// The watcher can come and go while the bus stays, as a panel that starts late or restarts.

#include "test_support/ChildProcess.h"
#include "test_support/TempHome.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace shell_test
{
using namespace std::chrono_literals;

/** One entry of a dbusmenu layout, in menu order. */
struct MenuEntry
{
    int id = 0;
    std::string type; // "separator" or empty for a standard entry
    std::string label;
    bool enabled = true;

    bool operator== (const MenuEntry&) const = default;
};

/** A registered status item: the bus name that owns it and its object path. */
struct TrayItem
{
    std::string bus_name;
    std::string path;
};

class TrayHost
{
public:
    /** Starts the bus; with `watcher`, also starts the watcher on it. */
    explicit TrayHost (bool watcher = true)
    {
        dir.write ("bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + (dir.path() / "bus").string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
        daemon = std::make_unique<tovel_test::ChildProcess> (std::vector<std::string> {
            "dbus-daemon", "--nofork", "--nopidfile", "--print-address", "--config-file=" + (dir.path() / "bus.conf").string() });
        bus_address = daemon->readLine (10s).value_or ("");
        if (bus_address.empty())
            return;
        loop = g_main_context_new();
        worker = std::thread ([this, watcher] { run (watcher); });
        std::unique_lock<std::mutex> hold (lock);
        changed.wait_for (hold, 10s, [this] { return started; });
    }

    ~TrayHost()
    {
        stopping = true;
        if (loop != nullptr)
            g_main_context_wakeup (loop);
        if (worker.joinable())
            worker.join();
        if (loop != nullptr)
            g_main_context_unref (loop);
    }

    TrayHost (const TrayHost&) = delete;
    TrayHost& operator= (const TrayHost&) = delete;

    /** The value for DBUS_SESSION_BUS_ADDRESS; empty when the bus did not start. */
    const std::string& address() const { return bus_address; }
    bool ready() const { return connection != nullptr; }

    /** Starts the watcher (again): a connection of its own owns org.kde.StatusNotifierWatcher,
        and items register with it afresh. */
    void start_watcher()
    {
        on_loop ([this] { own_watcher(); });
    }

    /** Ends the watcher: its connection closes, so the name has no owner. */
    void stop_watcher()
    {
        on_loop ([this] { drop_watcher(); });
    }

    /** The first item that registered with the current watcher, waiting for it up to the time-out. */
    std::optional<TrayItem> wait_for_item (std::chrono::milliseconds timeout = 20s)
    {
        std::unique_lock<std::mutex> hold (lock);
        changed.wait_for (hold, timeout, [this] { return ! items.empty(); });
        if (items.empty())
            return std::nullopt;
        return items.front();
    }

    /** A text or object-path property of the item; empty when it cannot be read. */
    std::string item_property (const TrayItem& item, const char* name)
    {
        GVariant* reply = call (item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new ("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
        if (reply == nullptr)
            return {};
        GVariant* value = nullptr;
        g_variant_get (reply, "(v)", &value);
        std::string text;
        if (g_variant_is_of_type (value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type (value, G_VARIANT_TYPE_OBJECT_PATH))
            text = g_variant_get_string (value, nullptr);
        g_variant_unref (value);
        g_variant_unref (reply);
        return text;
    }

    /** The title of the item's ToolTip, read one property at a time (Get) or all at once
        (GetAll), as tray hosts read it; "<none>" when there is no such property. */
    std::string tooltip_title (const TrayItem& item, bool all_at_once)
    {
        GVariant* value = nullptr;
        if (all_at_once)
        {
            GVariant* reply = call (item.bus_name, item.path, "org.freedesktop.DBus.Properties", "GetAll",
                                    g_variant_new ("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
            if (reply == nullptr)
                return "<none>";
            GVariant* properties = g_variant_get_child_value (reply, 0);
            value = g_variant_lookup_value (properties, "ToolTip", nullptr);
            g_variant_unref (properties);
            g_variant_unref (reply);
        }
        else if (GVariant* reply = call (item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                                         g_variant_new ("(ss)", "org.kde.StatusNotifierItem", "ToolTip"), "(v)"))
        {
            g_variant_get (reply, "(v)", &value);
            g_variant_unref (reply);
        }
        if (value == nullptr)
            return "<none>";
        std::string title = "<none>";
        if (g_variant_is_of_type (value, G_VARIANT_TYPE ("(sa(iiay)ss)")))
        {
            const char* text = nullptr;
            g_variant_get_child (value, 2, "&s", &text);
            title = text;
        }
        g_variant_unref (value);
        return title;
    }

    /** The names GetAll gives for the item's properties, in its order. */
    std::vector<std::string> property_names (const TrayItem& item)
    {
        std::vector<std::string> names;
        GVariant* reply = call (item.bus_name, item.path, "org.freedesktop.DBus.Properties", "GetAll",
                                g_variant_new ("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
        if (reply == nullptr)
            return names;
        GVariant* properties = g_variant_get_child_value (reply, 0);
        GVariantIter entries;
        g_variant_iter_init (&entries, properties);
        const char* name = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next (&entries, "{&sv}", &name, &value))
        {
            names.push_back (name);
            g_variant_unref (value);
        }
        g_variant_unref (properties);
        g_variant_unref (reply);
        return names;
    }

    /** The item's menu entries, top level, in order. */
    std::vector<MenuEntry> menu (const TrayItem& item)
    {
        std::vector<MenuEntry> entries;
        const std::string menu_path = item_property (item, "Menu");
        if (menu_path.empty())
            return entries;
        GVariant* reply = call (item.bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new ("(ii@as)", 0, -1, g_variant_new_strv (nullptr, 0)), "(u(ia{sv}av))");
        if (reply == nullptr)
            return entries;
        GVariant* layout = g_variant_get_child_value (reply, 1);
        GVariant* children = g_variant_get_child_value (layout, 2);
        for (gsize i = 0; i < g_variant_n_children (children); ++i)
        {
            GVariant* boxed = g_variant_get_child_value (children, i);
            GVariant* child = g_variant_get_variant (boxed);
            MenuEntry entry;
            GVariant* properties = nullptr;
            g_variant_get (child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
            const char* text = nullptr;
            if (g_variant_lookup (properties, "label", "&s", &text))
                entry.label = text;
            if (g_variant_lookup (properties, "type", "&s", &text))
                entry.type = text;
            gboolean enabled = TRUE;
            if (g_variant_lookup (properties, "enabled", "b", &enabled))
                entry.enabled = enabled == TRUE;
            gboolean visible = TRUE;
            if (! g_variant_lookup (properties, "visible", "b", &visible) || visible == TRUE)
                entries.push_back (entry);
            g_variant_unref (properties);
            g_variant_unref (child);
            g_variant_unref (boxed);
        }
        g_variant_unref (children);
        g_variant_unref (layout);
        g_variant_unref (reply);
        return entries;
    }

    /** The item's menu once its menu server has published it, waiting for it up to the time-out:
        an item registers before its menu is on the bus, and a host reads the menu when it opens it
        (and again on the server's LayoutUpdated). Empty when none came. */
    std::vector<MenuEntry> published_menu (const TrayItem& item, std::chrono::milliseconds timeout = 20s)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        auto entries = menu (item);
        while (entries.empty() && std::chrono::steady_clock::now() < until)
        {
            std::this_thread::sleep_for (50ms);
            entries = menu (item);
        }
        return entries;
    }

    /** Clicks the entry as a tray host does; false when the call failed. */
    bool click (const TrayItem& item, int id)
    {
        const std::string menu_path = item_property (item, "Menu");
        GVariant* reply = call (item.bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                                g_variant_new ("(isvu)", id, "clicked", g_variant_new_int32 (0), 0u), nullptr);
        if (reply == nullptr)
            return false;
        g_variant_unref (reply);
        return true;
    }

private:
    GVariant* call (const std::string& name, const std::string& path, const char* interface, const char* method,
                    GVariant* parameters, const char* reply_type)
    {
        if (connection == nullptr || path.empty())
        {
            g_variant_unref (g_variant_ref_sink (parameters));
            return nullptr;
        }
        GError* failure = nullptr;
        GVariant* reply = g_dbus_connection_call_sync (connection, name.c_str(), path.c_str(), interface, method, parameters,
                                                       reply_type != nullptr ? G_VARIANT_TYPE (reply_type) : nullptr,
                                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
        g_clear_error (&failure);
        return reply;
    }

    static void method_called (GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self)
    {
        auto* host = static_cast<TrayHost*> (self);
        if (g_strcmp0 (method, "RegisterStatusNotifierItem") == 0)
        {
            const char* service = nullptr;
            g_variant_get (parameters, "(&s)", &service);
            TrayItem item = service[0] == '/' ? TrayItem { sender, service } : TrayItem { service, "/StatusNotifierItem" };
            {
                std::lock_guard<std::mutex> hold (host->lock);
                host->items.push_back (item);
            }
            host->changed.notify_all();
        }
        g_dbus_method_invocation_return_value (invocation, nullptr);
    }

    static GVariant* property_read (GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError**, gpointer)
    {
        if (g_strcmp0 (name, "IsStatusNotifierHostRegistered") == 0)
            return g_variant_new_boolean (TRUE);
        if (g_strcmp0 (name, "ProtocolVersion") == 0)
            return g_variant_new_int32 (0);
        return g_variant_new_strv (nullptr, 0);
    }

    /** Runs the job on the loop's thread, where the connections dispatch, and waits for it. */
    void on_loop (std::function<void()> job)
    {
        if (loop == nullptr)
            return;
        std::promise<void> done;
        std::function<void()> task = [&] {
            job();
            done.set_value();
        };
        g_main_context_invoke (
            loop,
            [] (gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*> (data))();
                return G_SOURCE_REMOVE;
            },
            &task);
        done.get_future().wait();
    }

    static GDBusConnection* connect (const std::string& address)
    {
        GError* failure = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync (
            address.c_str(),
            static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                               | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &failure);
        g_clear_error (&failure);
        return bus;
    }

    void own_watcher()
    {
        drop_watcher();
        {
            std::lock_guard<std::mutex> hold (lock);
            items.clear();
        }
        watcher_bus = connect (bus_address);
        if (watcher_bus == nullptr)
            return;
        if (node == nullptr)
            node = g_dbus_node_info_new_for_xml (WATCHER_XML, nullptr);
        static const GDBusInterfaceVTable VTABLE = { method_called, property_read, nullptr, {} };
        registration = g_dbus_connection_register_object (watcher_bus, "/StatusNotifierWatcher", node->interfaces[0], &VTABLE,
                                                          this, nullptr, nullptr);
        GVariant* owned = g_dbus_connection_call_sync (watcher_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "RequestName",
                                                       g_variant_new ("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                       G_VARIANT_TYPE ("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (owned != nullptr)
            g_variant_unref (owned);
    }

    void drop_watcher()
    {
        if (watcher_bus == nullptr)
            return;
        if (registration != 0)
            g_dbus_connection_unregister_object (watcher_bus, registration);
        registration = 0;
        g_dbus_connection_close_sync (watcher_bus, nullptr, nullptr);
        g_object_unref (watcher_bus);
        watcher_bus = nullptr;
    }

    void run (bool watcher)
    {
        g_main_context_push_thread_default (loop);
        GDBusConnection* bus = connect (bus_address);
        if (bus != nullptr && watcher)
            own_watcher();
        {
            std::lock_guard<std::mutex> hold (lock);
            connection = bus;
            started = true;
        }
        changed.notify_all();
        while (! stopping)
            g_main_context_iteration (loop, TRUE);
        drop_watcher();
        if (node != nullptr)
            g_dbus_node_info_unref (node);
        if (bus != nullptr)
        {
            g_dbus_connection_close_sync (bus, nullptr, nullptr);
            g_object_unref (bus);
        }
        g_main_context_pop_thread_default (loop);
    }

    static constexpr const char* WATCHER_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

    tovel_test::TempDir dir;
    std::unique_ptr<tovel_test::ChildProcess> daemon;
    std::string bus_address;
    GMainContext* loop = nullptr;
    std::thread worker;
    std::atomic<bool> stopping { false };
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    GDBusConnection* connection = nullptr;
    // The loop thread's own: the watcher's connection, its object and interface.
    GDBusConnection* watcher_bus = nullptr;
    guint registration = 0;
    GDBusNodeInfo* node = nullptr;
    std::vector<TrayItem> items;
};
} // namespace shell_test
