#pragma once

#include <juce_core/juce_core.h>

/** Why a bundle's module gave the VST3 layer no classes, when something can be told beyond "no
    classes": the module that does not load and the loader's reason (out of memory said as such),
    a module without a factory function, a factory function that returns none. Empty when the
    bundle has no module for this machine or its factory simply lists no classes. */
juce::String bundleLoadFailure (const juce::String& bundlePath);
