/*
 * Turns the page's arguments into calls on the shared engine behind vst3_host, with defaults for
 * values left out. Only vst3_master_on has to choose between two calls, and master_switch makes
 * that choice from the arguments alone. The setters look at no outcome and answer null, while the
 * queries pass on the engine's reply or error. The connection id is unused throughout, so these
 * handlers do no ownership check themselves.
 */
#include "bridge/server/commands/master_commands.h"

#include "bridge/server/commands/command_args.h"
#include "bridge/server/commands/command_results.h"
#include "bridge/server/vst3_host_binary.h"
#include "bridge/session/engines/engine_queries.h"
#include "bridge/session/engines/loopback_streams.h"
#include "bridge/session/engines/native_master.h"

namespace bridge::server
{
using nlohmann::json;

std::pair<MasterSwitch, std::uint8_t> master_switch (const json& args)
{
    // An unsigned value skips the sign test, because one above the signed 64-bit range could read
    // as negative there.
    const auto mode = arg_value (args, "mode");
    // A page's non-negative integer parses as unsigned; one built in code may be signed.
    if (mode != nullptr && mode->is_number_integer() && (mode->is_number_unsigned() || mode->get<std::int64_t>() >= 0))
    {
        const auto value = mode->get<std::uint64_t>();
        // The whole value is compared before it is cut to 8 bits: 1 promotes, but 257, whose low
        // byte is also 1, selects master mode 1, and 256 selects mode 0.
        if (value == 1)
            return { MasterSwitch::promote, 1 };
        return { MasterSwitch::mode, static_cast<std::uint8_t> (value & 0xff) };
    }
    // Reached when `mode` is missing, negative, fractional or not a number, so {"mode": -1, "on":
    // true} still promotes.
    if (arg_flag (args, "on"))
        return { MasterSwitch::promote, 1 };
    return { MasterSwitch::mode, 0 };
}
} // namespace bridge::server

namespace bridge::server::commands
{
using nlohmann::json;
using tovel_session_lib::error;
namespace vst3_host = tovel_session_lib::vst3_host;

Result<json> vst3_master_start (const json& args, std::uint64_t)
{
    // Needed even when the shared engine already runs: without the binary the command fails before
    // master_start is called.
    const auto engine = vst3_host_binary();
    if (! engine.ok())
        return error (engine.error());
    const bool audible = arg_flag (args, "audible", true);
    const double rate = arg_f64 (args, "sampleRate", 0.0);
    return null_result (vst3_host::master_start (engine->string(), std::nullopt, rate, audible));
}

Result<json> vst3_master_on (const json& args, std::uint64_t)
{
    const auto [what, mode] = master_switch (args);
    if (what == MasterSwitch::promote)
    {
        // A value returned by a successful promotion is dropped; the page gets null, as it does
        // for a mode change.
        const auto promoted = vst3_host::master_promote();
        if (! promoted.ok())
            return error (promoted.error());
        return json();
    }
    return null_result (vst3_host::master_mode (mode));
}

Result<json> vst3_master_stop (const json&, std::uint64_t)
{
    // Stopping comes first, so the jump back to full gain happens after the input was told to
    // stop. The reset keeps a gain set earlier through vst3_master_gain from outlasting the stop,
    // and 0.0 ms asks for no ramp.
    vst3_host::master_stop();
    vst3_host::master_gain (1.0, 0.0);
    return json();
}

Result<json> vst3_master_gain (const json& args, std::uint64_t)
{
    const double gain = arg_f64 (args, "gain", 1.0);
    vst3_host::master_gain (gain, arg_f64 (args, "ms", 120.0));
    return json();
}

Result<json> vst3_master_limit (const json& args, std::uint64_t)
{
    const double threshold = arg_f64 (args, "threshold", -0.3);
    const double release = arg_f64 (args, "release", 0.05);
    vst3_host::master_limit (threshold, release, arg_i64 (args, "algo", 2));
    return json();
}

Result<json> vst3_master_map (const json& args, std::uint64_t)
{
    // No default is given, so a missing `p0` stays distinct from 0: the first turns the map off,
    // the second is a position.
    vst3_host::master_map (arg_i64 (args, "p0"));
    return json();
}

Result<json> vst3_master_offset (const json& args, std::uint64_t)
{
    vst3_host::master_offset (arg_i64 (args, "frames", 0));
    return json();
}

Result<json> vst3_master_hello (const json&, std::uint64_t) { return json_result (vst3_host::master_hello()); }

Result<json> vst3_master_meters (const json&, std::uint64_t) { return json_result (vst3_host::master_meters()); }

Result<json> vst3_master_stats (const json&, std::uint64_t) { return json_result (vst3_host::master_stats()); }

Result<json> vst3_master_broadcast_supported (const json&, std::uint64_t)
{
    return json (vst3_host::master_broadcast_supported());
}

Result<json> vst3_master_broadcast_enable (const json&, std::uint64_t)
{
    return null_result (vst3_host::master_broadcast_enable());
}

Result<json> vst3_master_broadcast_disable (const json&, std::uint64_t)
{
    // Unlike enabling, this yields no result to check, so the reply is null in every case.
    vst3_host::master_broadcast_disable();
    return json();
}
} // namespace bridge::server::commands
