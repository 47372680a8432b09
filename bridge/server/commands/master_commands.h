#pragma once
// The native master commands (the page's master mix streamed into the shared engine) and the
// master broadcast commands (the engine's rendered master streamed back). The router makes the
// ownership calls on "__native_master__" and "__master_bcast__" before these run.

#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <utility>

namespace bridge::server
{
/** What vst3_master_on asks for. */
enum class MasterSwitch
{
    promote, // take the audible output and turn the master audible
    mode,    // master_mode with the value's low 8 bits
};

/** `mode` when it is a non-negative integer (1 promotes, any other value is a master mode),
    else `on` true promotes and anything else is master mode 0. */
std::pair<MasterSwitch, std::uint8_t> master_switch (const nlohmann::json& args);
} // namespace bridge::server

namespace bridge::server::commands
{
using tovel_session_lib::Result;

/** (claims) `audible` (true), `sampleRate` (0): starts the shared engine when none runs and opens
    the master input; the claim stays when it fails. */
Result<nlohmann::json> vst3_master_start (const nlohmann::json& args, std::uint64_t connection);

/** (checks) `mode`, else `on`: promotes the master or selects a master mode. */
Result<nlohmann::json> vst3_master_on (const nlohmann::json& args, std::uint64_t connection);

/** (checks, then releases) Stops the master input and resets its gain to 1.0 at once. */
Result<nlohmann::json> vst3_master_stop (const nlohmann::json& args, std::uint64_t connection);

/** (checks) `gain` (1.0), `ms` (120). */
Result<nlohmann::json> vst3_master_gain (const nlohmann::json& args, std::uint64_t connection);

/** (checks) `threshold` (-0.3), `release` (0.05), `algo` (2). */
Result<nlohmann::json> vst3_master_limit (const nlohmann::json& args, std::uint64_t connection);

/** (checks) `p0`, optional: the position map, off without one. */
Result<nlohmann::json> vst3_master_map (const nlohmann::json& args, std::uint64_t connection);

/** (checks) `frames` (0). */
Result<nlohmann::json> vst3_master_offset (const nlohmann::json& args, std::uint64_t connection);

/** The shared engine's handshake text; "no handshake — this daemon predates master_hello" after about 3 s. */
Result<nlohmann::json> vst3_master_hello (const nlohmann::json& args, std::uint64_t connection);

/** The master meters text; "timeout waiting for master meters" after about 0.15 s. */
Result<nlohmann::json> vst3_master_meters (const nlohmann::json& args, std::uint64_t connection);

/** The master statistics text; "timeout waiting for master stats" after about 0.5 s. */
Result<nlohmann::json> vst3_master_stats (const nlohmann::json& args, std::uint64_t connection);

/** True when the running shared engine announced master broadcast in its ready line. */
Result<nlohmann::json> vst3_master_broadcast_supported (const nlohmann::json& args, std::uint64_t connection);

/** (claims) Replaces an earlier master broadcast by a new one. */
Result<nlohmann::json> vst3_master_broadcast_enable (const nlohmann::json& args, std::uint64_t connection);

/** (checks, then releases) Ends the master broadcast. */
Result<nlohmann::json> vst3_master_broadcast_disable (const nlohmann::json& args, std::uint64_t connection);
} // namespace bridge::server::commands
