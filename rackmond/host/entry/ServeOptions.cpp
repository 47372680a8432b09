/*
 * Turns the words after the serve mode into a ServeOptions value and reports no errors: a value
 * without leading digits reads as 0. One loop pairs names with values and hands each value to the
 * number helper for its field.
 */
#include "rackmond/host/entry/ServeOptions.h"

#include <cctype>
#include <cstring>
#include <string_view>

namespace
{
// Leading digits only, so "12abc" reads 12 and "abc" reads 0 (no hex, no exponents, no "inf").
int64_t leadingInteger (const char* text)
{
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    int64_t value = 0;
    for (; std::isdigit (static_cast<unsigned char> (*text)); ++text)
    {
        // Stops while ten times the value plus 9 still fits: twenty nines end as eighteen, with
        // the other digits unread.
        if (value > (INT64_MAX - 9) / 10)
            break;
        value = value * 10 + (*text - '0');
    }
    return negative ? -value : value;
}

int clampToInt (int64_t value)
{
    // Clamping keeps the sign: 3000000000 becomes 2147483647 instead of wrapping to a negative
    // number.
    return value > INT32_MAX ? INT32_MAX : (value < INT32_MIN ? INT32_MIN : static_cast<int> (value));
}

double leadingDecimal (const char* text)
{
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    double value = 0.0;
    for (; std::isdigit (static_cast<unsigned char> (*text)); ++text)
        value = value * 10.0 + (*text - '0');
    // The increment in the condition steps over the point first, so ".5" gives 0.5.
    if (*text == '.')
        for (double scale = 0.1; std::isdigit (static_cast<unsigned char> (*++text)); scale *= 0.1)
            value += (*text - '0') * scale;
    return negative ? -value : value;
}
} // namespace

ServeOptions parseServeOptions (int argc, const char* const* argv)
{
    ServeOptions options;
    if (argc - 1 < 4)
        return options;
    int i = 3;
    while (i + 1 < argc)
    {
        const std::string_view name (argv[i]);
        const char* value = argv[i + 1];
        if (name == "--sample-rate")
            options.sampleRate = leadingDecimal (value);
        else if (name == "--buffer")
            options.buffer = clampToInt (leadingInteger (value));
        else if (name == "--audio-port")
            options.audioPort = clampToInt (leadingInteger (value));
        else if (name == "--parent-hwnd")
            options.parentWindow = leadingInteger (value);
        else
        {
            ++i;
            continue;
        }
        // The value is consumed whatever it looks like: "--buffer --sample-rate 48000" sets the
        // buffer to 0 and leaves the rate unset.
        i += 2;
    }
    return options;
}
