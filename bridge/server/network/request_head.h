#pragma once
// The first bytes of a connection, peeked without being consumed, and what they tell.

#include <string>
#include <string_view>

namespace bridge::server
{
/** What a connection is, from its head. */
enum class RequestKind
{
    preflight, // OPTIONS with an Access-Control-Request-… header
    websocket, // an "upgrade: websocket" header (one space after the colon)
    status_page,
};

/** The peeked bytes as text: invalid UTF-8 becomes U+FFFD. */
std::string head_text (std::string_view bytes);

/** ASCII letters lower-cased, every other byte kept. */
std::string lower_ascii (std::string_view text);

/** The kind of request the head begins. */
RequestKind classify_head (std::string_view head);

/** The value of the first header line whose name (trimmed, any case) is `name`, trimmed of white
    space; empty when there is none. */
std::string head_header (std::string_view head, std::string_view name);
} // namespace bridge::server
