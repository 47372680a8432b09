/*
 * Finds keys in a line by text search and turns the characters after them into strings and
 * numbers. text_after finds the place, leading_run cuts out the characters that may belong to a
 * number, and the read functions accept that run only as a whole. Nothing throws on bad input: the
 * readers return an empty optional, while quoted_after and int_after give the fallback or 0.
 */
#include "bridge/session/engines/ready_fields.h"

#include <charconv>
#include <limits>

namespace tovel_session_lib::vst3_host
{
namespace
{
    bool is_space (char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
    bool all_digits (std::string_view s)
    {
        for (char c : s)
            if (c < '0' || c > '9')
                return false;
        return ! s.empty();
    }
} // namespace

std::optional<std::string_view> text_after (std::string_view line, std::string_view key)
{
    // The first match counts wherever it stands, so callers pass the key with its quotes and colon
    // to keep it from matching inside a longer word.
    const auto at = line.find (key);
    if (at == std::string_view::npos)
        return std::nullopt;
    return line.substr (at + key.size());
}

std::string_view leading_run (std::string_view text, std::string_view extra)
{
    size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || extra.find (text[n]) != std::string_view::npos))
        ++n;
    return text.substr (0, n);
}

std::optional<double> read_decimal (std::string_view run)
{
    // Checked beforehand because from_chars would also take a minus sign, "inf" and "nan".
    if (run.empty() || run.find_first_not_of ("0123456789.") != std::string_view::npos)
        return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars (run.data(), run.data() + run.size(), value, std::chars_format::fixed);
    // from_chars stops at a second point: "1.2.3" leaves ".3" unread and is refused.
    if (ec != std::errc() || end != run.data() + run.size())
        return std::nullopt;
    return value;
}

std::optional<int64_t> read_signed (std::string_view text)
{
    bool negative = false;
    if (! text.empty() && (text.front() == '+' || text.front() == '-'))
    {
        negative = text.front() == '-';
        text.remove_prefix (1);
    }
    // Only one sign was removed, so "+-5" fails here, as does a sign with nothing after it.
    if (! all_digits (text))
        return std::nullopt;
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars (text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    // The negative range reaches one further: 9223372036854775808 is accepted after a minus and
    // refused without it.
    const uint64_t limit = negative ? uint64_t (std::numeric_limits<int64_t>::max()) + 1 : uint64_t (std::numeric_limits<int64_t>::max());
    if (magnitude > limit)
        return std::nullopt;
    // Subtracting in unsigned arithmetic wraps, which gives the lowest int64_t without negating a
    // signed value out of its range.
    return negative ? int64_t (0 - magnitude) : int64_t (magnitude);
}

std::optional<uint32_t> read_unsigned32 (std::string_view text)
{
    if (! text.empty() && text.front() == '+')
        text.remove_prefix (1);
    if (! all_digits (text))
        return std::nullopt;
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars (text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string_view trim_ascii_end (std::string_view text)
{
    while (! text.empty() && is_space (text.back()))
        text.remove_suffix (1);
    return text;
}

std::string_view trim_ascii (std::string_view text)
{
    text = trim_ascii_end (text);
    while (! text.empty() && is_space (text.front()))
        text.remove_prefix (1);
    return text;
}

std::string quoted_after (std::string_view line, std::string_view key, std::string fallback)
{
    const auto rest = text_after (line, key);
    if (! rest)
        return fallback;
    if (rest->empty() || rest->front() != '"')
        return fallback;
    const std::string_view from = rest->substr (1);
    // Escapes are not interpreted: the first quote ends the text. Without a closing quote, find
    // returns npos and the rest of the line is taken.
    return std::string (from.substr (0, from.find ('"')));
}

int32_t int_after (std::string_view line, std::string_view key)
{
    const auto rest = text_after (line, key);
    if (! rest)
        return 0;
    // The run ends at the first character that is neither digit nor minus: 640,"x" gives 640,
    // while 12-3 is one run that does not read whole and gives 0.
    const std::string_view run = leading_run (*rest, "-");
    int32_t value = 0;
    const auto [end, ec] = std::from_chars (run.data(), run.data() + run.size(), value);
    if (run.empty() || ec != std::errc() || end != run.data() + run.size())
        return 0;
    return value;
}
} // namespace tovel_session_lib::vst3_host
