/*
 * Parses text into a document under the depth limit, with an optional second attempt for
 * overflowing numbers and an optional watch for repeated keys. Both public functions end in build,
 * which feeds the library's document builders through DepthLimitedSax. read_json_unique_keys adds
 * its watch as the parser callback and leaves the parse by an exception that it catches itself. No
 * state outlives a call.
 */
#include "bridge/session/core/json_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

namespace tovel_session_lib::json_reader
{
namespace
{
    using nlohmann::json;

    // The exception id of the JSON library for a number a double cannot hold.
    constexpr int NUMBER_OVERFLOW = 406;

    // The outcome of one attempt: document is for use only when ok is true, and failureId tells
    // read_json whether a second attempt can help.
    struct Read
    {
        json document;
        bool ok = false;
        int failureId = 0;
        std::string failure;
    };

    // The library's own document builders, fed through the depth count. They live in its detail
    // namespace; json::parse uses the same two.
    Read build (std::string_view text, const json::parser_callback_t& callback)
    {
        Read read;
        // Generic because the two builder types share no base class; each builder writes straight
        // into read.document by reference.
        const auto run = [&] (auto& builder) {
            DepthLimitedSax<json, std::remove_reference_t<decltype (builder)>> limited (builder);
            read.ok = json::sax_parse (text.begin(), text.end(), &limited);
            read.failureId = limited.parse_error_id();
            read.failure = limited.failure();
        };
        if (callback)
        {
            // The false turns off the builder's own exceptions, so malformed text comes back as ok
            // == false. Exceptions thrown by the callback still pass through.
            nlohmann::detail::json_sax_dom_callback_parser<json> builder (read.document, callback, false);
            run (builder);
            // As json::parse: a top-level value the callback discarded reads as null.
            if (read.ok && read.document.is_discarded())
                read.document = nullptr;
        }
        else
        {
            nlohmann::detail::json_sax_dom_parser<json> builder (read.document, false);
            run (builder);
        }
        return read;
    }

    bool number_start (char c) { return c == '-' || (c >= '0' && c <= '9'); }
    bool number_part (char c) { return number_start (c) || c == '+' || c == '.' || c == 'e' || c == 'E'; }

    // The text with every number outside strings that overflows a double replaced by null.
    std::string overflowing_numbers_as_null (std::string_view text)
    {
        std::string out;
        out.reserve (text.size());
        bool inString = false;
        for (std::size_t i = 0; i < text.size();)
        {
            const char c = text[i];
            if (inString)
            {
                out.push_back (c);
                // An escape is copied as a pair, so the quote in \" does not end the string and
                // digits after it are not taken for a number.
                if (c == '\\' && i + 1 < text.size())
                    out.push_back (text[++i]);
                else if (c == '"')
                    inString = false;
                ++i;
                continue;
            }
            if (c == '"')
            {
                inString = true;
                out.push_back (c);
                ++i;
                continue;
            }
            if (! number_start (c))
            {
                out.push_back (c);
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < text.size() && number_part (text[end]))
                ++end;
            const std::string token (text.substr (i, end - i));
            // strtod sets errno on a range error but does not clear it on success, so an old
            // ERANGE has to be wiped first.
            errno = 0;
            const double value = std::strtod (token.c_str(), nullptr);
            // ERANGE alone is not enough, as underflow may set it too: 1e-400 is not infinite and
            // keeps its text, while 1e400 and -1e400 become null.
            out += std::isinf (value) && errno == ERANGE ? std::string ("null") : token;
            i = end;
        }
        return out;
    }
} // namespace

Result<nlohmann::json> read_json (std::string_view text, const nlohmann::json::parser_callback_t& callback, Overflow overflow)
{
    Read read = build (text, callback);
    // One retry is enough because all overflowing numbers are replaced in a single pass. The
    // callback then sees the text again from its beginning, so one that keeps state must allow for
    // that. A depth refusal has failureId 0 and is not retried.
    if (! read.ok && read.failureId == NUMBER_OVERFLOW && overflow == Overflow::as_null)
        read = build (overflowing_numbers_as_null (text), callback);
    if (! read.ok)
        return error (read.failure);
    // A member is not moved implicitly on return; without std::move the whole document would be
    // copied.
    return std::move (read.document);
}

Result<nlohmann::json> read_json_unique_keys (std::string_view text)
{
    // Thrown from the parser callback: the read stops at the first key given twice.
    struct DuplicateKey
    {
        std::string key;
    };
    // One set of keys for each object still open, innermost last. In {"a":{"a":1},"a":2} the inner
    // a goes into its own set and is accepted; the last a meets the first in the outer set and is
    // refused.
    std::vector<std::set<std::string>> open_objects;
    const auto watch = [&open_objects] (int, json::parse_event_t event, json& parsed) {
        using Event = json::parse_event_t;
        if (event == Event::object_start)
            open_objects.emplace_back();
        else if (event == Event::object_end && ! open_objects.empty())
            open_objects.pop_back();
        else if (event == Event::key && ! open_objects.empty())
            if (auto key = parsed.get<std::string>(); ! open_objects.back().insert (key).second)
                throw DuplicateKey { std::move (key) };
        // True keeps the value: this callback only watches and discards nothing.
        return true;
    };
    // A syntax or depth error that comes before the repeated key is returned by read_json as an
    // ordinary error, so whichever is met first is reported.
    try
    {
        return read_json (text, watch);
    }
    catch (const DuplicateKey& duplicate)
    {
        return error ("duplicate key \"" + duplicate.key + "\"");
    }
}
} // namespace tovel_session_lib::json_reader
