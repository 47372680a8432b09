/*
 * Reads a command line through a cursor that only moves forward. Each number getter skips white
 * space with nextField, parses with from_chars and lets endNumber advance the cursor. Failure is
 * sticky, so a caller can read its fields in order and check failed() once at the end. The line is
 * viewed, not copied, so its characters must outlive the object.
 */
#include "rackmond/host/core/CommandFields.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <system_error>

namespace
{
bool isSpace (char c)
{
    // The cast matters where char is signed: isspace is undefined for negative values other than
    // EOF.
    return std::isspace ((unsigned char) c) != 0;
}
} // namespace

CommandFields::CommandFields (std::string_view line) : text (line) {}

bool CommandFields::nextField()
{
    if (failure)
        return false;
    while (at < text.size() && isSpace (text[at]))
        ++at;
    if (at < text.size())
        return true;
    failure = true;
    return false;
}

bool CommandFields::endNumber (const char* end, size_t start)
{
    if (end == text.data() + start)
    {
        failure = true;
        return false;
    }
    // Trailing text is left for the next field: after "12abc" the cursor stands on "a". An
    // out-of-range number is stepped over too.
    at = (size_t) (end - text.data());
    return true;
}

template <typename T> T CommandFields::integer (T fallback)
{
    if (! nextField())
        return fallback;
    // Parsed at 64 bits with its sign so that an unsigned field reads "-1" as stream extraction
    // does (wrapped), and range is checked once.
    size_t pos = at;
    // The sign is taken by hand because from_chars accepts none for an unsigned type. A second
    // sign, as in "+-5", is then unreadable.
    bool negative = false;
    if (text[pos] == '+' || text[pos] == '-')
        negative = text[pos++] == '-';
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars (text.data() + pos, text.data() + text.size(), magnitude);
    if (! endNumber (end, pos))
        return T {};
    constexpr auto lowest = std::numeric_limits<T>::min();
    constexpr auto highest = std::numeric_limits<T>::max();
    if constexpr (std::is_signed_v<T>)
    {
        // The negative side reaches one further: 2147483648 is valid for int32 only after a minus.
        const uint64_t limit = negative ? (uint64_t) highest + 1 : (uint64_t) highest;
        if (error == std::errc::result_out_of_range || magnitude > limit)
        {
            failure = true;
            return negative ? lowest : highest;
        }
        // Negated while unsigned, so the lowest value does not overflow on the way.
        return negative ? (T) (0 - magnitude) : (T) magnitude;
    }
    else
    {
        // The range test looks at the magnitude alone, so for uint32 "-1" passes and wraps to
        // 4294967295 below.
        if (error == std::errc::result_out_of_range || magnitude > (uint64_t) highest)
        {
            failure = true;
            return highest;
        }
        return negative ? (T) (0 - (T) magnitude) : (T) magnitude;
    }
}

template <typename T> T CommandFields::floating (T fallback)
{
    if (! nextField())
        return fallback;
    size_t pos = at;
    // from_chars takes no leading plus; stream extraction does.
    if (text[pos] == '+' && pos + 1 < text.size() && text[pos + 1] != '-' && text[pos + 1] != '+')
        ++pos;
    T value {};
    const auto [end, error] = std::from_chars (text.data() + pos, text.data() + text.size(), value);
    if (! endNumber (end, pos))
        return T {};
    // from_chars reports too large and too small with the same error and leaves `value` untouched,
    // so the text has to tell them apart.
    if (error == std::errc::result_out_of_range)
    {
        // Too large saturates to infinity with its sign; too small reads as zero.
        failure = true;
        const bool negative = text[pos] == '-';
        bool tiny = false;
        // endNumber has already moved `at` past the number, so the scan stays within it. "1e-999"
        // gives 0, while "-1e999" gives minus infinity.
        for (size_t i = pos; i < at; ++i)
            if (text[i] == 'e' || text[i] == 'E')
                tiny = i + 1 < at && text[i + 1] == '-';
        if (tiny)
            return T {};
        return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    }
    return value;
}

int32_t CommandFields::int32 (int32_t fallback) { return integer<int32_t> (fallback); }
uint32_t CommandFields::uint32 (uint32_t fallback) { return integer<uint32_t> (fallback); }
int64_t CommandFields::int64 (int64_t fallback) { return integer<int64_t> (fallback); }
float CommandFields::float32 (float fallback) { return floating<float> (fallback); }
double CommandFields::float64 (double fallback) { return floating<double> (fallback); }

std::string CommandFields::word()
{
    if (! nextField())
        return {};
    const size_t start = at;
    while (at < text.size() && ! isSpace (text[at]))
        ++at;
    return std::string (text.substr (start, at - start));
}

std::string CommandFields::rest()
{
    if (failure)
        return {};
    // nextField is not used here: finding nothing left is no failure, and a leading line break is
    // kept.
    size_t start = at;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
        ++start;
    // Uses up the line, so any later field counts as missing.
    at = text.size();
    return std::string (text.substr (start));
}

std::vector<std::string> CommandFields::splitList (const std::string& text)
{
    std::vector<std::string> items;
    if (text.empty())
        return items;
    size_t start = 0;
    for (;;)
    {
        const size_t bar = text.find ('|', start);
        if (bar == std::string::npos)
        {
            // The last piece is added even when empty: "a|" gives "a" and "", and "a||b" gives
            // three items.
            items.push_back (text.substr (start));
            return items;
        }
        items.push_back (text.substr (start, bar - start));
        start = bar + 1;
    }
}
