/*
 * Turns numbers into text independent of the locale, through one template behind four overloads.
 */
#include "bridge/session/engine_numbers.h"

#include <charconv>
#include <cmath>

namespace tovel_session_lib
{
template <typename T>
static std::string shortest (T value)
{
    if (std::isnan (value))
        return "NaN";
    if (std::isinf (value))
        return value < 0 ? "-inf" : "inf";
    char text[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same value of
    // that type: 0.1f gives "0.1", not 0.10000000149011612.
    const auto written = std::to_chars (text, text + sizeof (text), value);
    return std::string (text, written.ptr);
}

std::string engine_number (double value) { return shortest (value); }
std::string engine_number (float value) { return shortest (value); }
std::string engine_number (std::int64_t value) { return shortest (value); }
std::string engine_number (std::uint64_t value) { return shortest (value); }
} // namespace tovel_session_lib
