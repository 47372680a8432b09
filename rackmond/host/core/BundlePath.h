#pragma once

#include <juce_core/juce_core.h>

/** A bundle path as given on a command line or a command, made absolute against the working folder. */
juce::String absoluteBundlePath (const juce::String& path);
