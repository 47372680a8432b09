// JUCE declares its X11 window system only for files that ask for the X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "rackmond/host/core/X11Support.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace
{
// A plug-in's window may be gone before its last request reaches the server, and JUCE asks for
// properties a server may lack: Xlib's default handler would end the process for either. One
// line per kind of error is enough; each display connection may report from its own thread.
int logXError (Display* display, XErrorEvent* event)
{
    static std::mutex lock;
    static std::set<std::pair<int, int>> seen;
    const std::lock_guard<std::mutex> hold (lock);
    if (! seen.insert ({ (int) event->error_code, (int) event->request_code }).second)
        return 0;
    char text[256] = {};
    XGetErrorText (display, event->error_code, text, (int) sizeof (text));
    std::fprintf (stderr, "X error %d (%s) on request %d.%d\n", (int) event->error_code, text,
                  (int) event->request_code, (int) event->minor_code);
    std::fflush (stderr);
    return 0;
}

int maskShift (unsigned long mask)
{
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0)
    {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// An image read from a pixmap carries no colour masks (a pixmap has no visual): they come
// from the window's visual.
juce::Image imageFrom (XImage& x, const Visual* visual)
{
    if (x.red_mask == 0 && x.green_mask == 0 && x.blue_mask == 0 && visual != nullptr)
    {
        x.red_mask = visual->red_mask;
        x.green_mask = visual->green_mask;
        x.blue_mask = visual->blue_mask;
    }
    juce::Image image (juce::Image::RGB, x.width, x.height, false);
    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);
    const int rs = maskShift (x.red_mask), gs = maskShift (x.green_mask), bs = maskShift (x.blue_mask);
    const unsigned long rm = x.red_mask >> rs, gm = x.green_mask >> gs, bm = x.blue_mask >> bs;
    for (int y = 0; y < x.height; ++y)
        for (int col = 0; col < x.width; ++col)
        {
            const unsigned long p = XGetPixel (&x, col, y);
            const auto channel = [p] (int shift, unsigned long max) {
                return (juce::uint8) (max == 0 ? 0 : ((p >> shift) & max) * 255 / max);
            };
            pixels.setPixelColour (col, y, juce::Colour (channel (rs, rm), channel (gs, gm), channel (bs, bm)));
        }
    return image;
}

// JUCE names two atoms that only a window manager creates, without checking them: WM_PROTOCOLS
// when it makes a window and WM_STATE when it asks whether one is minimised. On a server without
// a window manager (Xvfb) both are None, and every editor window's first requests fail with
// BadAtom. The engine creates them itself; the connection stays open so that a server that
// resets when its last client leaves does not drop them before JUCE connects.
void createWindowManagerAtoms()
{
    static Display* keeper = nullptr;
    const char* name = std::getenv ("DISPLAY");
    if (keeper != nullptr || name == nullptr || *name == 0)
        return;
    keeper = XOpenDisplay (nullptr);
    if (keeper == nullptr)
        return;
    char* names[] = { const_cast<char*> ("WM_PROTOCOLS"), const_cast<char*> ("WM_STATE") };
    Atom atoms[2] {};
    XInternAtoms (keeper, names, 2, False, atoms);
    XSync (keeper, False);
}
} // namespace

void initialiseX11ForEngine()
{
    XInitThreads();
    XSetErrorHandler (logXError);
    createWindowManagerAtoms();
}

namespace
{
Display* compositeDisplay()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (display == nullptr)
        return nullptr;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    if (! XCompositeQueryExtension (display, &eventBase, &errorBase)
        || ! XCompositeQueryVersion (display, &major, &minor) || (major == 0 && minor < 2))
        return nullptr;
    return display;
}

::Window windowOf (juce::ComponentPeer& peer)
{
    return (::Window) (juce::pointer_sized_uint) peer.getNativeHandle();
}
} // namespace

bool x11DisplayOpen()
{
    auto* windowSystem = juce::XWindowSystem::getInstance();
    return windowSystem != nullptr && windowSystem->getDisplay() != nullptr;
}

bool editorWindowsAvailable()
{
    if (x11DisplayOpen())
        return true;
    std::fprintf (stderr, "editor windows need an X display: DISPLAY is not set or cannot be opened\n");
    std::fflush (stderr);
    return false;
}

void redirectForSnapshots (juce::ComponentPeer& peer)
{
    auto* display = compositeDisplay();
    const auto window = windowOf (peer);
    if (display == nullptr || window == 0)
        return;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    XCompositeRedirectWindow (display, window, CompositeRedirectAutomatic);
    XSync (display, False);
}

juce::Image snapshotNativeWindow (juce::ComponentPeer& peer)
{
    auto* display = compositeDisplay();
    const auto window = windowOf (peer);
    if (display == nullptr || window == 0)
        return {};
    peer.performAnyPendingRepaintsNow();

    juce::Image result;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    XSync (display, False);
    XWindowAttributes attributes {};
    if (XGetWindowAttributes (display, window, &attributes) == 0 || attributes.width < 1 || attributes.height < 1
        || attributes.map_state != IsViewable)
        return {};
    // The pixmap holds the window's contents (its plug-in child windows included) wherever the
    // window is; XGetImage on the window itself fails for parts off screen.
    const Pixmap pixmap = XCompositeNameWindowPixmap (display, window);
    XSync (display, False);
    if (pixmap == 0)
        return {};
    if (XImage* x = XGetImage (display, pixmap, 0, 0, (unsigned) attributes.width, (unsigned) attributes.height,
                               AllPlanes, ZPixmap))
    {
        result = imageFrom (*x, attributes.visual);
        XDestroyImage (x);
    }
    XFreePixmap (display, pixmap);
    return result;
}

namespace
{
void collectEmbeddingComponents (juce::Component& component, std::vector<juce::XEmbedComponent*>& found)
{
    if (auto* embedding = dynamic_cast<juce::XEmbedComponent*> (&component))
        found.push_back (embedding);
    for (auto* child : component.getChildren())
        collectEmbeddingComponents (*child, found);
}

Bool isEventOfOneOf (Display*, XEvent* event, XPointer windows)
{
    const auto& list = *reinterpret_cast<const std::vector<::Window>*> (windows);
    return std::find (list.begin(), list.end(), event->xany.window) != list.end() ? True : False;
}
} // namespace

bool releaseEmbeddedWindows (juce::Component& editor)
{
    std::vector<juce::XEmbedComponent*> embedding;
    collectEmbeddingComponents (editor, embedding);
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (embedding.empty() || display == nullptr)
        return false;

    // The host windows and every window inside them: a plug-in window whose creation JUCE has not
    // yet read would otherwise be taken in again by the event still queued for it.
    std::vector<::Window> windows;
    for (auto* component : embedding)
    {
        const auto host = (::Window) component->getHostWindowID();
        if (host == 0)
            continue;
        windows.push_back (host);
        juce::XWindowSystemUtilities::ScopedXLock lock;
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree (display, host, &root, &parent, &children, &count) != 0 && children != nullptr)
        {
            windows.insert (windows.end(), children, children + count);
            XFree (children);
        }
    }
    for (auto* component : embedding)
        component->removeClient();

    juce::XWindowSystemUtilities::ScopedXLock lock;
    for (const auto window : windows)
        XSelectInput (display, window, NoEventMask);
    // Every event the server made before it saw the requests above is in the queue after the
    // round trip; none comes after it.
    XSync (display, False);
    XEvent event;
    while (XCheckIfEvent (display, &event, isEventOfOneOf, reinterpret_cast<XPointer> (&windows)) == True)
    {
    }
    return true;
}
