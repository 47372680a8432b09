#pragma once
// The bridge's one log: standard output and bridge.log in the support folder.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::base
{
/** The most bytes of one piece of outside text that a log line quotes. */
inline constexpr std::size_t QUOTE_LIMIT = 200;

/** The most bytes of one log line, whatever it quotes. */
inline constexpr std::size_t LINE_LIMIT = 8192;

/** bridge.log is moved to bridge.log.1, replacing the older one, once it holds this many bytes. */
inline constexpr std::uint64_t LOG_ROTATE_BYTES = 4 * 1024 * 1024;

/** Writes one line to standard output and appends it to bridge.log; never fails, any thread.
    Control characters in the text are escaped, so one call is always one line, and a line over
    LINE_LIMIT is cut. Warning lines are also kept, newest 50, for warnings(). */
void log_line (std::string_view text);

/** log_line for a line that a peer's requests cause (a refused request, most often quoting its
    text through quote()): as a warning it is kept for warnings() at most once a second for each
    place in the code that logs it (the caller's file and line, filled in by default), so that a
    page or a raw client repeating a refused request cannot push the other warnings out. */
void log_peer_line (std::string_view text, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());

/** A copy of the kept warning lines, oldest first. */
std::vector<std::string> warnings();

/** True when the lower-cased text holds a warning word ("fatal", "warning", "refus",
    "rejected", "failed", "too many"). */
bool is_warning_line (std::string_view text);

/** Outside text (from a page, a device, a file name) made safe for one log line: line feed,
    carriage return and tab as \n, \r, \t, every other control character as \xNN. */
std::string escape_control (std::string_view text);

/** Outside text as a log line quotes it: its first QUOTE_LIMIT bytes (never half a character),
    escaped, and a mark with the whole size when the rest was cut. */
std::string quote (std::string_view outside);

/** Seconds since the Unix epoch; 0 when the clock reads earlier. */
unsigned long long now_unix();
} // namespace bridge::base
