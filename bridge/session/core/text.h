#pragma once
// Text helpers shared by the session library: UTF-8 checks and system error sentences.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovel_session_lib
{
/** One character read from UTF-8 text. */
struct CodePoint
{
    /** The code point; U+FFFD for an invalid sequence. */
    char32_t value;
    /** How many bytes it takes (an invalid sequence: its maximal invalid subpart, at least 1). */
    std::size_t length;
    bool valid;
};

/** The character starting at byte `at` (which must lie inside the text). Overlong forms,
    surrogates, values above U+10FFFF and truncated sequences are invalid. */
CodePoint read_code_point (std::string_view in, std::size_t at);

/** True for the characters with the Unicode White_Space property. */
bool is_white_space (char32_t c);

/** The text with each maximal invalid UTF-8 subpart replaced by U+FFFD. */
std::string lossy_utf8 (std::string_view in);

/** The text with each byte of an invalid UTF-8 sequence replaced by U+FFFD. */
std::string lossy_utf8_each_byte (std::string_view in);

/** True when the bytes are valid UTF-8. */
bool is_valid_utf8 (std::string_view in);

/** The byte position of the first invalid UTF-8 sequence; nothing when the bytes are valid. */
std::optional<std::size_t> first_invalid_utf8 (std::string_view in);

/** True when the UTF-8 text holds a control character (U+0000 to U+001F, U+007F to U+009F). */
bool has_control_character (std::string_view in);

/** The UTF-8 text without Unicode white space at either end. */
std::string trim_white_space (std::string_view in);

/** Full Unicode lower-casing of UTF-8 text, independent of the user's locale. */
std::string unicode_lower (const std::string& text);

/** The operating system's description of an error number, as "<text> (os error N)". */
std::string os_error_text (int err);
} // namespace tovel_session_lib
