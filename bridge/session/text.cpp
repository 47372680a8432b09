#include "bridge/session/text.h"

#include <algorithm>
#include <cstring>

namespace tovel_session_lib
{
// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD; returns whether the input was valid.
static bool decode_utf8 (std::string_view in, std::string* out)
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
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF)
            length = 2;
        else if (b0 >= 0xE0 && b0 <= 0xEF)
        {
            length = 3;
            if (b0 == 0xE0)
                low = 0xA0;
            else if (b0 == 0xED)
                high = 0x9F;
        }
        else if (b0 >= 0xF0 && b0 <= 0xF4)
        {
            length = 4;
            if (b0 == 0xF0)
                low = 0x90;
            else if (b0 == 0xF4)
                high = 0x8F;
        }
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
        valid = false;
        if (out != nullptr)
            out->append (REPLACEMENT);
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

std::string os_error_text (int err)
{
    char buffer[256];
    const char* text = ::strerror_r (err, buffer, sizeof (buffer));
    return std::string (text) + " (os error " + std::to_string (err) + ")";
}
} // namespace tovel_session_lib
