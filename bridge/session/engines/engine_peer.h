#pragma once
// Telling who is at the other end of an accepted loopback connection: an engine process the
// bridge started, or which account.

#include <optional>
#include <sys/types.h>

namespace tovel_session_lib::vst3_host
{
/** True when the other end of the accepted TCP connection is a socket that the process `pid`
    holds open (its inode found among /proc/<pid>/fd); false for any other peer or on any failure. */
bool peer_is_process (int connection, pid_t pid);

/** The account that owns the other end of the accepted TCP connection, as the kernel gives it
    (asked for that one socket, else read from its socket table); nothing when that socket cannot
    be found or no process holds it any more. */
std::optional<uid_t> peer_owner (int connection);
} // namespace tovel_session_lib::vst3_host
