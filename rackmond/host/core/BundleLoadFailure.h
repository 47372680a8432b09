#pragma once

#include <juce_core/juce_core.h>

/** Why a bundle's module gave the VST3 layer no classes, when something can be told beyond "no
    classes": the module that does not load and the loader's reason (out of memory said as such),
    a module without a factory function, a factory function that returns none. Empty when the
    bundle has no module for this machine or its factory simply lists no classes. */
juce::String bundleLoadFailure (const juce::String& bundlePath);

/** Whether the bundle holds a module for this machine. The VST3 layer finds no classes in a bundle
    without one, and a debug JUCE asserts on its way there, so it is not asked then. */
bool bundleHasModule (const juce::String& bundlePath);
