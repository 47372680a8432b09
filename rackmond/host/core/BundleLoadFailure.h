#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** Why a bundle's module gave the VST3 layer no classes, when something can be told beyond "no
    classes": the module that does not load and the loader's reason (out of memory said as such),
    a module without a factory function, a factory function that returns none. Empty when the
    bundle has no module for this machine or its factory simply lists no classes. */
juce::String bundleLoadFailure (const juce::String& bundlePath);

/** Adds the bundle's VST3 classes to `classes`. A bundle without a module for this machine has none,
    and is not handed to the VST3 layer, which a debug JUCE asserts on for it. */
void findBundleClasses (juce::VST3PluginFormat& format, const juce::String& bundlePath,
                        juce::OwnedArray<juce::PluginDescription>& classes);
