#pragma once
// The engine's device list as the settings window and its worker read it.

#include "bridge/shell/audio_settings.h"

#include <optional>
#include <string>
#include <vector>

namespace bridge::shell
{
/** The engine's "audio_devices" reply: what it has open and every type with its devices. */
struct DeviceList
{
    /** The device the engine has open; may be empty. */
    std::string current;
    /** The type of that device; may be empty. */
    std::string current_type;
    /** Each type with at least one device, in the engine's order. */
    std::vector<CachedType> types;

    bool operator== (const DeviceList&) const = default;
};

/** Reads the reply text: nothing when it is not JSON or "types" is not an array; a type without
    a "devices" array or without any text in it is dropped, non-text devices are skipped. */
std::optional<DeviceList> parse_devices (const std::string& text);
} // namespace bridge::shell
