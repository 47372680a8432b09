/*
 * Asks the kernel who owns one TCP socket, named by its two ends, in a single netlink exchange.
 * Both addresses are first brought to one byte layout, which then fills the request and later
 * checks the reply, so the two can be compared byte for byte. A socket the kernel does not know
 * gives an empty optional, while a failed call or a missing answer gives an error. Nothing is kept
 * between calls.
 */
#include "bridge/session/engines/socket_diag.h"

#include "bridge/session/core/text.h"
#include "bridge/session/core/unique_fd.h"

#include <cerrno>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>

namespace tovel_session_lib::socket_diag
{
namespace
{
    // An address and port as inet_diag_sockid holds them: network byte order, IPv4 in the first word.
    struct End
    {
        __be32 address[4] = {};
        __be16 port = 0;
    };

    // The caller checks the family first, as anything but AF_INET is read as IPv6 here. For IPv4
    // the last three words stay zero, which lets same() compare all 16 bytes for both families.
    End end_of (const sockaddr_storage& at)
    {
        End out;
        if (at.ss_family == AF_INET)
        {
            const auto& in = reinterpret_cast<const sockaddr_in&> (at);
            std::memcpy (out.address, &in.sin_addr, 4);
            out.port = in.sin_port;
        }
        else
        {
            const auto& in = reinterpret_cast<const sockaddr_in6&> (at);
            std::memcpy (out.address, &in.sin6_addr, 16);
            out.port = in.sin6_port;
        }
        return out;
    }

    bool same (const __be32* a, const __be32* b) { return std::memcmp (a, b, 16) == 0; }
} // namespace

Result<std::optional<SocketFacts>> tcp_socket (const sockaddr_storage& local, const sockaddr_storage& remote)
{
    if (local.ss_family != remote.ss_family || (local.ss_family != AF_INET && local.ss_family != AF_INET6))
        return error ("not an internet socket");
    const End own = end_of (local), far = end_of (remote);

    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request {};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP the kernel looks up the one socket named in the id instead of walking its
    // tables.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = static_cast<__u8> (local.ss_family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    auto& id = request.body.id;
    std::memcpy (id.idiag_src, own.address, sizeof id.idiag_src);
    std::memcpy (id.idiag_dst, far.address, sizeof id.idiag_dst);
    id.idiag_sport = own.port;
    id.idiag_dport = far.port;
    // The cookie of the socket is not known here; this value tells the kernel to match without it.
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // A socket of its own for each question: it is made in the asking thread's network namespace.
    const UniqueFd fd (::socket (AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (! fd)
        return error (os_error_text (errno));
    request.header.nlmsg_seq = 1;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto (fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*> (&kernel), sizeof kernel) < 0)
        return error (os_error_text (errno));
    alignas (nlmsghdr) char reply[4096];
    // The kernel answers a single lookup before sendto returns; the wait is for one that does not.
    auto got = ::recv (fd.get(), reply, sizeof reply, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    {
        pollfd ready { fd.get(), POLLIN, 0 };
        if (::poll (&ready, 1, 100) <= 0)
            return error ("no answer from the kernel's socket diagnostics");
        got = ::recv (fd.get(), reply, sizeof reply, MSG_DONTWAIT);
    }
    // Reached after either recv, so a failure of the second read is reported here as well.
    if (got < 0)
        return error (os_error_text (errno));

    auto left = static_cast<unsigned int> (got);
    for (auto* message = reinterpret_cast<nlmsghdr*> (reply); NLMSG_OK (message, left); message = NLMSG_NEXT (message, left))
    {
        // The kernel sends errno values negated: -2 becomes 2, ENOENT, which is an answer (no such
        // socket) and not a failure.
        if (message->nlmsg_type == NLMSG_ERROR && message->nlmsg_len >= NLMSG_LENGTH (sizeof (nlmsgerr)))
        {
            const auto failure = -static_cast<const nlmsgerr*> (NLMSG_DATA (message))->error;
            if (failure == ENOENT)
                return std::optional<SocketFacts> {};
            return error (os_error_text (failure));
        }
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH (sizeof (inet_diag_msg)))
            continue;
        // A listener's reply carries a remote port of 0, so it differs from far.port and counts as
        // no such socket.
        const auto* found = static_cast<const inet_diag_msg*> (NLMSG_DATA (message));
        // A lookup by two ends can also meet a listener bound to the same address and port.
        if (found->id.idiag_sport != own.port || found->id.idiag_dport != far.port || ! same (found->id.idiag_src, own.address)
            || ! same (found->id.idiag_dst, far.address))
            return std::optional<SocketFacts> {};
        return std::optional<SocketFacts> (SocketFacts { found->idiag_uid, found->idiag_inode });
    }
    // The datagram was read but held neither an error nor a complete socket message.
    return error ("no answer from the kernel's socket diagnostics");
}
} // namespace tovel_session_lib::socket_diag
