#pragma once

#include <string>
#include <string_view>

/** Whole-line writes to the engine's standard output and standard error. Every reply line of the
    engine goes through here, so lines written by the reader and the message thread never mix. */

/** Serve modes, at start and before any plug-in loads: the line protocol moves to a duplicate of
    descriptor 1 and descriptor 1 then points at standard error, so whatever a plug-in prints to
    standard output cannot corrupt the protocol. False (nothing changed) when duplicating fails. */
bool keepProtocolOnDuplicateOfStdout();

/** Puts the protocol back on descriptor 1, as the engine's parent gave it, for an engine about to
    start its own program again. Takes no lock and allocates nothing: the engine may be stuck. */
void giveProtocolBackToStdout();

/** Writes one line (a newline is added) to the protocol output and flushes it. */
void printLine (std::string_view line);

/** printLine for a line built for it: the newline goes on its end, without a copy. */
void printOwnedLine (std::string line);

/** Writes {"error":"<text>"} to standard error; the text is escaped here. */
void printErrorLine (std::string_view text);

/** Writes one plain line (a newline is added) to standard error. */
void printStderrLine (std::string_view line);
