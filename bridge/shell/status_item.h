#pragma once
// The status item in the desktop's tray (a StatusNotifierItem, or an XEmbed icon where only
// such a tray exists) with the bridge's menu. Main thread only.

#include "bridge/session/core/result.h"
#include "bridge/shell/lifecycle_channel.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::shell
{
/** The bus name a StatusNotifierItem tray host owns. */
inline constexpr const char* STATUS_NOTIFIER_WATCHER = "org.kde.StatusNotifierWatcher";

/** The selection an XEmbed system tray of the X screen owns: _NET_SYSTEM_TRAY_S<screen>. */
std::string system_tray_selection (int screen);

/** Starts GTK on the display once, leaving the process's locale as it is; later calls try
    again only while it has not started. */
tovel_session_lib::Status start_gtk();

/** The menu's first entry: "Tovel Bridge — " and whether a studio page is connected. */
std::string status_entry_text (std::uint64_t connected_tabs);

/** The click a menu entry's id stands for; nothing for the status entry and unknown ids. */
std::optional<MenuAction> menu_action_for_id (std::string_view id);

/** The status item with its menu; removed from the tray when destroyed. */
class StatusItem
{
public:
    /** Builds the item with the brand mark as its icon, the tooltip "Tovel Bridge" and the menu
        (status entry, Settings…, Open Log, Restart after update, Quit Tovel Bridge), whose clicks
        go to the sender as Menu events. Fails when GTK cannot start or the desktop has no tray:
        no StatusNotifierWatcher on the session bus and no XEmbed tray. */
    static tovel_session_lib::Result<std::unique_ptr<StatusItem>> build (LifecycleSender sender);
    ~StatusItem();
    StatusItem (const StatusItem&) = delete;
    StatusItem& operator= (const StatusItem&) = delete;

    /** Changes the status entry's text. */
    void set_status_text (const std::string& text);

private:
    struct Native;
    explicit StatusItem (std::unique_ptr<Native> native);
    std::unique_ptr<Native> native;
};
} // namespace bridge::shell
