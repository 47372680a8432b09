#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <string>

/** The device words "output_device", "buffer_size", "audio_devices" and "set_audio_device".
    Every function here runs on the JUCE message thread (the readers post them with callAsync, in
    line order) and works on the device manager it is given: a per-track engine's own manager or
    the shared engine's. A device change restarts the device, so the callbacks' start and stop
    handlers re-prepare what runs on it. */

/** "output_device <name>": chooses an output device of the manager's current type by name (exact,
    ignoring case, before contained either way; the current type is searched first). A name found
    only under another type, or a device that fails to open, leaves the previous device running
    and is reported as one error line on standard error; an empty or unknown name does nothing. */
void setOutputDeviceOnMessageThread (juce::AudioDeviceManager& manager, juce::String name);

/** The work of setOutputDeviceOnMessageThread without the error line: the failure text, or
    empty when the device was switched or there was nothing to do. */
juce::String chooseOutputDevice (juce::AudioDeviceManager& manager, const juce::String& name);

/** Prints "buffer_size <frames>": the running device's current buffer size, 0 without one. */
void reportDeviceBuffer (juce::AudioDeviceManager& manager);

/** "buffer_size <frames>": frames > 0 applies the request with applyDeviceBuffer; then the size in
    effect is reported either way (0 or below is a pure query). */
void applyAndReportDeviceBuffer (juce::AudioDeviceManager& manager, int frames);

/** Prints "audio_devices <object>" with audioDevicesJson. */
void listAudioDevicesJson (juce::AudioDeviceManager& manager);

/** The device list: the running device and its type, every type's output devices (each type
    scanned first), and at most 64 input and output channels of the running device with their
    active flags. */
std::string audioDevicesJson (juce::AudioDeviceManager& manager);

/** "set_audio_device <type>||<name>": switches with switchAudioDevice and prints
    "audio_device_set <object>". */
void setAudioDeviceTypedOnMessageThread (juce::AudioDeviceManager& manager, const juce::String& type,
                                         const juce::String& name);

/** Switches to the output device `name` of the device type `type` (both exact, case-sensitive)
    and returns the result object {"ok","error","type","name","rate","buffer"} of the device
    running afterwards. A failed switch reopens the device that ran before it; re-applying the
    running setup of a device that has stopped closes and reopens it. */
std::string switchAudioDevice (juce::AudioDeviceManager& manager, const juce::String& type, const juce::String& name);

/** Reader side of "set_audio_device": splits the rest of the line at its first "||" into type
    and name; false (the line is ignored) when there is no "||". */
bool splitDeviceTypeAndName (const std::string& rest, std::string& type, std::string& name);
