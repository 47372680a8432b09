#pragma once
// Reading values out of engine lines by plain text search: the lines are not parsed as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovel_session_lib::vst3_host
{
/** The text after the first occurrence of the key; nothing when the key is absent. */
std::optional<std::string_view> text_after (std::string_view line, std::string_view key);

/** The leading run of characters that are ASCII digits or one of the extra characters. */
std::string_view leading_run (std::string_view text, std::string_view extra);

/** The whole text as a decimal float of digits and points; nothing when it does not read. */
std::optional<double> read_decimal (std::string_view run);

/** The whole text as a signed decimal with an optional sign; nothing on overflow or stray characters. */
std::optional<int64_t> read_signed (std::string_view text);

/** The whole text as an unsigned 32-bit decimal with an optional "+". */
std::optional<uint32_t> read_unsigned32 (std::string_view text);

/** ASCII white space removed at both ends, or at the end only. */
std::string_view trim_ascii (std::string_view text);
std::string_view trim_ascii_end (std::string_view text);

/** The quoted text after the key, up to the next quote; the fallback when no quote follows the key. */
std::string quoted_after (std::string_view line, std::string_view key, std::string fallback);

/** The signed 32-bit decimal after the key; 0 when the key is absent or no such number follows it. */
int32_t int_after (std::string_view line, std::string_view key);
} // namespace tovel_session_lib::vst3_host
