#pragma once
// An X server of the test's own and, on it, an XEmbed system tray that can appear later: it owns
// _NET_SYSTEM_TRAY_S0, announces itself with a MANAGER message on the root window and takes the
// dock requests of the icons that come to it. A server of its own, so that the tray does not
// reach the other tests' programs.

#include "bridge/shell/tests/private_x_server.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace shell_test
{
class XEmbedTray
{
public:
    XEmbedTray()
    {
        if (server.started())
            display = XOpenDisplay (server.display_name().c_str());
    }
    ~XEmbedTray()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }
    XEmbedTray (const XEmbedTray&) = delete;
    XEmbedTray& operator= (const XEmbedTray&) = delete;

    bool ready() const { return display != nullptr; }
    /** The value for DISPLAY. */
    const std::string& display_name() const { return server.display_name(); }

    /** Takes the tray selection and tells every client, as a panel starting up does. */
    void appear()
    {
        const Window root = DefaultRootWindow (display);
        manager = XCreateSimpleWindow (display, root, 0, 0, 1, 1, 0, 0, 0);
        const Atom selection = XInternAtom (display, "_NET_SYSTEM_TRAY_S0", False);
        XSetSelectionOwner (display, selection, manager, CurrentTime);
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = root;
        event.xclient.message_type = XInternAtom (display, "MANAGER", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = static_cast<long> (selection);
        event.xclient.data.l[2] = static_cast<long> (manager);
        XSendEvent (display, root, False, StructureNotifyMask, &event);
        XFlush (display);
    }

    /** The window of the first icon that asked to dock, waiting up to the time-out. */
    std::optional<Window> wait_for_dock (std::chrono::milliseconds timeout)
    {
        const Atom opcode = XInternAtom (display, "_NET_SYSTEM_TRAY_OPCODE", False);
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until)
        {
            while (XPending (display) > 0)
            {
                XEvent event {};
                XNextEvent (display, &event);
                // Opcode 0: SYSTEM_TRAY_REQUEST_DOCK, the icon's window in the third field.
                if (event.type == ClientMessage && event.xclient.message_type == opcode && event.xclient.data.l[1] == 0)
                    return static_cast<Window> (event.xclient.data.l[2]);
            }
            pollfd ready { ConnectionNumber (display), POLLIN, 0 };
            ::poll (&ready, 1, 50);
        }
        return std::nullopt;
    }

private:
    PrivateXServer server;
    Display* display = nullptr;
    Window manager = 0;
};
} // namespace shell_test
