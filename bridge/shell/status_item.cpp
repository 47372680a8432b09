/*
 * Puts the tray icon and its menu on the desktop and turns menu clicks into lifecycle messages.
 * StatusItem::build starts GTK, checks that some tray exists, writes the icon to a private folder,
 * fills the menu from one table and shows the indicator last. Native holds these pieces and takes
 * them down again, also when build gives up halfway. A click runs from GTK's activate signal to
 * Native::clicked, which maps the entry's id to an action and sends it. In the other direction,
 * set_status_text relabels the first entry.
 */
#include "bridge/shell/status_item.h"

#include "bridge/session/core/text.h"
#include "bridge/session/engines/temp_dir.h"
#include "bridge/shell/brand_mark.h"
#include "bridge/shell/status_item_tooltip.h"

#include <libayatana-appindicator/app-indicator.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace bridge::shell
{
namespace
{
    const char* const ITEM_ID_KEY = "tovel-menu-id";
    const char* const ICON_NAME = "tovel-bridge";

    struct MenuEntry
    {
        const char* id; // nullptr: a separator
        const char* label;
    };
    // Three kinds of row: both fields null is a separator, an id without a label is the status
    // entry whose text comes from status_text, and the rest are clickable. A clickable id must
    // also be listed in menu_action_for_id, or its click is dropped.
    const MenuEntry MENU_ENTRIES[] = {
        { "bridge-status", nullptr },
        { nullptr, nullptr },
        { "bridge-settings", "Settings\u2026" },
        { "bridge-log", "Open Log" },
        { "bridge-restart", "Restart after update" },
        { nullptr, nullptr },
        { "bridge-quit", "Quit Tovel Bridge" },
    };

    // Asks the bus daemon whether the watcher's name has an owner. Having no bus, a failed call or
    // no answer within 2000 ms all count as no watcher.
    bool watcher_on_session_bus()
    {
        GError* failure = nullptr;
        GDBusConnection* bus = g_bus_get_sync (G_BUS_TYPE_SESSION, nullptr, &failure);
        if (bus == nullptr)
        {
            g_clear_error (&failure);
            return false;
        }
        GVariant* reply = g_dbus_connection_call_sync (bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "NameHasOwner",
                                                       g_variant_new ("(s)", STATUS_NOTIFIER_WATCHER), G_VARIANT_TYPE ("(b)"),
                                                       G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &failure);
        gboolean owned = FALSE;
        if (reply != nullptr)
        {
            g_variant_get (reply, "(b)", &owned);
            g_variant_unref (reply);
        }
        // After a failed call the error is set and owned is still FALSE; after a good one this
        // clears nothing.
        g_clear_error (&failure);
        g_object_unref (bus);
        return owned == TRUE;
    }

    // Needs start_gtk to have succeeded, since there is no default display before that. On a
    // display that is not X11, such as Wayland, the answer is false and the X calls are not
    // reached.
    bool xembed_tray_on_screen()
    {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr || ! GDK_IS_X11_DISPLAY (display))
            return false;
        Display* x = GDK_DISPLAY_XDISPLAY (display);
        const Atom atom = XInternAtom (x, system_tray_selection (DefaultScreen (x)).c_str(), False);
        return XGetSelectionOwner (x, atom) != None;
    }

    /** A private folder holding the icon file, removed with the item. */
    tovel_session_lib::Result<std::filesystem::path> write_icon_folder()
    {
        auto temp = tovel_session_lib::temp_dir();
        if (! temp.ok())
            return tovel_session_lib::error (temp.error());
        // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string, and
        // it holds the real folder name afterwards.
        std::string pattern = (*temp / "tovel-bridge-icon-XXXXXX").string();
        if (::mkdtemp (pattern.data()) == nullptr)
            return tovel_session_lib::error ("icon folder: " + tovel_session_lib::os_error_text (errno));
        const std::filesystem::path folder = pattern;
        // The file is named after ICON_NAME because the indicator is given a folder and an icon
        // name, not a file path.
        if (auto written = write_brand_mark_png (folder / (std::string (ICON_NAME) + ".png")); ! written.ok())
        {
            // No Native owns the folder yet, so a failed write has to remove it here. The write
            // error is the one reported, whatever the removal does.
            std::error_code ignored;
            std::filesystem::remove_all (folder, ignored);
            return tovel_session_lib::error (written.error());
        }
        return folder;
    }
} // namespace

std::string system_tray_selection (int screen) { return "_NET_SYSTEM_TRAY_S" + std::to_string (screen); }

// Xlib defines Status as a macro: the type is spelt out.
tovel_session_lib::Result<void> start_gtk()
{
    // GTK must not change the process's locale: number formatting elsewhere relies on "C".
    static const bool LOCALE_KEPT = [] {
        // This has an effect only before GTK is initialised. The static is set on the first pass,
        // ahead of gtk_init_check.
        gtk_disable_setlocale();
        return true;
    }();
    static bool GTK_READY = false;
    if (! GTK_READY)
        GTK_READY = LOCALE_KEPT && gtk_init_check (nullptr, nullptr) == TRUE;
    if (GTK_READY)
        return {};
    const char* display = std::getenv ("DISPLAY");
    // The display's name is added when it is set and not empty: with DISPLAY=:1 the text ends in
    // "display :1".
    return tovel_session_lib::error (std::string ("GTK could not open the display")
                                     + (display != nullptr && display[0] != 0 ? std::string (" ") + display : ""));
}

std::string status_entry_text (std::uint64_t connected_tabs)
{
    return std::string ("Tovel Bridge \u2014 ") + (connected_tabs == 0 ? "Waiting for Studio" : "Connected to Studio");
}

