#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** Makes Xlib safe for the engine's threads and installs an X error handler that logs the error
    and carries on. Call once at start, before JUCE opens its display. */
void initialiseX11ForEngine();

/** True when JUCE has an X display open for windows (message thread). */
bool x11DisplayOpen();

/** True when an X display is open for windows; otherwise writes one plain sentence to standard
    error saying editor windows need one (message thread). */
bool editorWindowsAvailable();

/** Keeps a top-level window's contents in an off-screen pixmap (XComposite) from now on, so that
    it can be pictured wherever it is. Call before the window is first shown. */
void redirectForSnapshots (juce::ComponentPeer& peer);

/** A picture of a window made ready by redirectForSnapshots, read from its pixmap, so a window
    that is partly or wholly off screen is pictured too; an invalid image when that fails. */
juce::Image snapshotNativeWindow (juce::ComponentPeer& peer);

/** Lets go of the plug-in windows embedded in `editor` (JUCE's embedding components inside it):
    each is handed back to the root window, and no X event of theirs, queued or still to come, is
    handled any more. JUCE posts a task naming its embedding component for each size change of a
    plug-in window; once the tasks posted before this call have run, none is left, and the editor
    can be deleted. The editor shows no plug-in window afterwards. False when the editor embeds
    no window, so nothing waits (message thread). */
bool releaseEmbeddedWindows (juce::Component& editor);
