#pragma once

#include <array>
#include <concepts>
#include <string>
#include <string_view>

/** Writes the engine's JSON replies into one string, in the order of the calls, so a reply's key
    order is the order of its code. Inside an object each value follows `key`; inside an array a
    value is the next element. The number forms are the ones the replies have always had: integers
    in full, `number` in the stream's default notation (six significant digits, "1", "0.5"),
    `fixed` with a set count of decimals, `decimal` in the shortest fixed notation; text is escaped with jsonEscape. */
class HostJsonWriter
{
public:
    HostJsonWriter& beginObject();
    HostJsonWriter& endObject();
    HostJsonWriter& beginArray();
    HostJsonWriter& endArray();
    /** The next value's key, after a comma unless the object has just begun. */
    HostJsonWriter& key (std::string_view name);

    template <std::integral Integer>
        requires (! std::same_as<Integer, bool>)
    HostJsonWriter& integer (Integer value)
    {
        return raw (std::to_string (value));
    }
    HostJsonWriter& boolean (bool value);
    HostJsonWriter& text (std::string_view value);
    HostJsonWriter& number (double value);
    HostJsonWriter& fixed (double value, int decimals);
    /** Fixed notation with the fewest digits that read back as the value, never an exponent. */
    HostJsonWriter& decimal (double value);
    /** A value that is already JSON text. */
    HostJsonWriter& raw (std::string_view json);
    /** Members written elsewhere, spliced in as if written here: an object's text ("{...}") or a
        list of members after a comma (",\"a\":1,..."), as the rack's telemetry writes them. */
    HostJsonWriter& membersOf (std::string_view objectJson);
    /** Before anything else: the writer goes on an object whose brace and first members are
        written elsewhere, so every member written here follows a comma. */
    HostJsonWriter& continueObject();

    const std::string& str() const { return out; }
    /** The text written, moved out of the writer, which is not used after. */
    std::string take() { return std::move (out); }

private:
    HostJsonWriter& open (char bracket);
    HostJsonWriter& close (char bracket);
    void beforeValue();

    static constexpr int maxDepth = 16;
    std::string out;
    /** Per open object or array: whether it has a member yet. */
    std::array<bool, maxDepth> started {};
    int depth = 0;
    bool keyPending = false;
};
