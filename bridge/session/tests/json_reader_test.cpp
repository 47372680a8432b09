/*
 * Pins down how json_reader treats text that is too deep, malformed, out of number range or
 * carries a key twice in one object. Most tests walk a table of texts and compare the value or the
 * error text of the result, and the name in the row tells which one failed. Two small builders
 * make texts of an exact nesting depth, so the limit can be probed right on both sides. The
 * remaining tests hand the reader a callback or an event consumer and check what reaches it and
 * what its answer does to the read.
 */
#include "bridge/session/core/json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace
{
namespace jr = tovel_session_lib::json_reader;
using nlohmann::json;

// The innermost array is empty, so the nesting depth equals levels: arrays (3) is [[[]]].
std::string arrays (std::size_t levels) { return std::string (levels, '[') + std::string (levels, ']'); }

// The innermost value is a number, so the depth again equals levels: objects (2) is {"a":{"a":1}}.
std::string objects (std::size_t levels)
{
    std::string text;
    // Five characters open a level and one closes it; the single 1 in the middle is not counted.
    text.reserve (levels * 6);
    for (std::size_t i = 0; i < levels; ++i)
        text += "{\"a\":";
    text += "1";
    return text + std::string (levels, '}');
}

TEST (JsonReader, NestingIsRefusedPastTheLimitWhileReading)
{
    struct Case
    {
        const char* name;
        std::string text;
        // False asks for a refusal with exactly TOO_DEEP, not just for a failed read.
        bool read;
    };
    // The text that never closes must fail with TOO_DEEP and not with an end-of-input error, so
    // the limit has to act at the 257th bracket, before the end is reached. In the page request
    // two objects already surround the arrays, so there the 255th bracket is the one too many.
    const Case cases[] = {
        { "256 levels of arrays", arrays (256), true },
        { "257 levels of arrays", arrays (257), false },
        { "256 levels of objects", objects (256), true },
        { "257 levels of objects", objects (257), false },
        { "a million levels of arrays", arrays (1000000), false },
        { "a million levels of objects", objects (1000000), false },
        { "a million opened and never closed", std::string (1000000, '['), false },
        { "deep inside a page request", "{\"id\":1,\"cmd\":\"hello\",\"args\":{\"x\":" + arrays (150000) + "}}", false },
        { "brackets inside a string are text", "[\"" + std::string (100000, '[') + "\"]", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto plain = jr::read_json (c.text);
        EXPECT_EQ (plain.ok(), c.read);
        EXPECT_EQ (plain.error(), c.read ? "" : jr::TOO_DEEP);
        int events = 0;
        // Returning true keeps every value, so the callback may not change the outcome: both ways
        // of reading must stop at the same depth.
        const auto watched = jr::read_json (c.text, [&events] (int, json::parse_event_t, json&) { return ++events, true; });
        EXPECT_EQ (watched.error(), plain.error()) << "with a callback";
    }
}

TEST (JsonReader, MalformedTextKeepsTheReadersOwnError)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::string error_part;
    };
    // In the first row the scanner takes n for the start of null and fails on the o, the third
    // character, hence column 3. The last row shows the default for a number beyond the double
    // range: the whole read fails, unlike with Overflow::as_null.
    const Case cases[] = {
        { "not JSON", "{not json", "parse error at line 1, column 3: syntax error while parsing object key" },
        { "empty", "", "unexpected end of input" },
        { "text after the value", "[] []", "unexpected '['; expected end of input" },
        { "a number a double cannot hold", "{\"bpm\":1e400}", "number overflow parsing '1e400'" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto read = jr::read_json (c.text);
        ASSERT_FALSE (read.ok());
        EXPECT_NE (read.error().find (c.error_part), std::string::npos) << read.error();
    }
}

TEST (JsonReader, OverflowingNumbersCanReadAsNull)
{
    struct Case
    {
        const char* name;
        std::string text;
        // No value means the read must fail. A JSON null inside a value is a successful read.
        std::optional<json> read;
    };
    // A double ends near 1.8e308, so 2.5e308 overflows although its exponent looks ordinary. The
    // 400 nines fit no integer type and overflow as a double too. The escaped quote does not end
    // its string, so the 1e400 after it stays text. Replacing a number by null does not excuse the
    // stray comma in the last row.
    const Case cases[] = {
        { "an argument", R"({"id":3,"args":{"bpm":1e400}})", json { { "id", 3 }, { "args", { { "bpm", nullptr } } } } },
        { "negative, in a list", "[-1E+400,2.5e308,1.5]", json { nullptr, nullptr, 1.5 } },
        { "a 400-digit integer", "[" + std::string (400, '9') + "]", json { nullptr } },
        { "in a string it is text", R"(["1e400","a\"1e400"])", json { "1e400", "a\"1e400" } },
        { "an underflow reads as zero", "[1e-400]", json { 0.0 } },
        { "still malformed after", "[1e400,]", std::nullopt },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto read = jr::read_json (c.text, nullptr, jr::Overflow::as_null);
        // Stops the test on a mismatch, because the value is dereferenced below.
        ASSERT_EQ (read.ok(), c.read.has_value()) << read.error();
        if (c.read)
        {
            EXPECT_EQ (*read, *c.read);
        }
    }
}

