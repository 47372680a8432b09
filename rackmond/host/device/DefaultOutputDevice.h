#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <chrono>

/** Opens the manager's default device with no inputs and two outputs. A JACK server can refuse a
    client for a moment (its shared registry is busy while another server starts or stops, and on
    a loaded machine for seconds): the scan then lists no device, or the device it listed does not
    open. With nothing listed it looks again a few times, then goes on without a device; a device
    that was listed and would not open is tried again until `patience` has passed. Empty on
    success or when no type lists a device; the device's error text otherwise. */
juce::String openDefaultOutputDevice (juce::AudioDeviceManager& manager,
                                      std::chrono::milliseconds patience = std::chrono::seconds (10));
