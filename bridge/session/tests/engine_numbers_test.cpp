/*
 * Checks the text that engine_number gives for floats, doubles and 64-bit integers: the fewest
 * digits that still read back as the same value, written without an exponent, plus the spellings
 * of values that are not finite. The conversions run while the table is built; the loop only
 * compares strings.
 */
#include "bridge/session/engines/engine_numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace
{
using tovel_session_lib::engine_number;

TEST (EngineNumbers, ShortestRoundTripText)
{
    struct Case
    {
        const char* name;
        // Holds the finished text and not the number, because the argument's type decides the
        // result: 0.8f gives "0.8", but the same value widened to a double gives
        // "0.800000011920929". A shared numeric field would lose that difference.
        std::string text;
        std::string expected;
    };
    // The largest double, about 1.797e308, has 309 digits written out, so that row compares only
    // the first four.
    const Case cases[] = {
        { "0.8f as a float, not its double widening", engine_number (0.8f), "0.8" },
        { "0.8f widened to a double keeps its binary digits", engine_number (static_cast<double> (0.8f)), "0.800000011920929" },
        { "a whole double has no fraction", engine_number (1.0), "1" },
        { "a sample rate has no \".0\"", engine_number (48000.0), "48000" },
        { "negative zero keeps its sign", engine_number (-0.0), "-0" },
        { "a large value as all its digits", engine_number (1e21), "1000000000000000000000" },
        { "a small value without an exponent", engine_number (1e-7), "0.0000001" },
        { "a small float without an exponent", engine_number (1e-7f), "0.0000001" },
        { "the largest double has no exponent", engine_number (std::numeric_limits<double>::max()).substr (0, 4), "1797" },
        { "a gain of 1.5f", engine_number (1.5f), "1.5" },
        { "a negative real", engine_number (-18.0), "-18" },
        { "a fraction that needs 17 digits", engine_number (0.1 + 0.2), "0.30000000000000004" },
        { "not a number", engine_number (std::numeric_limits<double>::quiet_NaN()), "NaN" },
        { "negative not-a-number", engine_number (-std::numeric_limits<double>::quiet_NaN()), "NaN" },
        { "infinity", engine_number (std::numeric_limits<double>::infinity()), "inf" },
        { "negative infinity as a float", engine_number (-std::numeric_limits<float>::infinity()), "-inf" },
        { "the smallest signed integer", engine_number (std::numeric_limits<std::int64_t>::min()), "-9223372036854775808" },
        { "the largest unsigned integer", engine_number (std::numeric_limits<std::uint64_t>::max()), "18446744073709551615" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (c.text, c.expected) << c.name;
}
} // namespace
