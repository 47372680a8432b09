#pragma once
// The status item's tooltip. The indicator library exports its StatusNotifierItem without a
// ToolTip property and gives its XEmbed icon no tooltip: this adds both. Main thread only.

#include <libayatana-appindicator/app-indicator.h>

namespace bridge::shell
{
/** The tooltip's title, in the tray and on the XEmbed icon. */
inline constexpr const char* STATUS_TOOLTIP = "Tovel Bridge";

/** Answers the ToolTip property of the process's StatusNotifierItem on the session bus (Get, and
    GetAll with it added) from construction to destruction; does nothing without a session bus. */
class StatusItemTooltip
{
public:
    StatusItemTooltip();
    ~StatusItemTooltip();
    StatusItemTooltip (const StatusItemTooltip&) = delete;
    StatusItemTooltip& operator= (const StatusItemTooltip&) = delete;

private:
    GDBusConnection* bus = nullptr;
    guint filter_id = 0;
};

/** A new indicator (as app_indicator_new makes it) whose XEmbed icon, made where the desktop
    has no StatusNotifierWatcher, carries the tooltip. */
AppIndicator* new_indicator_with_tooltip (const char* id, const char* icon_name);
} // namespace bridge::shell
