// The readers of a command's arguments, each under every key the arguments hold and under the keys
// handlers use; the input is the "args" value of a page's request, read as a request is read.
#include "bridge/server/commands/command_args.h"
#include "bridge/session/core/json_reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace
{
using namespace bridge::server;

void read_every_way (const nlohmann::json& args, const char* key)
{
    (void) arg_str (args, key);
    (void) arg_str (args, key, "fallback");
    (void) arg_f64 (args, key, 1.0);
    (void) arg_i64 (args, key);
    (void) arg_i64 (args, key, 60);
    (void) arg_i64_required (args, key);
    (void) arg_i32 (args, key, 0);
    (void) arg_u32 (args, key, 256);
    (void) arg_flag (args, key, true);
    (void) arg_texts (args, key);
    (void) arg_notes (args, key);
    (void) arg_json (args, key).dump (-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    namespace jr = tovel_session_lib::json_reader;
    const auto read = jr::read_json (std::string_view (reinterpret_cast<const char*> (data), size), nullptr, jr::Overflow::as_null);
    if (! read.ok())
        return 0;
    const auto& args = read.value();
    (void) arg_id (args);
    (void) arg_track_id (args);
    for (const char* key : { "path", "operationId", "notes", "states", "config" })
        read_every_way (args, key);
    if (args.is_object())
    {
        std::vector<std::string> keys;
        for (auto it = args.begin(); it != args.end(); ++it)
            keys.push_back (it.key());
        for (const auto& key : keys)
            read_every_way (args, key.c_str());
    }
    return 0;
}
