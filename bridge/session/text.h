#pragma once
// Text helpers shared by the session library: UTF-8 checks and system error sentences.

#include <string>
#include <string_view>

namespace tovel_session_lib
{
/** The text with each maximal invalid UTF-8 subpart replaced by U+FFFD. */
std::string lossy_utf8 (std::string_view in);

/** True when the bytes are valid UTF-8. */
bool is_valid_utf8 (std::string_view in);

/** The operating system's description of an error number, as "<text> (os error N)". */
std::string os_error_text (int err);
} // namespace tovel_session_lib
