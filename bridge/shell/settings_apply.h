#pragma once
// Bringing a newly started engine to the user's stored buffer size and device, and keeping the
// cached device list of the settings file up to date.

#include "bridge/base/audio_settings.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace bridge::shell
{
/** The stored buffer size when it is a power of two from 32 to 2048 frames (decimal, an
    optional "+"); none for "Default" and everything else, which leave the size alone. */
std::optional<uint32_t> stored_buffer_size (std::string_view blocksize);

/** Reads the engine's device list into the settings file's cache; with record_default, also
    records the engine's current device as the system default when none is recorded yet. Logs
    what it did, or why the cache was left as it was. */
void refresh_device_cache (bool record_default);

/** Waits up to 30 s for the shared engine to report its device, then applies the stored
    buffer size and device to it, logging each step. */
void apply_now (const base::Settings& settings);

/** The body of "bridge-settings-apply": every 400 ms looks whether an engine runs and, each
    time one has come up, applies the stored settings (and refreshes the device cache when
    refresh is true). Never returns. */
[[noreturn]] void watch_engine_and_apply_settings (bool refresh);
} // namespace bridge::shell
