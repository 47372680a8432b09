#pragma once
// Where the session library says what happened on its own: an engine that ended by itself, a line
// from an engine too long to keep. The bridge puts these lines into its log.

#include <functional>
#include <string_view>

namespace tovel_session_lib
{
/** Sends the library's lines to the sink from now on (standard error until one is set). */
void set_log_sink (std::function<void (std::string_view)> sink);

/** One line to the sink; any thread. */
void session_log (std::string_view text);
} // namespace tovel_session_lib
