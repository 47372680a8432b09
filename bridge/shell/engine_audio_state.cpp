/*
 * Turns the shared engine's JSON replies into typed values. Each read_ function sends at most one
 * master_hello through ask_hello and hands the text to the _from_hello parsers, which need only
 * the text and no engine. No reply is kept between calls, so two separate reads may see different
 * device states. Missing or mistyped fields end as an empty string or no value.
 */
#include "bridge/shell/engine_audio_state.h"

#include "bridge/session/core/json_reader.h"
#include "bridge/session/engines/engine_queries.h"
#include "bridge/session/engines/shared_engine.h"

#include <nlohmann/json.hpp>

namespace bridge::shell
{
namespace
{
    namespace vh = tovel_session_lib::vst3_host;
    using nlohmann::json;

    // The engine's names are JSON strings, so a name holding a quote or a backslash arrives
    // escaped: read them as JSON, never by searching for the next quote.
    json object_of (std::string_view text)
    {
        // Text that fails to parse, or parses to an array or a number, becomes an empty object, so
        // later lookups simply miss and callers need no error branch.
        auto parsed = tovel_session_lib::json_reader::read_json (text);
        return parsed.ok() && parsed->is_object() ? std::move (*parsed) : json::object();
    }

    std::string text_of (const json& object, const char* key)
    {
        const auto found = object.find (key);
        return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
    }

    // Accepts only non-negative integers: -1, 2.0 and "5" all give no value, so a wrong type is
    // not mistaken for 0.
    std::optional<uint64_t> unsigned_of (const json& object, const char* key)
    {
        const auto found = object.find (key);
        if (found == object.end() || ! found->is_number_unsigned())
            return std::nullopt;
        return found->get<uint64_t>();
    }

    // A missing field counts as clear, and so does JSON true, since only a nonzero unsigned number
    // sets a flag.
    bool flag_set (const json& object, const char* key) { return unsigned_of (object, key).value_or (0) != 0; }

    std::optional<std::string> ask_hello()
    {
        if (! vh::shared_engine_running())
            return std::nullopt;
        auto reply = vh::master_hello();
        if (! reply.ok())
            return std::nullopt;
        return std::move (reply).value();
    }
} // namespace

std::string device_label (std::string_view type, std::string_view name)
{
    return std::string (type) + " / " + std::string (name);
}

bool LiveAudioState::is_on (const base::DeviceChoice& choice) const { return running && type == choice.type && name == choice.device; }

std::optional<LiveAudioState> live_state_from_hello (std::string_view reply)
{
    const json object = object_of (reply);
    LiveAudioState state;
    state.type = text_of (object, "deviceType");
    state.name = text_of (object, "deviceName");
    const auto block = unsigned_of (object, "blockSize");
    // The range test must precede the cast: 4294967296 would otherwise narrow to a block size of
    // 0.
    if (state.type.empty() || state.name.empty() || ! block || *block > UINT32_MAX)
        return std::nullopt;
    state.block_size = static_cast<uint32_t> (*block);
    state.running = ! flag_set (object, "devStopped") && ! flag_set (object, "devErr");
    return state;
}

std::optional<uint64_t> err_gen_from_hello (std::string_view reply) { return unsigned_of (object_of (reply), "devErrGen"); }

std::optional<LiveAudioState> read_live_state()
{
    const auto reply = ask_hello();
    return reply ? live_state_from_hello (*reply) : std::nullopt;
}

std::optional<uint64_t> read_err_gen()
{
    const auto reply = ask_hello();
    return reply ? err_gen_from_hello (*reply) : std::nullopt;
}

EngineAudio read_engine_audio()
{
    const auto reply = ask_hello();
    if (! reply)
        return {};
    // One reply feeds both, so device and generation belong to the same answer; either can be
    // absent while the other is present.
    return { live_state_from_hello (*reply), err_gen_from_hello (*reply) };
}

bool switch_found_no_device (std::string_view reply)
{
    const json object = object_of (reply);
    const auto ok = object.find ("ok");
    // Compared as JSON, so only a literal false counts as a refusal; 0 or a missing field does
    // not.
    if (ok == object.end() || *ok != false)
        return false;
    const std::string failure = text_of (object, "error");
    // The match relies on the engine's exact wording up to the colon and space; any other error
    // text returns false.
    return failure.starts_with ("no such output device: ") || failure.starts_with ("no such device type: ");
}

std::optional<DeviceList> parse_devices (std::string_view text)
{
    const auto read = tovel_session_lib::json_reader::read_json (text);
    if (! read.ok() || ! read->is_object())
        return std::nullopt;
    const json& parsed = *read;
    const auto types = parsed.find ("types");
    if (types == parsed.end() || ! types->is_array())
        return std::nullopt;
    DeviceList list;
    list.current = text_of (parsed, "current");
    list.current_type = text_of (parsed, "currentType");
    for (const auto& entry : *types)
    {
        if (! entry.is_object())
            continue;
        base::CachedType type { text_of (entry, "type"), {} };
        if (const auto devices = entry.find ("devices"); devices != entry.end() && devices->is_array())
            for (const auto& device : *devices)
                if (device.is_string())
                    type.devices.push_back (device.get<std::string>());
        // Catches both an absent devices array and one without text.
        if (! type.devices.empty())
            list.types.push_back (std::move (type));
    }
    return list;
}
} // namespace bridge::shell
