/*
 * Translates engine-wide page commands into vst3_host calls. Optional numbers and flags take
 * defaults, so those commands answer null whatever the page sent, while device names are required
 * and checked before the host is called. Queries and device changes pass the host's reply or error
 * back through the result helpers. The handlers keep no state of their own.
 */
#include "bridge/server/commands/engine_commands.h"

#include "bridge/server/commands/command_args.h"
#include "bridge/server/commands/command_results.h"
#include "bridge/session/engines/engine_mode.h"
#include "bridge/session/engines/engine_queries.h"
#include "bridge/session/engines/native_master.h"
#include "bridge/session/engines/track_commands.h"

namespace bridge::server::commands
{
using nlohmann::json;
using tovel_session_lib::error;
namespace vst3_host = tovel_session_lib::vst3_host;

Result<json> vst3_set_bpm (const json& args, std::uint64_t)
{
    // A missing or non-numeric bpm sets 120; it does not leave the current tempo alone.
    vst3_host::set_bpm (arg_f64 (args, "bpm", 120.0));
    return json();
}

Result<json> vst3_transport (const json& args, std::uint64_t)
{
    vst3_host::transport (arg_flag (args, "playing"));
    return json();
}

Result<json> vst3_set_position (const json& args, std::uint64_t)
{
    vst3_host::set_position (arg_f64 (args, "sec", 0.0));
    return json();
}

Result<json> vst3_set_engine_mode (const json& args, std::uint64_t)
{
    vst3_host::set_engine_mode (arg_flag (args, "multi"));
    return json();
}

Result<json> vst3_set_buffer_size (const json& args, std::uint64_t)
{
    // A negative, fractional or missing value becomes 256, while 4294967808 is cut to its low 32
    // bits, 512.
    vst3_host::set_buffer_size (arg_u32 (args, "frames", 256));
    return json();
}

Result<json> vst3_get_buffer_size (const json&, std::uint64_t)
{
    const auto [requested, granted] = vst3_host::get_buffer_size();
    return json::array ({ requested, granted });
}

Result<json> vst3_audio_devices (const json&, std::uint64_t) { return json_result (vst3_host::audio_devices()); }

Result<json> vst3_set_audio_device (const json& args, std::uint64_t)
{
    // The type is read first, so when both names are missing the page is told about typeName.
    // Empty strings count as present and are passed on.
    const auto type = arg_str (args, "typeName");
    if (! type.ok())
        return error (type.error());
    const auto name = arg_str (args, "deviceName");
    if (! name.ok())
        return error (name.error());
    return json_result (vst3_host::set_audio_device (*type, *name));
}

Result<json> vst3_set_output_device (const json& args, std::uint64_t)
{
    const auto name = arg_str (args, "name");
    if (! name.ok())
        return error (name.error());
    // An empty string passes arg_str, which refuses only a missing or non-text value, so it needs
    // its own check before the host call.
    if (name->empty())
        return error ("empty device name");
    if (auto plain = line_text (*name, "invalid control character in device name"); ! plain.ok())
        return error (plain.error());
    return null_result (vst3_host::set_output_device (*name));
}

Result<json> vst3_output_owner (const json&, std::uint64_t)
{
    // The owner state arrives as JSON text. Parsing it here gives the page an object instead of
    // one quoted string, and text that does not parse becomes the command's error rather than an
    // exception leaving the handler.
    try
    {
        return json::parse (vst3_host::output_owner_state());
    }
    catch (const json::exception& e)
    {
        return error (e.what());
    }
}

Result<json> vst3_bus_delay_set (const json& args, std::uint64_t)
{
    vst3_host::bus_delay_set (arg_f64 (args, "time", 0.25), arg_f64 (args, "feedback", 0.3), arg_f64 (args, "lowpass", 12000.0));
    return json();
}

Result<json> vst3_bus_verb_set (const json& args, std::uint64_t)
{
    const double size = arg_f64 (args, "size", 0.5);
    const double decay = arg_f64 (args, "decay", 0.5);
    const double damping = arg_f64 (args, "damping", 0.5);
    // Size, decay, damping and width are all sent on every call, so a key the page leaves out goes
    // back to its default.
    vst3_host::bus_verb_set (size, decay, damping, arg_f64 (args, "width", 1.0));
    return json();
}
} // namespace bridge::server::commands
