#include "bridge/server/network/port_listener.h"

#include "bridge/session/core/text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace bridge::server
{
tovel_session_lib::Result<tovel_session_lib::UniqueFd> bind_loopback_listener (uint16_t port)
{
    auto failed = [] { return tovel_session_lib::error (tovel_session_lib::os_error_text (errno)); };
    tovel_session_lib::UniqueFd fd (::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (! fd)
        return failed();
    const int on = 1;
    if (::setsockopt (fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return failed();
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons (port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (::bind (fd.get(), reinterpret_cast<const sockaddr*> (&address), sizeof address) != 0)
        return failed();
    // As long a queue as the system allows: every account of the machine can connect here, and
    // one keeping hundreds of connections waiting would otherwise have this user's dropped, their
    // retries coming seconds later.
    if (::listen (fd.get(), SOMAXCONN) != 0)
        return failed();
    return fd;
}
} // namespace bridge::server
