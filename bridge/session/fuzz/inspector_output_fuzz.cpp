// The inspector's standard output as the session library reads it: one JSON array of class records,
// printed by rackmond while the bundle's own code runs in it (a plug-in may print there too). Records
// it accepts must read back the same from the form pages are sent.
#include "bridge/session/plugins/bundle_classes.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace tovel_session_lib;
    const auto records = parse_inspector_output (std::string (reinterpret_cast<const char*> (data), size));
    if (! records.ok())
        return 0;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& record : *records)
        list.push_back (vst3_sub_plugin_json (record));
    const auto again = parse_inspector_output (list.dump (-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (! again.ok() || again->size() != records->size())
        std::abort();
    for (std::size_t i = 0; i < records->size(); ++i)
    {
        const auto& a = (*records)[i];
        const auto& b = (*again)[i];
        if (a.name != b.name || a.vendor != b.vendor || a.version != b.version || a.category != b.category || a.format != b.format
            || a.unique_id != b.unique_id || a.num_inputs != b.num_inputs || a.num_outputs != b.num_outputs
            || a.is_instrument != b.is_instrument)
            std::abort();
    }
    return 0;
}
