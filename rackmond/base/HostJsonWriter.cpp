/*
 * Builds JSON by appending to one string, with the commas decided in beforeValue, which runs ahead
 * of keys, values and opening brackets. It works from one flag per open level and from the pending
 * mark that key() leaves for the value after it. The caller must pair each begin with its end and
 * give each value in an object a key.
 */
#include "rackmond/base/HostJsonWriter.h"

#include "rackmond/base/JsonEscape.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

HostJsonWriter& HostJsonWriter::beginObject()
{
    return open ('{');
}

HostJsonWriter& HostJsonWriter::endObject()
{
    return close ('}');
}

HostJsonWriter& HostJsonWriter::beginArray()
{
    return open ('[');
}

HostJsonWriter& HostJsonWriter::endArray()
{
    return close (']');
}

HostJsonWriter& HostJsonWriter::open (char bracket)
{
    beforeValue();
    out += bracket;
    // An earlier sibling may have left this level's flag set: without the reset, [[1],[2]] would
    // come out as [[1],[,2]].
    if (depth < maxDepth)
        started[(size_t) depth] = false;
    ++depth;
    return *this;
}

HostJsonWriter& HostJsonWriter::close (char bracket)
{
    out += bracket;
    // The outer level's flag needs no change, since it was set when this bracket was opened.
    --depth;
    return *this;
}

HostJsonWriter& HostJsonWriter::key (std::string_view name)
{
    beforeValue();
    out += '"';
    // Keys are plain words nearly always: appended as they are, without the escaper's own string.
    const bool plain = std::all_of (name.begin(), name.end(),
                                    [] (char c) { return static_cast<unsigned char> (c) >= 0x20 && c != '"' && c != '\\'; });
    if (plain)
        out += name;
    else
        out += jsonEscape (name);
    out += "\":";
    // Set only after the key's own beforeValue call, so that the key gets the comma and its value
    // does not.
    keyPending = true;
    return *this;
}

HostJsonWriter& HostJsonWriter::boolean (bool value)
{
    return raw (value ? "true" : "false");
}

HostJsonWriter& HostJsonWriter::text (std::string_view value)
{
    beforeValue();
    out += '"';
    out += jsonEscape (value);
    out += '"';
    return *this;
}

HostJsonWriter& HostJsonWriter::number (double value)
{
    // What an ostream writes with its default flags and precision.
    char digits[32];
    // 0.5 gives 0.5, while 1234567 gives 1.23457e+06.
    std::snprintf (digits, sizeof digits, "%g", value);
    return raw (digits);
}

HostJsonWriter& HostJsonWriter::fixed (double value, int decimals)
{
    // A meter reply has two dozen of these: to_chars rounds as printf does at a fraction of its cost.
    char digits[400];
    // A negative count goes to printf, which treats it as not given and writes six decimals: 0.5
    // with -1 becomes 0.500000.
    if (decimals >= 0 && std::isfinite (value))
    {
        const auto r = std::to_chars (digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
        if (r.ec == std::errc())
            return raw (std::string_view (digits, (size_t) (r.ptr - digits)));
    }
    std::snprintf (digits, sizeof digits, "%.*f", decimals, value);
    return raw (digits);
}

HostJsonWriter& HostJsonWriter::decimal (double value)
{
    // Room for the longest finite values: the largest double has 309 digits before the point, and
    // the smallest, 5e-324, takes 326 characters.
    char digits[400];
    const auto r = std::to_chars (digits, digits + sizeof digits, value, std::chars_format::fixed);
    return raw (r.ec == std::errc() ? std::string_view (digits, (size_t) (r.ptr - digits)) : std::string_view ("0"));
}

HostJsonWriter& HostJsonWriter::raw (std::string_view json)
{
    beforeValue();
    out += json;
    return *this;
}

HostJsonWriter& HostJsonWriter::membersOf (std::string_view objectJson)
{
    // Both {"a":1} and ,"a":1 are cut down to "a":1, so that the comma is decided here; {} and a
    // lone comma leave nothing and write nothing.
    if (! objectJson.empty() && objectJson.front() == '{')
    {
        objectJson.remove_prefix (1);
        if (! objectJson.empty() && objectJson.back() == '}')
            objectJson.remove_suffix (1);
    }
    else if (! objectJson.empty() && objectJson.front() == ',')
        objectJson.remove_prefix (1);
    if (objectJson.empty())
        return *this;
    // One call serves the whole splice, whose inner commas are already in its text; it also marks
    // the object as having members.
    beforeValue();
    out += objectJson;
    return *this;
}

HostJsonWriter& HostJsonWriter::continueObject()
{
    // Stands in for the opening made elsewhere: the first key here gets a comma, and endObject()
    // brings the depth back to 0.
    started[0] = true;
    depth = 1;
    return *this;
}

void HostJsonWriter::beforeValue()
{
    // A value after its key takes no comma: the key wrote it.
    if (keyPending)
    {
        keyPending = false;
        return;
    }
    // A value outside any bracket has no neighbour to be parted from; the test also keeps the
    // index below within the array.
    if (depth < 1 || depth > maxDepth)
        return;
    auto& hasItems = started[(size_t) depth - 1];
    if (hasItems)
        out += ',';
    hasItems = true;
}
