/*
 * Reads, checks, repairs and trims UTF-8 text, and words system errors. read_code_point is the one
 * decoder: the scanning functions step through the text by the length it returns, which is at
 * least 1 even for invalid bytes, so their loops end. The replacing and validity functions share
 * decode_utf8, while lower-casing is left to ICU.
 */
#include "bridge/session/core/text.h"

#include <algorithm>
#include <cstring>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tovel_session_lib
{
CodePoint read_code_point (std::string_view in, std::size_t at)
{
    static constexpr char32_t REPLACEMENT = 0xFFFD;
    const auto b0 = static_cast<unsigned char> (in[at]);
    if (b0 < 0x80)
        return { b0, 1, true };
    std::size_t length = 0;
    // Only the second byte needs a narrower range: after E0 and F0 a higher minimum shuts out
    // overlong forms, after ED a lower maximum shuts out surrogates, and after F4 it stops at
    // U+10FFFF.
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    char32_t value = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        length = 2, value = b0 & 0x1F;
    else if (b0 >= 0xE0 && b0 <= 0xEF)
    {
        length = 3, value = b0 & 0x0F;
        if (b0 == 0xE0)
            low = 0xA0;
        else if (b0 == 0xED)
            high = 0x9F;
    }
    else if (b0 >= 0xF0 && b0 <= 0xF4)
    {
        length = 4, value = b0 & 0x07;
        if (b0 == 0xF0)
            low = 0x90;
        else if (b0 == 0xF4)
            high = 0x8F;
    }
    // Counts the bytes accepted so far, the lead included; 0 means the first byte cannot start a
    // character.
    std::size_t good = length == 0 ? 0 : 1;
    while (good > 0 && good < length && at + good < in.size())
    {
        const auto b = static_cast<unsigned char> (in[at + good]);
        const bool inRange = good == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (! inRange)
            break;
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 0xC0 | 0x29 = 0xE9.
        value = (value << 6) | (b & 0x3F);
        ++good;
    }
    if (length != 0 && good == length)
        return { value, length, true };
    // The byte that broke the sequence is not counted, so it is read afresh: E2 82 41 gives an
    // invalid length of 2, then "A". A stray 80 has good = 0 and is raised to 1.
    return { REPLACEMENT, std::max<std::size_t> (good, 1), false };
}

// Decodes UTF-8, replacing each maximal invalid subpart (or each of its bytes) with U+FFFD; returns
// whether the input was valid.
static bool decode_utf8 (std::string_view in, std::string* out, std::size_t* firstBad = nullptr, bool eachByte = false)
{
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    bool valid = true;
    for (std::size_t i = 0; i < in.size();)
    {
        const auto cp = read_code_point (in, i);
        if (! cp.valid && valid && firstBad != nullptr)
            *firstBad = i;
        valid = valid && cp.valid;
        // For the invalid E2 82 this appends one U+FFFD, or two with eachByte.
        if (out != nullptr && cp.valid)
            out->append (in.substr (i, cp.length));
        else if (out != nullptr)
            for (std::size_t k = 0; k < (eachByte ? cp.length : 1); ++k)
                out->append (REPLACEMENT);
        i += cp.length;
    }
    return valid;
}

std::string lossy_utf8 (std::string_view in)
{
    std::string out;
    out.reserve (in.size());
    decode_utf8 (in, &out);
    return out;
}

std::string lossy_utf8_each_byte (std::string_view in)
{
    std::string out;
    out.reserve (in.size());
    decode_utf8 (in, &out, nullptr, true);
    return out;
}

bool is_valid_utf8 (std::string_view in)
{
    return decode_utf8 (in, nullptr);
}

std::optional<std::size_t> first_invalid_utf8 (std::string_view in)
{
    std::size_t position = 0;
    if (decode_utf8 (in, nullptr, &position))
        return std::nullopt;
    return position;
}

bool is_white_space (char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

bool has_control_character (std::string_view in)
{
    for (std::size_t at = 0; at < in.size();)
    {
        const auto cp = read_code_point (in, at);
        // Tests decoded characters, not raw bytes: C2 85 is U+0085 and counts, while a lone 85 is
        // invalid and does not.
        if (cp.valid && (cp.value <= 0x1F || (cp.value >= 0x7F && cp.value <= 0x9F)))
            return true;
        at += cp.length;
    }
    return false;
}

std::string trim_white_space (std::string_view in)
{
    // These starting values leave start above or equal to end when nothing but white space is
    // found, which gives an empty result. An invalid sequence counts as text and is kept.
    std::size_t start = in.size(), end = 0;
    for (std::size_t i = 0; i < in.size();)
    {
        const auto cp = read_code_point (in, i);
        if (! cp.valid || ! is_white_space (cp.value))
        {
            start = std::min (start, i);
            end = i + cp.length;
        }
        i += cp.length;
    }
    return start < end ? std::string (in.substr (start, end - start)) : std::string();
}

std::string os_error_text (int err)
{
    char buffer[256];
    // The GNU strerror_r may return a fixed string and leave the buffer unused, so only the
    // returned pointer is read.
    const char* text = ::strerror_r (err, buffer, sizeof (buffer));
    return std::string (text) + " (os error " + std::to_string (err) + ")";
}
std::string unicode_lower (const std::string& text)
{
    auto unicode = icu::UnicodeString::fromUTF8 (text);
    // The root locale keeps "I" becoming "i" even under a Turkish locale. The result can differ in
    // byte length from the input.
    unicode.toLower (icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String (out);
    return out;
}
} // namespace tovel_session_lib
