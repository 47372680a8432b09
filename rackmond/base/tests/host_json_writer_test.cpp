// The reply writer: key order is call order, and each number form is the one the replies were
// written with before (std::to_string, an ostream's default notation, juce::String with decimals).
#include "rackmond/base/HostJsonWriter.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <vector>

namespace
{
// Each case drives a new writer through one chain of calls and compares the whole text, so a
// missing or doubled comma fails it as surely as a wrong value.
TEST (HostJsonWriter, WritesObjectsAndArraysInCallOrder)
{
    struct Case
    {
        const char* name;
        std::function<void (HostJsonWriter&)> write;
        const char* expected;
    };
    const std::vector<Case> cases {
        { "an empty object", [] (HostJsonWriter& w) { w.beginObject().endObject(); }, "{}" },
        { "members keep their order, not sorted",
          [] (HostJsonWriter& w) { w.beginObject().key ("b").integer (2).key ("a").integer (1).endObject(); },
          "{\"b\":2,\"a\":1}" },
        { "integers in full at both ends of their range",
          [] (HostJsonWriter& w) {
              // No single 64-bit type holds both ends, so the writer has to keep each argument's
              // signedness: taken as int64_t, the second would come out as -1.
              w.beginArray()
                  .integer (std::numeric_limits<int64_t>::min())
                  .integer (std::numeric_limits<uint64_t>::max())
                  .integer ((uint32_t) 7)
                  .endArray();
          },
          "[-9223372036854775808,18446744073709551615,7]" },
        { "booleans and text, escaped",
          [] (HostJsonWriter& w) {
              // The text holds a quote, a backslash and a line feed; each must come out as a
              // two-character escape.
              w.beginObject().key ("ok").boolean (true).key ("no").boolean (false).key ("t").text ("a\"b\\\n").endObject();
          },
          "{\"ok\":true,\"no\":false,\"t\":\"a\\\"b\\\\\\n\"}" },
        { "keys escaped as text is, plain ones and bytes past ASCII as they are",
          [] (HostJsonWriter& w) { w.beginObject().key ("pkL").integer (1).key ("q\"\\\x01\xC3\xA9").integer (2).endObject(); },
          "{\"pkL\":1,\"q\\\"\\\\\\u0001\xC3\xA9\":2}" },
        { "nested objects and arrays take their commas",
          [] (HostJsonWriter& w) {
              // Closing an inner level has to bring back the outer level's comma state: the object
              // follows 1 with a comma, and so do the empty array after it and the key after the
              // list.
              w.beginObject().key ("list").beginArray().integer (1).beginObject().key ("x").integer (0).endObject();
              w.beginArray().endArray().endArray().key ("after").raw ("null").endObject();
          },
          "{\"list\":[1,{\"x\":0},[]],\"after\":null}" },
        { "the members of another object spliced in",
          [] (HostJsonWriter& w) {
              // Splicing drops the outer braces and joins with a comma only where members come:
              // the empty object adds nothing, so a single comma stands between c and d.
              w.beginObject().key ("a").integer (1).membersOf ("{\"b\":2,\"c\":3}").membersOf ("{}");
              w.key ("d").integer (4).endObject();
          },
          "{\"a\":1,\"b\":2,\"c\":3,\"d\":4}" },
        { "a member list after a comma spliced in",
          [] (HostJsonWriter& w) { w.beginObject().key ("a").integer (1).membersOf (",\"b\":[]").endObject(); },
          "{\"a\":1,\"b\":[]}" },
        { "spliced members first",
          [] (HostJsonWriter& w) { w.beginObject().membersOf ("{\"b\":2}").key ("c").integer (3).endObject(); },
          "{\"b\":2,\"c\":3}" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        HostJsonWriter w;
        c.write (w);
        EXPECT_EQ (w.str(), c.expected);
    }
}

// The expected texts are made at run time by the stream, std::to_chars and juce::String, so the
// writer is held to what those produce and not to literals typed in here.
TEST (HostJsonWriter, NumbersKeepTheFormsTheRepliesHad)
{
    // The list mixes signed zero, values at a rounding edge such as 0.99995 at four decimals, very
    // small and very large ones, and the two that are not finite. 0.1f widens to a double here,
    // near 0.10000000149.
    const std::vector<double> values { 0.0,     -0.0,    1.0,   0.5,     1.0 / 3.0,           0.1f,
                                       1e-7,    123456789.0,    -2.5e10, 48000.0,             0.00005,
                                       0.99995, 1.23456e-5,     -3.4e38, std::nan (""),       INFINITY };
    for (const double v : values)
    {
        SCOPED_TRACE (v);
        std::ostringstream stream;
        // Six significant digits, with an exponent where the value calls for one: 123456789.0
        // becomes 1.23457e+08.
        stream << v;
        EXPECT_EQ (HostJsonWriter().number (v).str(), stream.str()) << "the stream's default notation";
        // decimal() is compared for finite values only; number() and fixed() get NaN and infinity
        // too.
        if (std::isfinite (v))
        {
            // Fixed notation writes out every digit before the point, up to 309 for the largest
            // double. to_chars adds no terminator, so the string is cut at r.ptr.
            char digits[400];
            const auto r = std::to_chars (digits, digits + sizeof digits, v, std::chars_format::fixed);
            EXPECT_EQ (HostJsonWriter().decimal (v).str(), std::string (digits, r.ptr)) << "fixed, shortest";
        }
        for (const int decimals : { 1, 4, 6 })
            EXPECT_EQ (HostJsonWriter().fixed (v, decimals).str(), juce::String (v, decimals).toStdString())
                << decimals << " decimals";
    }
    // Here the argument stays a float, which the list of doubles above cannot cover.
    std::ostringstream stream;
    stream << 0.1f;
    EXPECT_EQ (HostJsonWriter().number (0.1f).str(), stream.str()) << "a float as the stream writes a float";
}
} // namespace
