#pragma once
// The bridge's desktop event loop on the main thread: a GLib main loop that carries the status
// item and its menu, the settings window (its X connection polled alongside) and the lifecycle
// queue, until the user quits or an update restart leaves it.

#include "bridge/shell/lifecycle_channel.h"

#include <filesystem>
#include <string>
#include <vector>

namespace bridge::shell::ui
{
/** True when any argument, the program path included, is exactly "--settings". */
bool settings_window_requested (const std::vector<std::string>& args);

/** Runs the loop until a quit or an update restart; then shuts the engines down and removes the
    control socket (an empty path: none). The window is shown at once when asked. SIGTERM and
    SIGINT, blocked in every thread, are taken here as a Quit. Main thread only. */
void run_menu_bar_loop (bool show_at_start, LifecycleSender sender, LifecycleReceiver receiver,
                        std::filesystem::path control_socket_path);
} // namespace bridge::shell::ui
