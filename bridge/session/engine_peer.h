#pragma once
// Telling whether an accepted loopback connection comes from an engine process the bridge started.

#include <sys/types.h>

namespace tovel_session_lib::vst3_host
{
/** True when the other end of the accepted TCP connection is a socket that the process `pid`
    holds open (its inode found among /proc/<pid>/fd); false for any other peer or on any failure. */
bool peer_is_process (int connection, pid_t pid);
} // namespace tovel_session_lib::vst3_host
