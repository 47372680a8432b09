/*
 * Turns the engine's device reply into a DeviceList in one pass: the outer shape is checked first,
 * then text is copied out entry by entry, so a malformed entry costs only itself and not the list.
 */
#include "bridge/shell/device_list.h"

#include <nlohmann/json.hpp>

namespace bridge::shell
{
std::optional<DeviceList> parse_devices (const std::string& text)
{
    // With exceptions off, bad JSON comes back as a discarded value, which the next test turns
    // into no result.
    const auto root = nlohmann::json::parse (text, nullptr, false);
    if (root.is_discarded() || ! root.is_object())
        return std::nullopt;
    const auto text_of = [] (const nlohmann::json& object, const char* key) {
        const auto it = object.find (key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto types = root.find ("types");
    if (types == root.end() || ! types->is_array())
        return std::nullopt;
    DeviceList list { text_of (root, "current"), text_of (root, "currentType"), {} };
    for (const auto& entry : *types)
    {
        if (! entry.is_object())
            continue;
        const auto devices = entry.find ("devices");
        if (devices == entry.end() || ! devices->is_array())
            continue;
        CachedType type { text_of (entry, "type"), {} };
        for (const auto& device : *devices)
            if (device.is_string())
                type.devices.push_back (device.get<std::string>());
        // An entry whose devices are [3, null] ends up empty here and is left out.
        if (! type.devices.empty())
            list.types.push_back (std::move (type));
    }
    return list;
}
} // namespace bridge::shell
