#pragma once
// The engine-wide commands: tempo, transport and position, the engine mode, buffer size, audio
// and output devices, the output-owner record and the two send buses of the shared engine.
// None of them makes an ownership call.

#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace bridge::server::commands
{
using tovel_session_lib::Result;

/** `bpm` (120): the tempo, to every engine. */
Result<nlohmann::json> vst3_set_bpm (const nlohmann::json& args, std::uint64_t connection);

/** `playing` (false): play or stop, to every engine. */
Result<nlohmann::json> vst3_transport (const nlohmann::json& args, std::uint64_t connection);

/** `sec` (0): the position in seconds, to every engine. */
Result<nlohmann::json> vst3_set_position (const nlohmann::json& args, std::uint64_t connection);

/** `multi` (false): where later loads go; running engines are left as they are. */
Result<nlohmann::json> vst3_set_engine_mode (const nlohmann::json& args, std::uint64_t connection);

/** `frames` (256, the low 32 bits of a non-negative integer): the requested buffer size, kept and
    sent to every engine; 0 changes nothing. */
Result<nlohmann::json> vst3_set_buffer_size (const nlohmann::json& args, std::uint64_t connection);

/** [requested, granted]; 0 stands for none. */
Result<nlohmann::json> vst3_get_buffer_size (const nlohmann::json& args, std::uint64_t connection);

/** The shared engine's device list, as its reply text; up to 6 s. */
Result<nlohmann::json> vst3_audio_devices (const nlohmann::json& args, std::uint64_t connection);

/** `typeName`, `deviceName`: switches the shared engine's device; its reply text, up to 12 s. */
Result<nlohmann::json> vst3_set_audio_device (const nlohmann::json& args, std::uint64_t connection);

/** `name`: the output device, to every engine; an empty name is refused before anything is written. */
Result<nlohmann::json> vst3_set_output_device (const nlohmann::json& args, std::uint64_t connection);

/** The output-owner record as an object. */
Result<nlohmann::json> vst3_output_owner (const nlohmann::json& args, std::uint64_t connection);

/** `time` (0.25), `feedback` (0.3), `lowpass` (12000): the delay bus of the shared engine. */
Result<nlohmann::json> vst3_bus_delay_set (const nlohmann::json& args, std::uint64_t connection);

/** `size`, `decay`, `damping` (0.5 each), `width` (1.0): the reverb bus of the shared engine. */
Result<nlohmann::json> vst3_bus_verb_set (const nlohmann::json& args, std::uint64_t connection);
} // namespace bridge::server::commands
