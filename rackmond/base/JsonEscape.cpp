#include "rackmond/base/JsonEscape.h"

#include <cstdio>

std::string jsonEscape (std::string_view text)
{
    std::string out;
    out.reserve (text.size() + 8);
    // Bytes at or above 0x80 belong to multi-byte code points and pass through untouched.
    for (const char c : text)
    {
        // Where char is signed, a UTF-8 byte such as 0xc3 is negative and would pass for a control
        // character below.
        const auto byte = static_cast<unsigned char> (c);
        switch (c)
        {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (byte < 0x20)
                {
                    char code[8];
                    std::snprintf (code, sizeof (code), "\\u%04x", byte);
                    out += code;
                }
                else
                {
                    out += c;
                }
        }
    }
    return out;
}
