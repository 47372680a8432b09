/*
 * Sorts a connection by its first bytes and picks single header values out of them. Both work on
 * plain text that may be cut off anywhere, so nothing here requires a complete request.
 */
#include "bridge/server/network/request_head.h"

#include "bridge/session/core/text.h"

namespace bridge::server
{
std::string head_text (std::string_view bytes) { return tovel_session_lib::lossy_utf8_each_byte (bytes); }

std::string lower_ascii (std::string_view text)
{
    std::string lowered (text);
    for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char> (c - 'A' + 'a');
    return lowered;
}

RequestKind classify_head (std::string_view head)
{
    // Lowered once so that the searches below ignore case. An OPTIONS request without the
    // access-control text falls through to the later tests.
    const auto lowered = lower_ascii (head);
    if (lowered.starts_with ("options ") && lowered.find ("access-control-request-") != std::string::npos)
        return RequestKind::preflight;
    if (lowered.find ("upgrade: websocket") != std::string::npos)
        return RequestKind::websocket;
    return RequestKind::status_page;
}

static std::string_view trim (std::string_view text)
{
    const auto begin = text.find_first_not_of (" \t\r\n\f\v");
    // Needed for blank text: substr would throw if it were given npos as its start.
    if (begin == std::string_view::npos)
        return {};
    const auto end = text.find_last_not_of (" \t\r\n\f\v");
    return text.substr (begin, end - begin + 1);
}

std::string head_header (std::string_view head, std::string_view name)
{
    const auto wanted = lower_ascii (name);
    std::size_t start = 0;
    // When the head ends in a newline, start equals the size; substr then gives an empty line and
    // the loop ends.
    while (start <= head.size())
    {
        const auto end = head.find ('\n', start);
        auto line = head.substr (start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (! line.empty() && line.back() == '\r')
            line.remove_suffix (1);
        // The first colon splits the line, so "Host: localhost:9000" yields "localhost:9000" with
        // its port.
        const auto colon = line.find (':');
        if (colon != std::string_view::npos && lower_ascii (trim (line.substr (0, colon))) == wanted)
            return std::string (trim (line.substr (colon + 1)));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return {};
}
} // namespace bridge::server
