#pragma once
// Numbers as they are written onto engine lines: the shortest text that reads back to the same
// value, so 48000.0 is "48000" and 0.8f is "0.8", never a JSON writer's "48000.0".

#include <cstdint>
#include <string>

namespace tovel_session_lib
{
/** The shortest round-trip text of a 64-bit float: "1" for 1.0, "-0", "0.0000001",
    never an exponent;
    "NaN", "inf" and "-inf" for the values that have no digits. */
std::string engine_number (double value);

/** The same for a 32-bit float, shortest as a float: 0.8f is "0.8". */
std::string engine_number (float value);

/** A signed integer in decimal. */
std::string engine_number (std::int64_t value);

/** An unsigned integer in decimal. */
std::string engine_number (std::uint64_t value);
} // namespace tovel_session_lib
