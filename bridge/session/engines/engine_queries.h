#pragma once
// Questions put to the shared engine as a whole: its native-master handshake, master statistics
// and meters, the audio device list and device switch; and the requested buffer size.

#include "bridge/session/core/result.h"
#include "bridge/session/engines/engine_replies.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tovel_session_lib::vst3_host
{
/** Writes an engine-wide line whose caller must know it arrived and waits up to `wait` for its
    reply in `slot`, as one query under the query lock: the write's error ("no shared engine is
    running" when none runs), or "timeout waiting for {what}". */
Result<std::string> engine_wide_request (ReplySlot& slot, const std::string& line, std::chrono::milliseconds wait,
                                        const std::string& what);

/** The engine's "master_hello" object, taken the moment it comes; up to 300 looks of 10 ms. */
Result<std::string> master_hello();

/** The engine's "master_stats" object, taken the moment it comes; up to 50 looks of 10 ms. */
Result<std::string> master_stats();

/** The engine's "master_meters" object, taken the moment it comes; up to 30 looks of 5 ms. */
Result<std::string> master_meters();

/** The engine's "audio_devices" object; up to 6 s. */
Result<std::string> audio_devices();

/** Switches the engine to the device and returns its "audio_device_set" object; up to 12 s.
    A reply that names another device than the one asked for answers an earlier switch and is
    passed over. */
Result<std::string> set_audio_device (const std::string& type, const std::string& name);

/** The device type and name the running shared engine reported opening for the last switch it
    honoured ("ok":true); none before one, or when no shared engine runs. */
std::optional<std::pair<std::string, std::string>> honoured_device_switch();

/** The requested and the granted buffer size in frames; 0 means none. */
std::pair<uint32_t, uint32_t> get_buffer_size();

/** Keeps the size for later engine starts and asks the running engines for it; 0 does nothing. */
void set_buffer_size (uint32_t frames);

/** How long `audio_devices` and `set_audio_device` wait, in seconds. */
inline constexpr uint64_t AUDIO_DEVICES_WAIT_S = 6;
inline constexpr uint64_t AUDIO_DEVICE_SET_WAIT_S = 12;
} // namespace tovel_session_lib::vst3_host
