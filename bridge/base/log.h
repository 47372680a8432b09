#pragma once
// The bridge's one log: standard output and bridge.log in the support folder.

#include <string>
#include <string_view>
#include <vector>

namespace bridge::base
{
/** Writes one line to standard output and appends it to bridge.log; never fails, any thread.
    Control characters in the text are escaped, so one call is always one line. Warning lines
    are also kept, newest 50, for warnings(). */
void log_line (std::string_view text);

/** A copy of the kept warning lines, oldest first. */
std::vector<std::string> warnings();

/** True when the lower-cased text holds a warning word ("fatal", "warning", "refus",
    "rejected", "failed", "too many"). */
bool is_warning_line (std::string_view text);

/** Outside text (from a page, a device, a file name) made safe for one log line: line feed,
    carriage return and tab as \n, \r, \t, every other control character as \xNN. */
std::string escape_control (std::string_view text);

/** Seconds since the Unix epoch; 0 when the clock reads earlier. */
unsigned long long now_unix();
} // namespace bridge::base
