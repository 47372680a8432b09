/*
 * Runs the readers of command arguments over JSON texts and compares what each one gives as plain
 * text. The readers return different types, some of them a Result that can fail and some a bare
 * value with a default, so each is wrapped in a function from JSON to string. That lets one table
 * hold the rows for all of them, with a failure written as "error: " and its sentence. A loop at
 * the end parses each row's arguments and hands them to the reader the row names.
 */
#include "bridge/server/commands/command_args.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{
using namespace bridge::server;
using nlohmann::json;

// Callers name T themselves, since it cannot be deduced from a lambda or a plain function passed
// as a std::function. The value is touched only when the result is ok.
template <typename T>
std::string shown (const tovel_session_lib::Result<T>& result, std::function<std::string (const T&)> show)
{
    return result.ok() ? show (result.value()) : "error: " + result.error();
}

std::string text_of (const std::string& s) { return s; }
// The separator goes before each item except the first, so an empty text in the middle stays
// visible: "a", "" and "b c" give "a||b c".
std::string joined (const std::vector<std::string>& texts)
{
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i)
    {
        if (i > 0)
            out += '|';
        out += texts[i];
    }
    return out;
}
// Each note becomes one bracket in the order on, off, note, velocity, so two notes in a row need
// no separator: [0,480,60,100] gives "[0 480 60 100]".
std::string notes_of (const std::vector<NoteTuple>& notes)
{
    std::string out;
    for (const auto& n : notes)
    {
        out += '[';
        out.append (std::to_string (n.on)).append (" ").append (std::to_string (n.off)).append (" ");
        out.append (std::to_string (n.note)).append (" ").append (std::to_string (n.velocity));
        out += ']';
    }
    return out;
}

