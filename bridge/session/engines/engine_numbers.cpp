#include "bridge/session/engines/engine_numbers.h"

#include <charconv>
#include <cmath>
#include <type_traits>

namespace tovel_session_lib
{
template <typename T>
static std::string shortest (T value)
{
    if constexpr (std::is_floating_point_v<T>)
    {
        if (std::isnan (value))
            return "NaN";
        if (std::isinf (value))
            return value < 0 ? "-inf" : "inf";
    }
    // Engines read plain decimals: the shortest round-trip text in fixed notation, never an exponent
    // (the smallest double needs some 330 characters).
    char text[512];
    const auto written = [&] {
        if constexpr (std::is_floating_point_v<T>)
            return std::to_chars (text, text + sizeof (text), value, std::chars_format::fixed);
        else
            return std::to_chars (text, text + sizeof (text), value);
    }();
    return std::string (text, written.ptr);
}

std::string engine_number (double value) { return shortest (value); }
std::string engine_number (float value) { return shortest (value); }
std::string engine_number (std::int64_t value) { return shortest (value); }
std::string engine_number (std::uint64_t value) { return shortest (value); }
} // namespace tovel_session_lib
