#pragma once
// Whether a text is a Connect link of the studio: "tovelsession://connect", optionally with one
// "t" pair of 1 to 20 digits in its query, read as browsers read URLs.

#include <string_view>

namespace bridge::shell
{
/** True for a valid Connect link. The text is parsed as a URL of a scheme without special rules
    (tabs and line breaks dropped, surrounding controls and spaces trimmed, the scheme lower-cased,
    the host kept as written), then it must have the scheme "tovelsession", the host "connect",
    no user, password, port, path or fragment, and either no query or a non-empty one whose
    form-encoded pairs are at most one "t" with 1 to 20 ASCII digits. Never fails. */
bool parse_connect_url (std::string_view text);
} // namespace bridge::shell
