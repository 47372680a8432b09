#pragma once
// The one reader of JSON that reaches the bridge from outside (page messages, engine replies, the
// files it keeps): nesting is counted while the text is read, and a container deeper than
// MAX_JSON_DEPTH stops the read before any of it is built, since building, copying, writing and
// comparing a document each recurse once per level.

#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace tovel_session_lib::json_reader
{
/** The deepest nesting read; one more level is refused (the engine's offline worker keeps the same). */
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

/** The error text of a text nested deeper than MAX_JSON_DEPTH. */
inline const std::string TOO_DEEP = "nesting deeper than 256 levels";

/** What becomes of a number the grammar allows but a double cannot hold (1e400). */
enum class Overflow
{
    refuse,  // the text is refused, as the JSON library does
    as_null, // the number reads as null, a value of the wrong kind for every argument
};

/** Passes a reader's events on to `Sax` (an nlohmann SAX consumer) and counts containers: one
    deeper than MAX_JSON_DEPTH stops the read. Keeps the reader's failure for its caller. */
template <typename BasicJson, typename Sax>
class DepthLimitedSax
{
public:
    using number_integer_t = typename BasicJson::number_integer_t;
    using number_unsigned_t = typename BasicJson::number_unsigned_t;
    using number_float_t = typename BasicJson::number_float_t;
    using string_t = typename BasicJson::string_t;
    using binary_t = typename BasicJson::binary_t;

    explicit DepthLimitedSax (Sax& consumer) : inner (consumer) {}

    bool null() { return inner.null(); }
    bool boolean (bool value) { return inner.boolean (value); }
    bool number_integer (number_integer_t value) { return inner.number_integer (value); }
    bool number_unsigned (number_unsigned_t value) { return inner.number_unsigned (value); }
    bool number_float (number_float_t value, const string_t& text) { return inner.number_float (value, text); }
    bool string (string_t& value) { return inner.string (value); }
    bool binary (binary_t& value) { return inner.binary (value); }
    bool key (string_t& name) { return inner.key (name); }
    bool start_object (std::size_t size) { return enter() && inner.start_object (size); }
    bool end_object() { return leave() && inner.end_object(); }
    bool start_array (std::size_t size) { return enter() && inner.start_array (size); }
    bool end_array() { return leave() && inner.end_array(); }
    bool parse_error (std::size_t position, const std::string& token, const typename BasicJson::exception& ex)
    {
        failureId = ex.id;
        failureText = ex.what();
        return inner.parse_error (position, token, ex);
    }

    /** A container was refused for its depth. */
    bool too_deep() const { return tooDeep; }
    /** The reader's exception id of a malformed text (406: a number out of range), else 0. */
    int parse_error_id() const { return failureId; }
    /** Why the read stopped: TOO_DEEP, the reader's own text, or that the consumer stopped it. */
    std::string failure() const
    {
        if (tooDeep)
            return TOO_DEEP;
        return failureText.empty() ? std::string ("the reader's consumer refused the text") : failureText;
    }

private:
    bool enter()
    {
        if (++depth <= MAX_JSON_DEPTH)
            return true;
        tooDeep = true;
        return false;
    }
    bool leave()
    {
        --depth;
        return true;
    }

    Sax& inner;
    std::size_t depth = 0;
    bool tooDeep = false;
    int failureId = 0;
    std::string failureText;
};

/** Reads the JSON text from first to last (all of it: trailing text is an error) into the SAX
    consumer under the depth limit. Errors: TOO_DEEP, the reader's text, or the consumer's refusal
    (the consumer keeps its own reason). */
template <typename BasicJson, typename Sax, typename InputIt>
Status read_json_events (InputIt first, InputIt last, Sax& consumer)
{
    DepthLimitedSax<BasicJson, Sax> limited (consumer);
    if (BasicJson::sax_parse (first, last, &limited))
        return {};
    return error (limited.failure());
}

/** The document of a JSON text from outside, read under the depth limit; `callback` is the JSON
    library's parser callback (it may discard values or throw). Errors: TOO_DEEP, or the reader's
    text ("[json.exception.parse_error.101] parse error at line 1, column 2: …"). This is the
    function to fuzz: every reader of outside JSON in the bridge goes through it. */
Result<nlohmann::json> read_json (std::string_view text, const nlohmann::json::parser_callback_t& callback = nullptr,
                                  Overflow overflow = Overflow::refuse);

/** As read_json, for the bridge's own files: a text in which one object names a key twice is
    refused with "duplicate key \"{key}\"" (the JSON library would keep the last silently). */
Result<nlohmann::json> read_json_unique_keys (std::string_view text);
} // namespace tovel_session_lib::json_reader
