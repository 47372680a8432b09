#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** Makes Xlib safe for the engine's threads and installs an X error handler that logs the error
    and carries on. Call once at start, before JUCE opens its display. */
void initialiseX11ForEngine();

/** A picture of a top-level window taken through XComposite (its off-screen pixmap), so a window
    that is partly or wholly off screen is pictured too; an invalid image when that fails. */
juce::Image snapshotNativeWindow (juce::ComponentPeer& peer);
