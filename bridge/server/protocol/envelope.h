#pragma once
// Requests from a page and the reply envelope around every answer.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::server
{
/** One text command from a page. */
struct Request
{
    std::uint64_t id = 0; // 0 when missing, negative, fractional or too large
    std::string cmd;      // empty when missing or not a text
    nlohmann::json args;  // null when missing
};

/** The request in a text message; nothing when the text is not valid JSON or is nested too deep
    (such a message gets no reply). Valid JSON that is not an object reads as an object without
    keys; a number beyond the range of a double reads as null. */
std::optional<Request> read_request (std::string_view text);

/** {"data":…,"id":…,"ok":true}, compact, keys sorted; the data is taken over, not copied. */
std::string reply_ok (std::uint64_t id, nlohmann::json data);

/** {"error":…,"id":…,"ok":false}, compact, keys sorted. */
std::string reply_error (std::uint64_t id, std::string_view text);

/** {"id":…,"ok":true}: the answer to a binary master-input frame. */
std::string reply_ack (std::uint64_t id);

/** Bytes inside a reply: {"__bin_b64": standard base64 with padding}. */
nlohmann::json bin_b64 (std::string_view bytes);

/** Standard base64 with padding. */
std::string base64_encode (std::string_view bytes);
} // namespace bridge::server