TEST (CommandArgs, EachRuleAndItsWrongKinds)
{
    using Read = std::function<std::string (const json&)>;
    // The readers are named variables because the rows below keep references to them; a lambda
    // written inside a row would be converted to a temporary Read instead.
    const Read path = [] (const json& a) { return shown<std::string> (arg_str (a, "path"), text_of); };
    const Read operation = [] (const json& a) { return shown<std::string> (arg_str (a, "operationId"), text_of); };
    const Read state = [] (const json& a) { return shown<std::string> (arg_str (a, "state"), text_of); };
    // With a third argument arg_str returns the text itself and cannot fail, so nothing has to be
    // unwrapped by shown.
    const Read title = [] (const json& a) { return arg_str (a, "title", "Choose a folder"); };
    // This reader and the next look at the same "id" key. The plain one accepts whatever text is
    // there, even an empty one, while the track reader also refuses ids that begin with two
    // underscores.
    const Read id = [] (const json& a) { return shown<std::string> (arg_id (a), text_of); };
    const Read track = [] (const json& a) { return shown<std::string> (arg_track_id (a), text_of); };
    // std::to_string writes a double with six decimals, which is why 1.0 is expected as
    // "1.000000".
    const Read gain = [] (const json& a) { return std::to_string (arg_f64 (a, "gain", 1.0)); };
    const Read note = [] (const json& a) { return std::to_string (arg_i64 (a, "note", 60)); };
    const Read start = [] (const json& a)
    { return shown<std::int64_t> (arg_i64_required (a, "start"), [] (auto v) { return std::to_string (v); }); };
    // A number too wide for 32 bits is cut, not refused: 4294967340 is 2^32 + 44 and gives 44, and
    // 2147483648 is 2^31, which sets the sign bit and gives -2147483648.
    const Read index = [] (const json& a) { return std::to_string (arg_i32 (a, "index", 0)); };
    // Cutting applies only to integers that are not negative: 2^32 + 128 gives 128, but -128 takes
    // the default of 256 and does not wrap round.
    const Read frames = [] (const json& a) { return std::to_string (arg_u32 (a, "frames", 256)); };
    const Read enabled = [] (const json& a) { return arg_flag (a, "enabled") ? "true" : "false"; };
    // The default here is true, so the text "false" reading as true shows that a wrong kind falls
    // back to the default and is not converted.
    const Read audible = [] (const json& a) { return arg_flag (a, "audible", true) ? "true" : "false"; };
    // A list fails as a whole on its first bad item, and the error counts items from 0: in ["a",1]
    // the number is item 1.
    const Read states = [] (const json& a) { return shown<std::vector<std::string>> (arg_texts (a, "states"), joined); };
    // Positions may use the full signed 64-bit range, negative ones included, while note number
    // and velocity must lie within 0 to 255.
    const Read notes = [] (const json& a) { return shown<std::vector<NoteTuple>> (arg_notes (a, "notes"), notes_of); };
    // dump writes no blanks and the library keeps object keys in alphabetical order, so the
    // expected text must have its keys in that order.
    const Read config = [] (const json& a) { return arg_json (a, "config").dump(); };

    struct Case
    {
        const char* name;
        // A reference, so the Read it names must outlive the table.
        const Read& read;
        std::string args;
        std::string expected;
    };
    // The number's spelling matters: 64.0 parses as floating point and is no integer although its
    // value is whole. 18446744073709551615 has no exact double, so as a real it is rounded up to
    // 2^64, which ends in 616.
    const Case cases[] = {
        { "a required text that is absent", path, R"({})", "error: missing path" },
        { "a required text that is a number", path, R"({"path":5})", "error: missing path" },
        { "the picker's operation id has its own text", operation, R"({"operationId":null})", "error: missing picker operation id" },
        { "a text keeps control characters and blanks", state, R"({"state":" a\tb\n\u0001 "})", " a\tb\n\x01 " },
        { "an optional text of the wrong kind takes its default", title, R"({"title":["x"]})", "Choose a folder" },
        { "a track id that is a number is missing", id, R"({"id":7})", "error: missing id" },
        { "an empty track id passes the router", id, R"({"id":""})", "" },
        { "arguments that are an array read as absent", id, R"(["id"])", "error: missing id" },
        { "arguments that are null read as absent", gain, R"(null)", "1.000000" },
        { "a track id beginning __ is refused", track, R"({"id":"__native_master__"})",
          "error: track id __native_master__ is reserved: ids beginning with \"__\" name the bridge's own streams" },
        { "a track id with one leading _ is the page's", track, R"({"id":"_t1__"})", "_t1__" },
        { "a real from an integer", gain, R"({"gain":2})", "2.000000" },
        { "a real from a text takes its default", gain, R"({"gain":"0.5"})", "1.000000" },
        { "a real from a large unsigned integer", gain, R"({"gain":18446744073709551615})", "18446744073709551616.000000" },
        { "an integer at INT64_MAX", note, R"({"note":9223372036854775807})", "9223372036854775807" },
        { "an unsigned integer above INT64_MAX does not count", note, R"({"note":9223372036854775808})", "60" },
        { "a negative integer", note, R"({"note":-5})", "-5" },
        { "a fractional number is no integer", note, R"({"note":64.0})", "60" },
        { "a required integer that is fractional", start, R"({"start":1.5})", "error: missing start" },
        { "a required integer that is absent", start, R"({"end":3})", "error: missing start" },
        { "a 32-bit integer keeps its value", index, R"({"index":300})", "300" },
        { "a 32-bit integer keeps only its low 32 bits", index, R"({"index":4294967340})", "44" },
        { "a 32-bit integer's top bit is its sign", index, R"({"index":2147483648})", "-2147483648" },
        { "unsigned 32-bit: a negative integer takes the default", frames, R"({"frames":-128})", "256" },
        { "unsigned 32-bit: a floating number takes the default", frames, R"({"frames":128.0})", "256" },
        { "unsigned 32-bit: low 32 bits of 2^32 + 128", frames, R"({"frames":4294967424})", "128" },
        { "unsigned 32-bit: low 32 bits of 2^64 - 1", frames, R"({"frames":18446744073709551615})", "4294967295" },
        { "a flag that is true", enabled, R"({"enabled":true})", "true" },
        { "a flag that is 1 is no flag", enabled, R"({"enabled":1})", "false" },
        { "a flag that is a text is no flag", audible, R"({"audible":"false"})", "true" },
        { "a flag that is false", audible, R"({"audible":false})", "false" },
        { "a list of texts", states, R"({"states":["a","","b c"]})", "a||b c" },
        { "a list that is absent fails", states, R"({})", "error: states: type must be array, but is null" },
        { "a list holding a number fails", states, R"({"states":["a",1]})",
          "error: states: item 1: type must be string, but is number" },
        { "a list that is an object fails", states, R"({"states":{"a":1}})", "error: states: type must be array, but is object" },
        { "note tuples", notes, R"({"notes":[[0,480,60,100],[-1,9223372036854775807,0,255]]})",
          "[0 480 60 100][-1 9223372036854775807 0 255]" },
        { "note tuples absent", notes, R"({"gen":1})", "error: notes: type must be array, but is null" },
        { "a note tuple of three numbers", notes, R"({"notes":[[0,480,60]]})",
          "error: notes: item 0: a note is [on, off, note, velocity], not 3 values" },
        { "a velocity of 300", notes, R"({"notes":[[0,480,60,100],[0,480,60,300]]})",
          "error: notes: item 1: note number and velocity must be integers from 0 to 255" },
        { "a fractional note position", notes, R"({"notes":[[0.5,480,60,100]]})",
          "error: notes: item 0: note positions must be integers that fit a signed 64-bit value" },
        { "JSON copied whole", config, R"({"config":{"plugins":[{"path":"/x"}],"sampleRate":48000}})",
          R"({"plugins":[{"path":"/x"}],"sampleRate":48000})" },
        { "JSON absent is null", config, R"({"other":1})", "null" },
    };
    // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one it
    // was.
    for (const auto& c : cases)
        EXPECT_EQ (c.read (json::parse (c.args)), c.expected) << c.name;
}
} // namespace
