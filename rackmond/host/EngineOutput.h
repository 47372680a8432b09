#pragma once

#include <string_view>

/** Whole-line writes to the engine's standard output and standard error. Every reply line of the
    engine goes through here, so lines written by the reader and the message thread never mix. */

/** Writes one line (a newline is added) to standard output and flushes it. */
void printLine (std::string_view line);

/** Writes {"error":"<text>"} to standard error; the text is escaped here. */
void printErrorLine (std::string_view text);

/** Writes one plain line (a newline is added) to standard error. */
void printStderrLine (std::string_view line);
