/*
 * Turns the raw bytes of a request head into valid UTF-8, sorts the request into preflight,
 * WebSocket or status page, and looks up single headers. The functions share no state. Matching
 * goes through lower_ascii, which changes only A to Z, so case is ignored for ASCII letters alone.
 */
#include "bridge/server/request_head.h"

#include <cstdint>

namespace bridge::server
{
std::string head_text (std::string_view bytes)
{
    static constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";
    std::string text;
    text.reserve (bytes.size());
    std::size_t i = 0;
    const auto at = [&] (std::size_t k) { return static_cast<unsigned char> (bytes[k]); };
    while (i < bytes.size())
    {
        const unsigned char lead = at (i);
        // The lead byte's top bits give the length: 0 means 1, 110 means 2, 1110 means 3, 11110
        // means 4. Length 0 marks a byte that cannot start a character.
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        bool valid = length != 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (at (i + k) & 0xC0) == 0x80;
        if (valid && length > 1)
        {
            // Reject overlong forms, surrogates and values past U+10FFFF.
            std::uint32_t cp = lead & (0xFF >> (length + 1));
            // Each following byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
            for (std::size_t k = 1; k < length; ++k)
                cp = (cp << 6) | (at (i + k) & 0x3F);
            // Indexed by length. C0 80 decodes to 0, below the 0x80 that two bytes require, and is
            // refused.
            static constexpr std::uint32_t smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
            valid = cp >= smallest[length] && cp <= 0x10FFFF && ! (cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (! valid)
        {
            text += REPLACEMENT;
            // Only one byte is skipped, so that a valid character right after a bad byte survives;
            // C0 80 becomes two replacement characters.
            ++i;
            continue;
        }
        text.append (bytes.substr (i, length));
        i += length;
    }
    return text;
}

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
    const auto lowered = lower_ascii (head);
    // Tested first, so a head that fits both this and the WebSocket test counts as a preflight.
    if (lowered.starts_with ("options ") && lowered.find ("access-control-request-") != std::string::npos)
        return RequestKind::preflight;
    if (lowered.find ("upgrade: websocket") != std::string::npos)
        return RequestKind::websocket;
    return RequestKind::status_page;
}

static std::string_view trim (std::string_view text)
{
    const auto begin = text.find_first_not_of (" \t\r\n\f\v");
    if (begin == std::string_view::npos)
        return {};
    const auto end = text.find_last_not_of (" \t\r\n\f\v");
    return text.substr (begin, end - begin + 1);
}

std::string head_header (std::string_view head, std::string_view name)
{
    const auto wanted = lower_ascii (name);
    std::size_t start = 0;
    while (start <= head.size())
    {
        const auto end = head.find ('\n', start);
        auto line = head.substr (start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (! line.empty() && line.back() == '\r')
            line.remove_suffix (1);
        // Splits at the first colon only, so "Host: localhost:8080" gives "localhost:8080". The
        // first line with the wanted name wins.
        const auto colon = line.find (':');
        if (colon != std::string_view::npos && lower_ascii (trim (line.substr (0, colon))) == wanted)
            return std::string (trim (line.substr (colon + 1)));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    // An empty result can mean a missing header or one without a value.
    return {};
}
} // namespace bridge::server
