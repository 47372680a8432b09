#include "rackmond/host/AudioInsertDisplay.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

namespace
{
// A plug-in's window may be gone before its last request reaches the server; Xlib's
// default handler would end the whole worker for that.
int logXError (Display* display, XErrorEvent* event)
{
    // JUCE asks for properties the server may not have on every window; one line per kind is enough.
    // Each display connection (the plug-ins open their own) may report from its own thread.
    static std::mutex lock;
    static std::set<std::pair<int, int>> seen;
    const std::lock_guard<std::mutex> hold (lock);
    if (! seen.insert ({ (int) event->error_code, (int) event->request_code }).second)
        return 0;
    char text[256] = {};
    XGetErrorText (display, event->error_code, text, (int) sizeof (text));
    std::fprintf (stderr, "[rackmond] X error %d (%s), request %d.%d\n", (int) event->error_code, text,
                  (int) event->request_code, (int) event->minor_code);
    std::fflush (stderr);
    return 0;
}
} // namespace

void AudioInsertDisplay::prepareXlib()
{
    XInitThreads();
    XSetErrorHandler (logXError);
}

bool AudioInsertDisplay::available()
{
    return ! juce::Desktop::getInstance().getDisplays().displays.isEmpty();
}
