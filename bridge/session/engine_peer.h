#pragma once
// Telling whether a loopback connection the bridge accepted was opened by a given engine process.

#include <sys/types.h>

namespace tovel_session_lib::vst3_host
{
/** True when the other end of the accepted loopback TCP connection is a socket held open by the
    process (found through /proc/net/tcp{,6} and /proc/<pid>/fd); false for any other peer or when
    either cannot be read. */
bool is_engine_peer (int connected_fd, pid_t engine_pid);
} // namespace tovel_session_lib::vst3_host
