#pragma once
// An X server of the test's own and, on it, an XEmbed system tray that can appear later: it owns
// _NET_SYSTEM_TRAY_S0, announces itself with a MANAGER message on the root window and takes the
// dock requests of the icons that come to it. A server of its own, so that the tray does not
// reach the other tests' programs.

#include "bridge/shell/tests/private_x_server.h"

#include <X11/Xatom.h>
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

    /** Rests the pointer on the docked icon (moving it a pixel now and then: each motion starts
        GTK's hover delay again); true once a tooltip window (_NET_WM_WINDOW_TYPE_TOOLTIP) is shown.
        An icon that docks anew meanwhile (GTK makes its icon again once it has docked) is
        embedded and hovered in its place. */
    bool tooltip_over (Window icon, std::chrono::milliseconds timeout)
    {
        const Window root = DefaultRootWindow (display);
        XSelectInput (display, root, SubstructureNotifyMask);
        const Atom type = XInternAtom (display, "_NET_WM_WINDOW_TYPE", False);
        const Atom tooltip = XInternAtom (display, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
        const Atom opcode = XInternAtom (display, "_NET_SYSTEM_TRAY_OPCODE", False);
        embed (icon);
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (int step = 0; std::chrono::steady_clock::now() < until; ++step)
        {
            rest_on (icon, step);
            const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds (1500);
            while (std::chrono::steady_clock::now() < next)
            {
                while (XPending (display) > 0)
                {
                    XEvent event {};
                    XNextEvent (display, &event);
                    if (event.type == MapNotify && has_atom (event.xmap.window, type, tooltip))
                        return true;
                    if (event.type == ClientMessage && event.xclient.message_type == opcode && event.xclient.data.l[1] == 0)
                    {
                        icon = static_cast<Window> (event.xclient.data.l[2]);
                        embed (icon);
                        rest_on (icon, step);
                    }
                }
                pollfd ready { ConnectionNumber (display), POLLIN, 0 };
                ::poll (&ready, 1, 20);
            }
        }
        return false;
    }

private:
    /** The pointer near the middle of the icon, a pixel aside for each step (GTK sizes the icon itself). */
    void rest_on (Window icon, int step)
    {
        XWindowAttributes size {};
        if (XGetWindowAttributes (display, icon, &size) == 0)
            return;
        XWarpPointer (display, None, icon, 0, 0, 0, 0, size.width / 2 + step % 2, size.height / 2);
        XFlush (display);
    }

    /** Embeds the icon as a tray does: its window goes into a 32 x 32 window of the tray's, and
        both are shown. */
    void embed (Window icon)
    {
        XResizeWindow (display, manager, 32, 32);
        XReparentWindow (display, icon, manager, 0, 0);
        XResizeWindow (display, icon, 32, 32);
        XMapWindow (display, icon);
        XMapRaised (display, manager);
        XSync (display, False);
    }

    bool has_atom (Window window, Atom property, Atom wanted)
    {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty (display, window, property, 0, 16, False, XA_ATOM, &actual, &format, &count, &after, &data) != Success
            || data == nullptr)
            return false;
        bool found = false;
        for (unsigned long i = 0; i < count && format == 32; ++i)
            found = found || reinterpret_cast<const Atom*> (data)[i] == wanted;
        XFree (data);
        return found;
    }

    PrivateXServer server;
    Display* display = nullptr;
    Window manager = 0;
};
} // namespace shell_test
