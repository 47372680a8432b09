#include "bridge/server/protocol/envelope.h"

#include "bridge/session/core/json_reader.h"

#include <openssl/evp.h>

namespace bridge::server
{
using nlohmann::json;

static std::string compact (const json& value) { return value.dump (-1, ' ', false, json::error_handler_t::replace); }

std::optional<Request> read_request (std::string_view text)
{
    namespace jr = tovel_session_lib::json_reader;
    // A number too large for a double reads as null, so that the command answers its usual
    // argument error instead of leaving the page to its time-out.
    auto read = jr::read_json (text, nullptr, jr::Overflow::as_null);
    if (! read.ok())
        return std::nullopt;
    const json& document = *read;
    Request request;
    if (! document.is_object())
        return request;
    if (const auto id = document.find ("id"); id != document.end() && id->is_number_integer()
                                              && (id->is_number_unsigned() || id->get<std::int64_t>() >= 0))
        request.id = id->get<std::uint64_t>();
    if (const auto cmd = document.find ("cmd"); cmd != document.end() && cmd->is_string())
        request.cmd = cmd->get<std::string>();
    if (const auto args = document.find ("args"); args != document.end())
        request.args = *args;
    return request;
}

std::string reply_ok (std::uint64_t id, json data)
{
    // Built member by member: an initializer list would copy the data, a long engine reply included.
    json reply = json::object();
    reply["data"] = std::move (data);
    reply["id"] = id;
    reply["ok"] = true;
    return compact (reply);
}

std::string reply_error (std::uint64_t id, std::string_view text)
{
    return compact (json { { "error", std::string (text) }, { "id", id }, { "ok", false } });
}

std::string reply_ack (std::uint64_t id) { return compact (json { { "id", id }, { "ok", true } }); }

std::string base64_encode (std::string_view bytes)
{
    std::string out (4 * ((bytes.size() + 2) / 3), '\0');
    const auto written = EVP_EncodeBlock (reinterpret_cast<unsigned char*> (out.data()),
                                          reinterpret_cast<const unsigned char*> (bytes.data()), static_cast<int> (bytes.size()));
    out.resize (static_cast<std::size_t> (written));
    return out;
}

json bin_b64 (std::string_view bytes) { return json { { "__bin_b64", base64_encode (bytes) } }; }
} // namespace bridge::server
