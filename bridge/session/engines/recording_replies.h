#pragma once
// What the engines answer about track and master recordings: whether a recording started, and
// what became of its file ({"path","frames","error"}, the error empty when nothing went wrong).

#include "bridge/session/core/result.h"

#include <chrono>
#include <string_view>

namespace tovel_session_lib::vst3_host
{
/** How long a start waits for the engine to have made its file, and a stop for it to have
    written what it still held and closed the file. */
inline constexpr std::chrono::seconds RECORDING_START_WAIT { 5 }, RECORDING_STOP_WAIT { 10 };

/** The error a recording reply carries (why no file was made, or that writing stopped early and
    the frames the file keeps), else success; a reply that cannot be read is an error too. */
Status recording_status (std::string_view reply);

/** Puts the error a recording reply carries into the log, naming whose recording it was
    ("track a", "the master"); nothing for a reply without one. */
void log_recording_reply (std::string_view whose, std::string_view reply);
} // namespace tovel_session_lib::vst3_host