std::optional<MenuAction> menu_action_for_id (std::string_view id)
{
    if (id == "bridge-settings")
        return MenuAction::Settings;
    if (id == "bridge-log")
        return MenuAction::OpenLog;
    if (id == "bridge-restart")
        return MenuAction::Restart;
    if (id == "bridge-quit")
        return MenuAction::Quit;
    return std::nullopt;
}

// Everything the item holds. The menu's signal handlers keep a raw pointer to this object, so it
// stays at one heap address and only its unique_ptr is moved.
struct StatusItem::Native
{
    explicit Native (LifecycleSender s) : sender (std::move (s)) {}

    LifecycleSender sender;
    std::string status_text = status_entry_text (0);
    std::filesystem::path icon_folder;
    GtkWidget* menu = nullptr;
    // Borrowed: the menu owns this entry, so it is valid as long as the menu is.
    GtkWidget* status_entry = nullptr;
    AppIndicator* indicator = nullptr;
    std::unique_ptr<StatusItemTooltip> tooltip;

    // One handler for every entry: the entry's id says what was clicked.
    static void clicked (GtkMenuItem* item, gpointer self)
    {
        const auto* id = static_cast<const char*> (g_object_get_data (G_OBJECT (item), ITEM_ID_KEY));
        if (id == nullptr)
            return;
        // An id without an action sends nothing, and the result of send is dropped because a menu
        // click has nobody to report to.
        if (const auto action = menu_action_for_id (id))
            (void) static_cast<Native*> (self)->sender.send ({ *action });
    }

    ~Native()
    {
        // Build can fail before the menu and indicator exist, hence the null checks. The indicator
        // goes before the menu it refers to, and the icon folder goes last, when no indicator
        // points at it. The tooltip is a member, so its bus filter outlasts this whole body.
        if (indicator != nullptr)
        {
            app_indicator_set_status (indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref (indicator);
        }
        if (menu != nullptr)
            gtk_widget_destroy (menu);
        if (! icon_folder.empty())
        {
            std::error_code ignored;
            std::filesystem::remove_all (icon_folder, ignored);
        }
    }
};

StatusItem::StatusItem (std::unique_ptr<Native> n) : native (std::move (n)) {}

// Defaulted here because unique_ptr must see the complete Native to delete it, and the header only
// declares it.
StatusItem::~StatusItem() = default;

tovel_session_lib::Result<std::unique_ptr<StatusItem>> StatusItem::build (LifecycleSender sender)
{
    // GTK comes first: the XEmbed check below reads the display that it opens.
    if (auto gtk = start_gtk(); ! gtk.ok())
        return tovel_session_lib::error (gtk.error());
    if (! watcher_on_session_bus() && ! xembed_tray_on_screen())
        return tovel_session_lib::error (
            "no StatusNotifierWatcher on the session bus and no XEmbed system tray (_NET_SYSTEM_TRAY_S0)");

    auto native = std::make_unique<Native> (std::move (sender));
    auto folder = write_icon_folder();
    if (! folder.ok())
        return tovel_session_lib::error (folder.error());
    // From here on the destructor of Native removes the folder, whichever way build ends.
    native->icon_folder = std::move (*folder);

    native->menu = gtk_menu_new();
    // A new widget has a floating reference. Sinking it gives this code a reference of its own, so
    // the menu is still valid after the indicator has dropped its one.
    g_object_ref_sink (native->menu);
    gtk_widget_set_name (native->menu, "tovel-bridge-menu");
    for (const auto& entry : MENU_ENTRIES)
    {
        GtkWidget* item = nullptr;
        if (entry.id == nullptr)
            item = gtk_separator_menu_item_new();
        else if (entry.label == nullptr)
        {
            item = gtk_menu_item_new_with_label (native->status_text.c_str());
            // Greyed out and without a click handler, as this entry only informs.
            gtk_widget_set_sensitive (item, FALSE);
            native->status_entry = item;
        }
        else
        {
            item = gtk_menu_item_new_with_label (entry.label);
            g_signal_connect (item, "activate", G_CALLBACK (Native::clicked), native.get());
        }
        if (entry.id != nullptr)
        {
            gtk_widget_set_name (item, entry.id);
            // The item keeps its own copy of the id, which clicked reads back, and g_free releases
            // it with the item.
            g_object_set_data_full (G_OBJECT (item), ITEM_ID_KEY, g_strdup (entry.id), g_free);
        }
        gtk_menu_shell_append (GTK_MENU_SHELL (native->menu), item);
    }
    gtk_widget_show_all (native->menu);

    // The tooltip's filter has to be on the bus before the indicator is exported, so that a host's
    // first property request is answered with it.
    native->tooltip = std::make_unique<StatusItemTooltip>();
    native->indicator = new_indicator_with_tooltip ("tovel-bridge", ICON_NAME);
    app_indicator_set_icon_theme_path (native->indicator, native->icon_folder.c_str());
    app_indicator_set_icon_full (native->indicator, ICON_NAME, "Tovel Bridge");
    app_indicator_set_title (native->indicator, "Tovel Bridge");
    app_indicator_set_menu (native->indicator, GTK_MENU (native->menu));
    // Activated last, so that the tray host first sees the item with its icon, title and menu in
    // place.
    app_indicator_set_status (native->indicator, APP_INDICATOR_STATUS_ACTIVE);
    // The constructor is private, so make_unique cannot call it.
    return std::unique_ptr<StatusItem> (new StatusItem (std::move (native)));
}

void StatusItem::set_status_text (const std::string& text)
{
    // Each change goes out to the tray host: only real changes.
    if (text == native->status_text)
        return;
    native->status_text = text;
    // The entry exists: build sets it from the table before it hands out a StatusItem.
    gtk_menu_item_set_label (GTK_MENU_ITEM (native->status_entry), text.c_str());
}
} // namespace bridge::shell
