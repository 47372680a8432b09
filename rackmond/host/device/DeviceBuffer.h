#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

/** Moves a freshly opened device to the smallest buffer size it offers that is not below the
    request (clamped to 32..8192), or to its largest when none is that big. Errors are ignored. */
void applyDeviceBuffer (juce::AudioDeviceManager& manager, int requested);
