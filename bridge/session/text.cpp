/*
 * Checks, repairs, trims and lower-cases UTF-8 text and puts system error numbers into words. One
 * decoder serves the repair and both validity questions: given an output string it writes the
 * repaired text, without one it only judges, and it can note where the first fault begins.
 * Trimming works on the bytes with its own small helpers, and lower-casing goes through ICU.
 */
#include "bridge/session/text.h"

#include <algorithm>
#include <cstring>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tovel_session_lib
{
// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD; returns whether the input was valid.
static bool decode_utf8 (std::string_view in, std::string* out, std::size_t* firstBad = nullptr)
{
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    bool valid = true;
    std::size_t i = 0;
    while (i < in.size())
    {
        const auto b0 = static_cast<unsigned char> (in[i]);
        if (b0 < 0x80)
        {
            if (out != nullptr)
                out->push_back (static_cast<char> (b0));
            ++i;
            continue;
        }
        // Zero marks a byte that cannot begin a sequence: a continuation byte, C0, C1, or F5 and
        // above.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF)
            length = 2;
        else if (b0 >= 0xE0 && b0 <= 0xEF)
        {
            // After E0 a second byte below A0 would be an overlong form; after ED one above 9F
            // would encode a surrogate.
            length = 3;
            if (b0 == 0xE0)
                low = 0xA0;
            else if (b0 == 0xED)
                high = 0x9F;
        }
        else if (b0 >= 0xF0 && b0 <= 0xF4)
        {
            // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
            // U+10FFFF.
            length = 4;
            if (b0 == 0xF0)
                low = 0x90;
            else if (b0 == 0xF4)
                high = 0x8F;
        }
        // Counts the bytes that fit so far. For E2 82 41 it stops at 2: one U+FFFD replaces E2 82,
        // and 41 is then read afresh as "A".
        std::size_t good = length == 0 ? 0 : 1;
        while (good > 0 && good < length && i + good < in.size())
        {
            const auto b = static_cast<unsigned char> (in[i + good]);
            const bool inRange = good == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
            if (! inRange)
                break;
            ++good;
        }
        if (length != 0 && good == length)
        {
            if (out != nullptr)
                out->append (in.substr (i, length));
            i += length;
            continue;
        }
        // The offset is where the faulty sequence starts, not the byte that broke it: 41 E2 82
        // gives 1.
        if (valid && firstBad != nullptr)
            *firstBad = i;
        valid = false;
        if (out != nullptr)
            out->append (REPLACEMENT);
        // A byte that starts nothing has good at 0, and without the minimum of one the loop would
        // never move on.
        i += std::max<std::size_t> (good, 1);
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

// The characters with the Unicode White_Space property.
static bool is_white_space (char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

// The code point of a well-formed sequence of the given length starting at p.
static char32_t code_point (const unsigned char* p, std::size_t length)
{
    if (length == 1)
        return p[0];
    // The shift leaves the lead byte's payload bits. E3 80 80 has length 3: the mask 0F gives 3,
    // and two steps of six bits make 0x3000, the ideographic space.
    char32_t c = p[0] & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        c = (c << 6) | (p[k] & 0x3F);
    return c;
}

// Looks at the lead byte alone, so callers have to compare the result with the bytes really
// present.
static std::size_t sequence_length (unsigned char b0)
{
    return b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
}

std::string trim_white_space (std::string_view in)
{
    const auto* bytes = reinterpret_cast<const unsigned char*> (in.data());
    std::size_t start = 0;
    while (start < in.size())
    {
        // Cut to what is left, so a sequence broken off at the end is not read past the input.
        const auto length = std::min (sequence_length (bytes[start]), in.size() - start);
        if (! is_white_space (code_point (bytes + start, length)))
            break;
        start += length;
    }
    std::size_t end = in.size();
    while (end > start)
    {
        std::size_t first = end - 1;
        // Steps back over at most three continuation bytes, the most a sequence can have, to find
        // the lead byte.
        while (first > start && (bytes[first] & 0xC0) == 0x80 && end - first < 4)
            --first;
        const auto length = end - first;
        // A lead byte that announces another length than the bytes found ends the trimming, and
        // those bytes stay.
        if (sequence_length (bytes[first]) != length || ! is_white_space (code_point (bytes + first, length)))
            break;
        end = first;
    }
    return std::string (in.substr (start, end - start));
}

std::string os_error_text (int err)
{
    char buffer[256];
    // The GNU form returns the text and may leave the buffer untouched, so the returned pointer is
    // what counts.
    const char* text = ::strerror_r (err, buffer, sizeof (buffer));
    return std::string (text) + " (os error " + std::to_string (err) + ")";
}
std::string unicode_lower (const std::string& text)
{
    auto unicode = icu::UnicodeString::fromUTF8 (text);
    // The root locale keeps the result independent of the user's language: under Turkish rules "I"
    // would become a dotless i.
    unicode.toLower (icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String (out);
    return out;
}
} // namespace tovel_session_lib
