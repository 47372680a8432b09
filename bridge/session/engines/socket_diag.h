#pragma once
// Asking the kernel about one TCP socket by its two ends (sock_diag over netlink): one lookup,
// however many sockets the machine holds, where reading /proc/net/tcp costs every one of them.

#include "bridge/session/core/result.h"

#include <optional>
#include <sys/socket.h>
#include <sys/types.h>

namespace tovel_session_lib::socket_diag
{
/** What the kernel says of one socket: the account that owns it and its inode, 0 when no process
    holds it any more (the kernel then reports uid 0 too). */
struct SocketFacts
{
    uid_t uid = 0;
    unsigned long inode = 0;
};

/** The TCP socket whose own end is `local` and whose far end is `remote` (both IPv4 or both IPv6):
    its facts, nothing when the kernel answered that it has no such socket, or an error when the
    kernel could not be asked (no descriptor left, a kernel without socket diagnostics). */
Result<std::optional<SocketFacts>> tcp_socket (const sockaddr_storage& local, const sockaddr_storage& remote);
} // namespace tovel_session_lib::socket_diag