TEST (JsonReader, TheCallbackSeesEveryEventAndMayDiscard)
{
    // Refusing a key event drops the key together with its whole value, here the object with the
    // array in it. The key x arrives at depth 2, so the depth test confines the filter to members
    // of the outermost object.
    const auto dropped = jr::read_json (R"({"keep":1,"drop":{"x":[1,2]}})", [] (int depth, json::parse_event_t event, json& parsed) {
        return ! (event == json::parse_event_t::key && depth == 1 && parsed == "drop");
    });
    ASSERT_TRUE (dropped.ok()) << dropped.error();
    EXPECT_EQ (*dropped, (json { { "keep", 1 } }));
    const auto top = jr::read_json ("[1]", [] (int, json::parse_event_t event, json&) { return event != json::parse_event_t::array_end; });
    ASSERT_TRUE (top.ok());
    EXPECT_TRUE (top->is_null()) << "a discarded top-level value reads as null";
}

// A consumer of its own gets the same limit, and its own refusal stops the read.
TEST (JsonReader, EventsReachAConsumerUnderTheSameLimit)
{
    // Counts objects and arrays together as they open. Answering false from a handler tells the
    // parser to stop, which refuseStrings uses for string values; keys go through key() and are
    // still accepted.
    struct Counter : nlohmann::json_sax<json>
    {
        int containers = 0;
        bool refuseStrings = false;
        bool null() override { return true; }
        bool boolean (bool) override { return true; }
        bool number_integer (number_integer_t) override { return true; }
        bool number_unsigned (number_unsigned_t) override { return true; }
        bool number_float (number_float_t, const string_t&) override { return true; }
        bool string (string_t&) override { return ! refuseStrings; }
        bool binary (binary_t&) override { return true; }
        bool start_object (std::size_t) override { return ++containers, true; }
        bool key (string_t&) override { return true; }
        bool end_object() override { return true; }
        bool start_array (std::size_t) override { return ++containers, true; }
        bool end_array() override { return true; }
        bool parse_error (std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
    };
    const std::string deep = arrays (100000);
    Counter counter;
    EXPECT_EQ (jr::read_json_events<json> (deep.begin(), deep.end(), counter).error(), jr::TOO_DEEP);
    EXPECT_EQ (counter.containers, 256) << "nothing past the limit reached the consumer";

    Counter refusing;
    refusing.refuseStrings = true;
    const std::string text = R"({"a":"b"})";
    EXPECT_FALSE (jr::read_json_events<json> (text.begin(), text.end(), refusing).ok());
}

TEST (JsonReader, AKeyTwiceInOneObjectIsRefused)
{
    struct Case
    {
        const char* name;
        const char* text;
        std::string failure; // empty: read
    };
    // Names are compared within one object, so siblings and nested objects may reuse them. In the
    // last row the second b comes before the second a, so b is the one named.
    const Case cases[] = {
        { "a key twice at the top", R"({"a":1,"a":2})", "duplicate key \"a\"" },
        { "a key twice in a nested object", R"([{"x":{"b":1,"c":2,"b":3}}])", "duplicate key \"b\"" },
        { "the same key in sibling objects", R"([{"a":1},{"a":2}])", "" },
        { "the same key at two levels", R"({"a":{"a":1}})", "" },
        { "the first duplicate is named", R"({"a":1,"b":2,"b":3,"a":4})", "duplicate key \"b\"" },
    };
    for (const auto& c : cases)
    {
        const auto read = jr::read_json_unique_keys (c.text);
        EXPECT_EQ (read.ok() ? std::string() : read.error(), c.failure) << c.name;
    }
    EXPECT_EQ (jr::read_json_unique_keys ("[1,").error(), jr::read_json ("[1,").error()) << "malformed text keeps the reader's error";
}
} // namespace
