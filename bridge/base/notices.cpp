#include "bridge/base/notices.h"

#include "bridge/base/log.h"
#include "bridge/session/core/child_process.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace bridge::base
{
namespace
{
    const char* const NOTICE_TITLE = "Tovel Bridge";
    namespace process = tovel_session_lib::process;

    bool display_available()
    {
        const char* display = std::getenv ("DISPLAY");
        return display != nullptr && display[0] != 0;
    }

    // zenity returns 0 once the user pressed OK; anything else (no display, closed by a
    // window manager, an error) may mean the text was never seen.
    bool show_with_zenity (std::string_view text)
    {
        process::Spec spec;
        spec.argv = { "zenity", "--info", "--no-markup", std::string ("--title=") + NOTICE_TITLE,
                      "--text=" + std::string (text) };
        spec.out = process::Stdio::Null;
        auto child = process::Child::spawn (spec);
        return child.ok() && child->wait().success();
    }
} // namespace

bool on_main_thread() { return ::gettid() == ::getpid(); }

void native_notice (std::string_view text)
{
    if (! on_main_thread())
    {
        log_line ("[bridge] cannot show a macOS notice off the main thread: " + std::string (text));
        return;
    }
    if (display_available() && show_with_zenity (text))
        return;
    log_line ("[bridge] notice: " + std::string (text));
}

void open_path (const std::filesystem::path& path)
{
    // An absolute path never reads as an option to xdg-open.
    std::error_code ec;
    auto target = std::filesystem::absolute (path, ec);
    if (ec)
        return;
    process::Spec spec;
    spec.argv = { "xdg-open", target.string() };
    spec.in = process::Stdio::Inherit;
    if (auto child = process::Child::spawn (spec); child.ok())
        child->detach();
}
} // namespace bridge::base
