#pragma once
// What the shared engine reports of its audio device: the device it has open, its device-error
// generation and its device list.

#include "bridge/base/audio_settings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::shell
{
/** The device the engine reports it has open. */
struct LiveAudioState
{
    /** Device type and device name, both non-empty. */
    std::string type;
    std::string name;
    /** Block size in frames. */
    uint32_t block_size = 0;
    /** False once the device has stopped or failed (a JACK server that went away leaves its
        names behind). */
    bool running = true;

    /** Running, and the same type and device as the choice. */
    bool is_on (const base::DeviceChoice& choice) const;
    bool operator== (const LiveAudioState&) const = default;
};

/** The engine's device list: the current device and type (either may be empty) and every type
    that has at least one output device. */
struct DeviceList
{
    std::string current;
    std::string current_type;
    std::vector<base::CachedType> types;
};

/** "type / name", as the log shows a device. */
std::string device_label (std::string_view type, std::string_view name);

/** The live state in the text of a master_hello reply; none when a name is missing or empty or
    the block size is not an unsigned 32-bit number. */
std::optional<LiveAudioState> live_state_from_hello (std::string_view reply);

/** The device-error generation in the text of a master_hello reply. */
std::optional<uint64_t> err_gen_from_hello (std::string_view reply);

/** Asks the shared engine (master_hello) what it has open; none without an answer. Without a
    shared engine nothing is asked: per-track engines never answer engine-wide queries. */
std::optional<LiveAudioState> read_live_state();

/** Asks the shared engine for its device-error generation, as read_live_state. */
std::optional<uint64_t> read_err_gen();

/** What one master_hello tells of the device: what is open and the device-error generation. */
struct EngineAudio
{
    std::optional<LiveAudioState> live;
    std::optional<uint64_t> generation;
};

/** Both, from one master_hello (as read_live_state). */
EngineAudio read_engine_audio();

/** True when an audio_device_set reply refused the switch because the engine lists no such device
    type, or no such output device under it (as when the device is unplugged or its audio server
    is down). */
bool switch_found_no_device (std::string_view reply);

/** The device list in the text of an audio_devices reply; none when it is not JSON or has no
    "types" array. */
std::optional<DeviceList> parse_devices (std::string_view text);
} // namespace bridge::shell
