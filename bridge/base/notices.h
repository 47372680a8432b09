#pragma once
// Telling the user something, and handing a file to the desktop.

#include <filesystem>
#include <string_view>

namespace bridge::base
{
/** Shows a modal notice titled "Tovel Bridge" (zenity) on the main thread and returns when it
    is dismissed. Off the main thread it only logs. With no display, or when zenity cannot
    show it, the text goes to the log instead, so a headless run never waits. */
void native_notice (std::string_view text);

/** Opens the file with the desktop's default application (xdg-open) and returns at once;
    a failure to start it is ignored. */
void open_path (const std::filesystem::path& path);

/** True on the process's main thread, the one thread that may show notices. */
bool on_main_thread();
} // namespace bridge::base
