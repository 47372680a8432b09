#include "bridge/shell/status_item_tooltip.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace bridge::shell
{
namespace
{
    const char* const ITEM_INTERFACE = "org.kde.StatusNotifierItem";
    const char* const PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties";
    // Where the library exports its items, one path segment an item (its menu lies below it).
    constexpr std::string_view ITEM_PATH_PREFIX = "/org/ayatana/NotificationItem/";
    // Replies a peer is still owed; a peer that asks and asks cannot grow the list past this.
    constexpr std::size_t PENDING_LIMIT = 64;

    /** ToolTip as StatusNotifierItem types it: icon name, icon pixmaps, title, description. */
    GVariant* tooltip_value()
    {
        GVariantBuilder pixmaps;
        g_variant_builder_init (&pixmaps, G_VARIANT_TYPE ("a(iiay)"));
        return g_variant_new ("(sa(iiay)ss)", "", &pixmaps, STATUS_TOOLTIP, "");
    }

    bool is_item_path (const char* path)
    {
        if (path == nullptr)
            return false;
        const std::string_view p (path);
        return p.size() > ITEM_PATH_PREFIX.size() && p.starts_with (ITEM_PATH_PREFIX)
            && p.find ('/', ITEM_PATH_PREFIX.size()) == std::string_view::npos;
    }

    /** The item interface a Properties call on an item's path names, with the property for Get;
        nothing for any other message. */
    struct PropertiesCall
    {
        bool get_all = false;
        std::string property;
    };

    std::optional<PropertiesCall> item_properties_call (GDBusMessage* message)
    {
        if (g_dbus_message_get_message_type (message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL
            || g_strcmp0 (g_dbus_message_get_interface (message), PROPERTIES_INTERFACE) != 0
            || ! is_item_path (g_dbus_message_get_path (message)))
            return std::nullopt;
        GVariant* body = g_dbus_message_get_body (message);
        const char* member = g_dbus_message_get_member (message);
        const char* interface = nullptr;
        const char* property = nullptr;
        if (body != nullptr && g_strcmp0 (member, "Get") == 0 && g_variant_is_of_type (body, G_VARIANT_TYPE ("(ss)")))
        {
            g_variant_get (body, "(&s&s)", &interface, &property);
            if (g_strcmp0 (interface, ITEM_INTERFACE) == 0)
                return PropertiesCall { false, property };
        }
        if (body != nullptr && g_strcmp0 (member, "GetAll") == 0 && g_variant_is_of_type (body, G_VARIANT_TYPE ("(s)")))
        {
            g_variant_get (body, "(&s)", &interface);
            if (g_strcmp0 (interface, ITEM_INTERFACE) == 0)
                return PropertiesCall { true, {} };
        }
        return std::nullopt;
    }

    /** The GetAll reply with ToolTip among the properties; the reply itself when it cannot be. */
    GDBusMessage* with_tooltip (GDBusMessage* reply)
    {
        GVariant* body = g_dbus_message_get_body (reply);
        if (body == nullptr || ! g_variant_is_of_type (body, G_VARIANT_TYPE ("(a{sv})")))
            return reply;
        GDBusMessage* copy = g_dbus_message_copy (reply, nullptr);
        if (copy == nullptr)
            return reply;
        GVariantBuilder all;
        g_variant_builder_init (&all, G_VARIANT_TYPE ("a{sv}"));
        GVariant* properties = g_variant_get_child_value (body, 0);
        GVariantIter entries;
        g_variant_iter_init (&entries, properties);
        const char* name = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next (&entries, "{&sv}", &name, &value))
        {
            if (std::strcmp (name, "ToolTip") != 0)
                g_variant_builder_add (&all, "{sv}", name, value);
            g_variant_unref (value);
        }
        g_variant_unref (properties);
        g_variant_builder_add (&all, "{sv}", "ToolTip", tooltip_value());
        g_dbus_message_set_body (copy, g_variant_new ("(a{sv})", &all));
        g_object_unref (reply);
        return copy;
    }

    /** The filter's state, on the bus's own thread; freed by the bus once no filter call can run. */
    struct Pending
    {
        std::mutex lock;
        // GetAll calls of the item whose replies have not gone out yet: caller and serial.
        std::deque<std::pair<std::string, std::uint32_t>> get_all;

        void add (const char* sender, std::uint32_t serial)
        {
            std::lock_guard<std::mutex> hold (lock);
            if (get_all.size() >= PENDING_LIMIT)
                get_all.pop_front();
            get_all.emplace_back (sender != nullptr ? sender : "", serial);
        }

        bool take (const char* destination, std::uint32_t serial)
        {
            std::lock_guard<std::mutex> hold (lock);
            const auto found = std::find (get_all.begin(), get_all.end(),
                                          std::pair<std::string, std::uint32_t> { destination != nullptr ? destination : "", serial });
            if (found == get_all.end())
                return false;
            get_all.erase (found);
            return true;
        }
    };

    GDBusMessage* filter (GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data)
    {
        auto* pending = static_cast<Pending*> (data);
        if (incoming)
        {
            const auto call = item_properties_call (message);
            if (! call)
                return message;
            if (call->get_all)
            {
                pending->add (g_dbus_message_get_sender (message), g_dbus_message_get_serial (message));
                return message;
            }
            if (call->property != "ToolTip")
                return message;
            // Answered here: the library's own handler would say there is no such property.
            GDBusMessage* reply = g_dbus_message_new_method_reply (message);
            g_dbus_message_set_body (reply, g_variant_new ("(v)", tooltip_value()));
            g_dbus_connection_send_message (bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
            g_object_unref (reply);
            g_object_unref (message);
            return nullptr;
        }
        const auto type = g_dbus_message_get_message_type (message);
        if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR)
            return message;
        if (! pending->take (g_dbus_message_get_destination (message), g_dbus_message_get_reply_serial (message)))
            return message;
        return type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN ? with_tooltip (message) : message;
    }

    // The library makes its XEmbed icon in a class function: a subclass adds the tooltip to it.
    struct TooltipIndicator
    {
        AppIndicator parent;
    };
    struct TooltipIndicatorClass
    {
        AppIndicatorClass parent;
    };

    GtkStatusIcon* (*LIBRARY_FALLBACK) (AppIndicator*) = nullptr;

    GtkStatusIcon* fallback_with_tooltip (AppIndicator* indicator)
    {
        GtkStatusIcon* icon = LIBRARY_FALLBACK != nullptr ? LIBRARY_FALLBACK (indicator) : nullptr;
        if (icon != nullptr)
        {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_status_icon_set_tooltip_text (icon, STATUS_TOOLTIP);
            G_GNUC_END_IGNORE_DEPRECATIONS
        }
        return icon;
    }

    void tooltip_indicator_class_init (gpointer type_class, gpointer)
    {
        auto* indicator_class = static_cast<AppIndicatorClass*> (type_class);
        LIBRARY_FALLBACK = indicator_class->fallback;
        indicator_class->fallback = fallback_with_tooltip;
    }

    GType tooltip_indicator_type()
    {
        static const GType TYPE = g_type_register_static_simple (
            app_indicator_get_type(), "TovelBridgeTooltipIndicator", sizeof (TooltipIndicatorClass), tooltip_indicator_class_init,
            sizeof (TooltipIndicator), nullptr, static_cast<GTypeFlags> (0));
        return TYPE;
    }
} // namespace

StatusItemTooltip::StatusItemTooltip()
{
    // The connection the library exports its items on: the process's shared session bus.
    bus = g_bus_get_sync (G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus != nullptr)
        filter_id = g_dbus_connection_add_filter (bus, filter, new Pending, [] (gpointer data) { delete static_cast<Pending*> (data); });
}

StatusItemTooltip::~StatusItemTooltip()
{
    if (bus == nullptr)
        return;
    g_dbus_connection_remove_filter (bus, filter_id);
    g_object_unref (bus);
}

AppIndicator* new_indicator_with_tooltip (const char* id, const char* icon_name)
{
    return static_cast<AppIndicator*> (
        g_object_new (tooltip_indicator_type(), "id", id, "category", "ApplicationStatus", "icon-name", icon_name, nullptr));
}
} // namespace bridge::shell
