#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/** The fields of one engine command line, read left to right the way stream extraction reads
    them: a number takes the longest numeric prefix after white space; a missing field keeps its
    default, an unreadable one gives 0; either fails the line, and every later field then keeps
    its default (a word or rest of line is then empty). Unlike libstdc++'s extraction, floating
    fields read "nan", "inf" and "infinity" in any case, and out-of-range numbers saturate (and
    fail the line) instead of reading as 0 or the largest value. Reader thread only. */
class CommandFields
{
public:
    explicit CommandFields (std::string_view line);

    /** The next number, or `fallback` when missing or after a failure (0 when unreadable). */
    int32_t int32 (int32_t fallback);
    uint32_t uint32 (uint32_t fallback);
    int64_t int64 (int64_t fallback);
    float float32 (float fallback);
    double float64 (double fallback);
    /** The next white-space delimited word; empty when there is none (which fails the line). */
    std::string word();
    /** Everything after the fields read so far, leading spaces and tabs removed; empty after a
        failure. */
    std::string rest();
    /** A field was missing or unreadable. */
    bool failed() const { return failure; }

    /** Splits at every "|", keeping empty items in place; an empty text gives no items. */
    static std::vector<std::string> splitList (const std::string& text);

private:
    template <typename T> T integer (T fallback);
    template <typename T> T floating (T fallback);
    /** Moves to the next field's first character; false, failing the line, when there is none or
        the line failed already. */
    bool nextField();
    /** Moves past a number that from_chars read from `start` up to `end`; false, failing the
        line, when it read nothing. */
    bool endNumber (const char* end, size_t start);

    std::string_view text;
    size_t at = 0;
    bool failure = false;
};
