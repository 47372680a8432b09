#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <string>

/** The inspector's JSON array for a bundle's classes: one object per description, nine keys. */
std::string inspectorJson (const juce::OwnedArray<juce::PluginDescription>& classes);

/** `rackmond <path>`: prints the bundle's VST3 classes; returns the exit code (0, 2 or 3). */
int runInspector (const std::string& path);
