/*
 * Runs a table of link texts through parse_connect_url and compares each yes or no answer with the
 * expected one. An accepted link has the scheme in any letter case, then the host connect in exact
 * lower case, with no path, fragment, user name or port left after parsing. Its query may be
 * absent, yield no pairs, or hold one pair: the name t with 1 to 20 ASCII digits once decoded. The
 * rows share no state, so a new one can go anywhere in the table.
 */
#include "bridge/shell/connect_url.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using bridge::shell::parse_connect_url;
using namespace std::string_literals;

// The answers are those of a browser's URL parser (Node's URL, checked case by case), except
// where it departs from the URL Standard, which the row says.
TEST (ConnectUrl, AcceptsOnlyTheConnectLink)
{
    // One row: the link goes to the parser unchanged, and valid is the whole expected result,
    // since the parser reports no reason for a refusal.
    struct Case
    {
        const char* name;
        // A std::string, because one row holds a NUL. As a C string that link would end at "t=1",
        // which is a valid link, and the row would no longer test the NUL.
        std::string link;
        bool valid;
    };
    const Case cases[] = {
        { "the bare link", "tovelsession://connect", true },
        { "a t of digits with a leading zero", "tovelsession://connect?t=0123", true },
        { "the scheme in capitals is lower-cased", "TOVELSESSION://connect?t=1", true },
        { "the scheme in mixed case", "TovelSession://connect", true },
        { "a percent-encoded digit decodes to a digit", "tovelsession://connect?t=%31", true },
        { "several encoded digits", "tovelsession://connect?t=%31%32", true },
        { "an encoded name decodes to t", "tovelsession://connect?%74=1", true },
        { "20 digits", "tovelsession://connect?t=12345678901234567890", true },

        { "the host in capitals", "tovelsession://CONNECT", false },
        { "the host capitalised", "tovelsession://Connect?t=1", false },
        { "an encoded host is not decoded", "tovelsession://%63onnect", false },
        { "a trailing dot in the host", "tovelsession://connect.", false },
        { "an empty host", "tovelsession://?t=1", false },
        { "nothing after the slashes", "tovelsession://", false },
        { "a bracketed host", "tovelsession://[::1]", false },
        { "a space in the host fails to parse", "tovelsession://con nect", false },
        { "a backslash is part of the host and forbidden there", "tovelsession://connect\\?t=1", false },

        { "a trailing slash", "tovelsession://connect/", false },
        { "a slash after an empty port", "tovelsession://connect:/", false },
        // Node answers true here, against the Standard: "/.." leaves the path "/".
        { "a dot-dot path is a path", "tovelsession://connect/..", false },
        { "the host as an opaque path", "tovelsession:connect", false },
        { "one slash makes it a path", "tovelsession:/connect", false },
        { "three slashes: an empty host and a path", "tovelsession:///connect", false },

        { "a fragment", "tovelsession://connect#x", false },
        { "an empty fragment is still a fragment", "tovelsession://connect#", false },
        { "an empty fragment after a query", "tovelsession://connect?t=1#", false },

        { "a user name", "tovelsession://me@connect", false },
        { "a password", "tovelsession://:pw@connect", false },
        { "an at sign with an empty user", "tovelsession://@connect?t=1", true },
        { "an empty user and an empty password", "tovelsession://:@connect", true },
        { "a second at sign joins the user", "tovelsession://a@b@connect", false },
        { "an at sign with no host fails to parse", "tovelsession://@", false },

        { "a port", "tovelsession://connect:8080", false },
        { "port 0 is a port", "tovelsession://connect:0", false },
        { "an empty port is no port", "tovelsession://connect:", true },
        { "an empty port before the query", "tovelsession://connect:?t=1", true },
        { "a port above 16 bits fails to parse", "tovelsession://connect:99999", false },
        { "a port with a letter fails to parse", "tovelsession://connect:8x", false },

        { "a bare question mark", "tovelsession://connect?", false },
        { "an empty query and an empty fragment", "tovelsession://connect?#", false },
        { "a query of one ampersand yields no pairs", "tovelsession://connect?&", true },
        { "empty pieces are skipped", "tovelsession://connect?&&t=1&", true },
        { "an empty t", "tovelsession://connect?t=", false },
        { "t without an equals sign", "tovelsession://connect?t", false },
        { "an empty name", "tovelsession://connect?=1", false },
        { "21 digits", "tovelsession://connect?t=123456789012345678901", false },
        { "a letter in the value", "tovelsession://connect?t=12a4", false },
        { "a plus decodes to a space", "tovelsession://connect?t=1+2", false },
        { "a leading plus", "tovelsession://connect?t=+1", false },
        { "an encoded plus is a plus", "tovelsession://connect?t=%2B1", false },
        { "another name", "tovelsession://connect?code=1", false },
        { "the name in capitals", "tovelsession://connect?T=1", false },
        { "two pairs", "tovelsession://connect?t=1&t=2", false },
        { "a second pair with an empty value", "tovelsession://connect?t=1&t=", false },
        { "a second name alone", "tovelsession://connect?t=1&x", false },
        { "an equals sign in the value", "tovelsession://connect?t=1=2", false },
        { "an encoded equals sign (upper-case hex) stays in the name", "tovelsession://connect?t%3D1", false },
        { "an encoded equals sign (lower-case hex) stays in the name", "tovelsession://connect?t%3d1", false },
        { "an encoded ampersand does not split pairs", "tovelsession://connect?t=1%26t=2", false },
        { "a broken escape at the end", "tovelsession://connect?t=%2", false },
        { "a broken escape after a digit", "tovelsession://connect?t=1%2", false },
        { "a percent sign before an escape", "tovelsession://connect?t=%%31", false },
        { "a lone escape digit", "tovelsession://connect?t=%3", false },
        { "an escape with a non-hex digit", "tovelsession://connect?t=%G1", false },
        { "a digit outside ASCII", "tovelsession://connect?t=\u0661", false },
        { "an encoded full-width digit", "tovelsession://connect?t=%EF%BC%91", false },
        { "an encoded byte-order mark before the name", "tovelsession://connect?%EF%BB%BFt=1", false },

        { "tabs and line breaks anywhere are dropped", "tovel\tsession://con\nnect?t=1\r2", true },
        { "a trailing tab", "tovelsession://connect?t=1\t", true },
        { "surrounding controls and spaces are trimmed", " \x01tovelsession://connect?t=1 \x1f", true },
        { "an inner space is kept", "tovelsession://connect?t=1 2", false },
        { "an inner NUL is kept", "tovelsession://connect?t=1\0"s + "2", false },

        { "another scheme", "xtovelsession://connect", false },
        { "a scheme with a dash", "tovel-session://connect", false },
        { "a special scheme", "http://connect?t=1", false },
        { "no colon", "tovelsession//connect", false },
        { "no scheme", "://connect", false },
        { "a scheme starting with a digit", "1tovelsession://connect", false },
        { "the empty text", "", false },
    };
    // EXPECT rather than ASSERT, so one wrong answer does not hide the rows after it. The row's
    // name is printed before the link because some links hold control characters or differ only in
    // bytes that are hard to see in the output.
    for (const auto& c : cases)
        EXPECT_EQ (parse_connect_url (c.link), c.valid) << c.name << ": " << c.link;
}
} // namespace
