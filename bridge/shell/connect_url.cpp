/*
 * Decides whether a text is a Connect link by parsing it as a URL and then testing the parts. The
 * parser is a state machine with one buffer and one movable pointer: a state either consumes the
 * current byte or steps the pointer back so that the next state reads it again. A parse failure
 * comes back as an empty optional, which the final check treats like any other mismatch. The query
 * is split into form pairs before it is decoded, so an escaped "&" or "=" cannot change where a
 * pair ends.
 */
#include "bridge/shell/connect_url.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bridge::shell
{
namespace
{
    // The parts of a parsed URL. Bytes above 0x7F count as code points outside ASCII: they are
    // percent-encoded where a code point would be, and can never form a valid Connect link.
    struct Url
    {
        std::string scheme, username, password;
        std::optional<std::string> host;
        std::optional<uint16_t> port;
        bool opaque_path = false;
        std::vector<std::string> path;
        // Presence and emptiness differ here: "connect" has no query and is accepted, while
        // "connect?" has an empty one and is rejected. A lone "#" likewise gives an empty but
        // present fragment.
        std::optional<std::string> query, fragment;
    };

    using Set = bool (*) (unsigned char);

    // True for bytes to be escaped. The sets build on one another and none contains "%", so
    // escapes already in the input pass through unchanged instead of becoming "%25".
    bool c0_control_set (unsigned char c) { return c < 0x20 || c > 0x7E; }
    bool fragment_set (unsigned char c) { return c0_control_set (c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
    bool query_set (unsigned char c) { return c0_control_set (c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
    bool path_set (unsigned char c) { return query_set (c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; }
    bool userinfo_set (unsigned char c)
    {
        return path_set (c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
    }

    // Appends one byte, as itself or as "%" and two upper-case hex digits: a space, 0x20, splits
    // into 2 and 0 and becomes "%20". Taking an unsigned char keeps the shift within the 16
    // entries of HEX for bytes above 0x7F.
    void percent_encode (std::string& out, unsigned char c, Set set)
    {
        static const char* const HEX = "0123456789ABCDEF";
        if (! set (c))
            out.push_back (static_cast<char> (c));
        else
            out += { '%', HEX[c >> 4], HEX[c & 15] };
    }

    std::string percent_encode_all (std::string_view text, Set set)
    {
        std::string out;
        for (const char c : text)
            percent_encode (out, static_cast<unsigned char> (c), set);
        return out;
    }

    bool ascii_alpha (int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    bool ascii_digit (int c) { return c >= '0' && c <= '9'; }
    char ascii_lower (int c) { return static_cast<char> (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

    int hex_value (char c)
    {
        if (ascii_digit (c))
            return c - '0';
        const char lower = ascii_lower (c);
        return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
    }

    bool special_scheme (std::string_view scheme)
    {
        return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
    }

    // The bytes that make an unbracketed host fail. "%" is not among them, so an escaped host is
    // kept undecoded and "%63onnect" does not equal "connect".
    bool forbidden_host_code_point (char c)
    {
        switch (c)
        {
            case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
            case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
                return true;
            default:
                return false;
        }
    }

    // The host of a URL without special rules. A bracketed host is an IPv6 address or a failure;
    // neither can be "connect", so it is kept as written without a closer look.
    std::optional<std::string> parse_opaque_host (std::string_view buffer)
    {
        if (! buffer.empty() && buffer.front() == '[')
        {
            if (buffer.back() != ']')
                return std::nullopt;
            return std::string (buffer);
        }
        for (const char c : buffer)
            if (forbidden_host_code_point (c))
                return std::nullopt;
        return percent_encode_all (buffer, c0_control_set);
    }

    bool single_dot_segment (std::string_view s)
    {
        return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && ascii_lower (s[2]) == 'e');
    }

    // Peels one spelling of a dot off the front and asks whether the rest is exactly one more,
    // which covers "..", ".%2e", "%2E." and "%2e%2E" alike.
    bool double_dot_segment (std::string_view s)
    {
        if (s.size() < 2)
            return false;
        for (const std::string_view dot : { ".", "%2e", "%2E" })
            if (s.starts_with (dot) && single_dot_segment (s.substr (dot.size())))
                return true;
        return false;
    }

    // Outside the range 0 to 255 of the input bytes, so the byte 0xFF is not mistaken for the end.
    constexpr int EOF_CODE_POINT = -1;

    enum class State
    {
        SchemeStart,
        Scheme,
        PathOrAuthority,
        Authority,
        Host,
        Port,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment
    };

    // The basic URL parser without a base URL or a state override, for schemes without special
    // rules; a special scheme is not parsed (it is never a Connect link).
    std::optional<Url> parse_url (std::string_view text)
    {
        // The cast matters where char is signed: bytes above 0x7F would otherwise be negative and
        // be trimmed as controls.
        const auto c0_or_space = [] (char c) { return static_cast<unsigned char> (c) <= 0x20; };
        while (! text.empty() && c0_or_space (text.front()))
            text.remove_prefix (1);
        while (! text.empty() && c0_or_space (text.back()))
            text.remove_suffix (1);
        // Tabs and line breaks vanish from inside the text too, so a link wrapped over two lines
        // still parses. Inner spaces stay and are judged by the state that meets them.
        std::string input;
        for (const char c : text)
            if (c != '\t' && c != '\n' && c != '\r')
                input.push_back (c);

        Url url;
        State state = State::SchemeStart;
        std::string buffer;
        bool at_sign_seen = false, inside_brackets = false, password_token_seen = false, port_digits = false;
        uint32_t port_value = 0;
        const auto size = static_cast<std::ptrdiff_t> (input.size());
        // Where a path or a query may end: "?" begins the query and "#" the fragment.
        const auto begin_query_or_fragment = [&url, &state] (int c) {
            if (c == '?')
            {
                url.query = "";
                state = State::Query;
                return true;
            }
            if (c == '#')
            {
                url.fragment = "";
                state = State::Fragment;
                return true;
            }
            return false;
        };

        // Runs one step beyond the last byte, so that the state reached by then sees EOF and can
        // finish what it has buffered. Each step back comes with a change of state, which is why
        // the loop cannot stay on the same byte.
        for (std::ptrdiff_t pointer = 0; pointer <= size; ++pointer)
        {
            // c is the code point at the pointer, or EOF past the end.
            const int c = pointer == size ? EOF_CODE_POINT : static_cast<unsigned char> (input[static_cast<size_t> (pointer)]);
            const bool eof = c == EOF_CODE_POINT;
            const auto remaining_starts_with = [&] (char next) { return pointer + 1 < size && input[static_cast<size_t> (pointer + 1)] == next; };

            switch (state)
            {
                case State::SchemeStart:
                    if (! ascii_alpha (c))
                        return std::nullopt; // no scheme, and no base URL to be relative to
                    buffer.push_back (ascii_lower (c));
                    state = State::Scheme;
                    break;

                case State::Scheme:
                    if (ascii_alpha (c) || ascii_digit (c) || c == '+' || c == '-' || c == '.')
                        buffer.push_back (ascii_lower (c));
                    else if (c == ':')
                    {
                        url.scheme = std::exchange (buffer, {});
                        if (special_scheme (url.scheme))
                            return std::nullopt;
                        // The first slash is skipped here by moving the pointer along;
                        // PathOrAuthority then looks for a second one.
                        if (remaining_starts_with ('/'))
                        {
                            state = State::PathOrAuthority;
                            ++pointer;
                        }
                        else
                        {
                            // Without a slash the rest is one opaque string. Its entry is created
                            // now because OpaquePath appends to path.back(); it also makes the
                            // path non-empty, so such a URL never passes as a Connect link.
                            url.opaque_path = true;
                            url.path.emplace_back();
                            state = State::OpaquePath;
                        }
                    }
                    else
                        return std::nullopt;
                    break;

                case State::PathOrAuthority:
                    if (c == '/')
                        state = State::Authority;
                    else
                    {
                        state = State::Path;
                        --pointer;
                    }
                    break;

                case State::Authority:
                    if (c == '@')
                    {
                        // An earlier "@" turned out to belong to the user information, so it is
                        // put back in escaped form. In "a@b@connect" the first "@" gives the user
                        // name "a", the second adds "%40b", and the name ends as "a%40b".
                        if (at_sign_seen)
                            buffer.insert (0, "%40");
                        at_sign_seen = true;
                        for (const char b : buffer)
                        {
                            // Only the first colon divides name from password; later ones are
                            // escaped into the password. The flag lives outside the loop so that
                            // it still holds at a second "@".
                            if (b == ':' && ! password_token_seen)
                            {
                                password_token_seen = true;
                                continue;
                            }
                            percent_encode (password_token_seen ? url.password : url.username, static_cast<unsigned char> (b), userinfo_set);
                        }
                        buffer.clear();
                    }
                    else if (eof || c == '/' || c == '?' || c == '#')
                    {
                        if (at_sign_seen && buffer.empty())
                            return std::nullopt;
                        pointer -= static_cast<std::ptrdiff_t> (buffer.size()) + 1;
                        buffer.clear();
                        state = State::Host;
                    }
                    else
                        buffer.push_back (static_cast<char> (c));
                    break;

                case State::Host:
                    if (c == ':' && ! inside_brackets)
                    {
                        if (buffer.empty())
                            return std::nullopt;
                        url.host = parse_opaque_host (buffer);
                        if (! url.host)
                            return std::nullopt;
                        buffer.clear();
                        state = State::Port;
                    }
                    else if (eof || c == '/' || c == '?' || c == '#')
                    {
                        --pointer;
                        url.host = parse_opaque_host (buffer);
                        if (! url.host)
                            return std::nullopt;
                        buffer.clear();
                        state = State::PathStart;
                    }
                    else
                    {
                        if (c == '[')
                            inside_brackets = true;
                        if (c == ']')
                            inside_brackets = false;
                        buffer.push_back (static_cast<char> (c));
                    }
                    break;

                case State::Port:
                    if (ascii_digit (c))
                    {
                        // Any number of leading zeros is allowed; a value past 16 bits fails now
                        // as it would at the end of the digits.
                        port_value = port_value * 10 + static_cast<uint32_t> (c - '0');
                        // port_value is 0 both for ":" and for ":0"; this flag tells them apart,
                        // and only the second sets a port.
                        port_digits = true;
                        // Checked after each digit, so the value before a multiplication is at
                        // most 65535 and the result at most 655359, well within 32 bits.
                        if (port_value > 65535)
                            return std::nullopt;
                    }
                    else if (eof || c == '/' || c == '?' || c == '#')
                    {
                        if (port_digits)
                            url.port = static_cast<uint16_t> (port_value); // no default port without special rules
                        state = State::PathStart;
                        --pointer;
                    }
                    else
                        return std::nullopt;
                    break;

                case State::PathStart:
                    if (begin_query_or_fragment (c))
                        break;
                    if (! eof)
                    {
                        state = State::Path;
                        if (c != '/')
                            --pointer;
                    }
                    break;

                case State::Path:
                    if (eof || c == '/' || c == '?' || c == '#')
                    {
                        if (double_dot_segment (buffer))
                        {
                            if (! url.path.empty())
                                url.path.pop_back();
                            // With no slash after them the dots stood last, and an empty segment
                            // keeps the trailing slash they imply: "/a/.." becomes "/".
                            if (c != '/')
                                url.path.emplace_back();
                        }
                        else if (single_dot_segment (buffer))
                        {
                            if (c != '/')
                                url.path.emplace_back();
                        }
                        else
                            url.path.push_back (buffer);
                        buffer.clear();
                        begin_query_or_fragment (c);
                    }
                    else
                        percent_encode (buffer, static_cast<unsigned char> (c), path_set);
                    break;

                case State::OpaquePath:
                    if (begin_query_or_fragment (c))
                        break;
                    if (c == ' ')
                        url.path.back() += remaining_starts_with ('?') || remaining_starts_with ('#') ? "%20" : " ";
                    else if (! eof)
                        percent_encode (url.path.back(), static_cast<unsigned char> (c), c0_control_set);
                    break;

                case State::Query:
                    if (eof || c == '#')
                    {
                        *url.query += percent_encode_all (buffer, query_set);
                        buffer.clear();
                        begin_query_or_fragment (c);
                    }
                    else
                        buffer.push_back (static_cast<char> (c));
                    break;

                case State::Fragment:
                    if (! eof)
                        percent_encode (*url.fragment, static_cast<unsigned char> (c), fragment_set);
                    break;
            }
        }
        return url;
    }

    // Decodes in a single pass, so "%2531" gives "%31" and not "1". An incomplete or malformed
    // escape such as "%4" or "%zz" is copied literally.
    std::string percent_decode (std::string_view text)
    {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i)
        {
            const int high = text[i] == '%' && i + 2 < text.size() ? hex_value (text[i + 1]) : -1;
            // The low digit is looked up only after a valid high one, which also proves that i + 2
            // lies inside the text.
            const int low = high >= 0 ? hex_value (text[i + 2]) : -1;
            if (low < 0)
            {
                out.push_back (text[i]);
                continue;
            }
            out.push_back (static_cast<char> (high * 16 + low));
            i += 2;
        }
        return out;
    }

    // The application/x-www-form-urlencoded pairs, as bytes (a name or value that is not valid
    // UTF-8 can never be "t" or digits, so it is not decoded further).
    std::vector<std::pair<std::string, std::string>> form_pairs (std::string_view query)
    {
        std::vector<std::pair<std::string, std::string>> pairs;
        // Plus signs are replaced first: after decoding, a plus written as "%2B" could no longer
        // be told from one that stands for a space.
        const auto plus_as_space = [] (std::string_view text) {
            std::string out (text);
            for (char& c : out)
                if (c == '+')
                    c = ' ';
            return percent_decode (out);
        };
        for (size_t start = 0; start <= query.size();)
        {
            const size_t end = std::min (query.find ('&', start), query.size());
            const std::string_view piece = query.substr (start, end - start);
            start = end + 1;
            // Empty pieces make no pair, so "&t=5&" counts as one pair. A query of just "&" has
            // none and is accepted by parse_connect_url.
            if (piece.empty())
                continue;
            const size_t equals = piece.find ('=');
            pairs.emplace_back (plus_as_space (piece.substr (0, equals)),
                                equals == std::string_view::npos ? std::string() : plus_as_space (piece.substr (equals + 1)));
        }
        return pairs;
    }
} // namespace

bool parse_connect_url (std::string_view text)
{
    const auto url = parse_url (text);
    // The host is compared as an optional, so a missing one differs from "connect" without a test
    // of its own. Letter case matters for the host, since only the scheme was lower-cased.
    if (! url || url->scheme != "tovelsession" || url->host != "connect")
        return false;
    if (! url->username.empty() || ! url->password.empty() || url->port || ! url->path.empty() || url->fragment)
        return false;
    if (! url->query)
        return true;
    if (url->query->empty())
        return false;
    const auto pairs = form_pairs (*url->query);
    // A second pair is refused whatever its name, so a repeated "t" never calls for a choice
    // between values.
    if (pairs.size() > 1)
        return false;
    for (const auto& [name, value] : pairs)
    {
        // Measured after decoding, so "t=%31%32" has the value "12", two digits. The digits are
        // not converted to a number, so twenty of them pass even where they exceed 64 bits.
        if (name != "t" || value.empty() || value.size() > 20)
            return false;
        for (const char c : value)
            if (! ascii_digit (c))
                return false;
    }
    return true;
}
} // namespace bridge::shell
