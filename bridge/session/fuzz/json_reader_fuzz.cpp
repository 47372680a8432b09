// The bridge's one reader of outside JSON (page messages, engine replies, its files). The first byte
// chooses how a number too large for a double reads and whether a parser callback watches, as the
// file readers' duplicate-key checks do. A document it accepts must write out and read back the same:
// writing, copying and comparing recurse once per level of whatever it let through.
#include "bridge/session/core/json_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    namespace jr = tovel_session_lib::json_reader;
    using nlohmann::json;
    if (size == 0)
        return 0;
    const auto overflow = (data[0] & 1) != 0 ? jr::Overflow::as_null : jr::Overflow::refuse;
    json::parser_callback_t watch;
    if ((data[0] & 2) != 0)
        watch = [] (int depth, json::parse_event_t, json&) { return depth >= 0; };
    const std::string_view text (reinterpret_cast<const char*> (data + 1), size - 1);

    const auto document = jr::read_json (text, watch, overflow);
    if (! document.ok())
        return 0;
    const json copy = *document;
    const auto again = jr::read_json (copy.dump (-1, ' ', false, json::error_handler_t::replace));
    if (! again.ok() || *again != *document)
        std::abort();
    return 0;
}
