#include "bridge/server/network/listener.h"

#include "bridge/server/network/port_listener.h"
#include "bridge/session/core/file_io.h"
#include "bridge/session/core/text.h"

#include "bridge/base/log.h"
#include "bridge/server/network/origins.h"
#include "bridge/server/network/peer_check.h"
#include "bridge/server/network/preflight.h"
#include "bridge/server/network/request_head.h"
#include "bridge/server/network/status_page.h"
#include "bridge/server/network/ws_session.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace bridge::server
{
using tovel_session_lib::error;
using tovel_session_lib::Result;
using tovel_session_lib::Status;

static std::atomic<std::uint32_t> LIVE_CONNECTIONS { 0 };

static constexpr std::size_t HEAD_PEEK_BYTES = 2048;
static constexpr int HEAD_PEEK_TRIES = 12;
static constexpr auto HEAD_PEEK_PAUSE = std::chrono::milliseconds (50);
static constexpr std::chrono::milliseconds PEEK_TIMEOUT { 300 };
static constexpr std::chrono::milliseconds SESSION_READ_TIMEOUT { 25 };
// The head was peeked whole before the handshake starts; this only stops a client that stalls inside it.
static constexpr auto HANDSHAKE_DEADLINE = std::chrono::seconds (10);

std::uint32_t live_connections() { return LIVE_CONNECTIONS.load(); }


Result<int> bind_listener (std::uint16_t port)
{
    auto bound = bind_loopback_listener (port);
    if (! bound)
        return error (bound.error());
    return bound->release();
}

std::uint16_t listener_port (int listener)
{
    sockaddr_in address {};
    socklen_t length = sizeof (address);
    if (::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length) != 0)
        return 0;
    return ntohs (address.sin_port);
}

websocket::HandshakeDecision on_request (const std::vector<websocket::Header>& headers, std::string& accepted_origin)
{
    std::string origin;
    for (const auto& header : headers)
    {
        if (lower_ascii (header.name) != "origin")
            continue;
        origin = header.value;
        for (const char c : origin)
            if (c != '\t' && (static_cast<unsigned char> (c) < 0x20 || static_cast<unsigned char> (c) > 0x7e))
                origin.clear();
        break;
    }
    if (is_allowed_origin (origin))
    {
        accepted_origin = origin;
        return { true, 0, {} };
    }
    base::log_peer_line ("[bridge] rejected origin: " + base::quote (origin));
    return { false, 403, "forbidden origin" };
}

// A peeked head, replaced by each later peek that returns bytes, until it holds a blank line.
static std::string peek_head (int fd)
{
    std::string head;
    char buffer[HEAD_PEEK_BYTES];
    for (int attempt = 0; attempt < HEAD_PEEK_TRIES; ++attempt)
    {
        const auto got = ::recv (fd, buffer, sizeof (buffer), MSG_PEEK);
        if (got > 0)
            head = head_text (std::string_view (buffer, static_cast<std::size_t> (got)));
        if (head.find ("\r\n\r\n") != std::string::npos)
            break;
        std::this_thread::sleep_for (HEAD_PEEK_PAUSE);
    }
    return head;
}


static Status run_websocket (int fd)
{
    if (! tovel_session_lib::set_socket_timeout (fd, SO_RCVTIMEO, SESSION_READ_TIMEOUT))
        return error (tovel_session_lib::os_error_text (errno));
    const int on = 1;
    ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof (on));

    websocket::ServerConnection connection (fd, websocket::Limits {});
    std::string origin;
    bool accepted = false;
    const auto handshake = connection.handshake (
        [&] (const std::vector<websocket::Header>& headers)
        {
            auto decision = on_request (headers, origin);
            accepted = decision.accept;
            return decision;
        },
        HANDSHAKE_DEADLINE);
    if (! handshake.ok())
        return error ("handshake: " + handshake.error());
    if (! accepted)
        return error ("origin rejected");
    if (origin.empty())
        return error ("origin missing");
    auto ended = run_session (connection, origin);
    connection.close();
    return ended;
}

Status handle_client (int fd, std::uint16_t port)
{
    if (! tovel_session_lib::set_socket_timeout (fd, SO_RCVTIMEO, PEEK_TIMEOUT))
        return error (tovel_session_lib::os_error_text (errno));
    const auto head = peek_head (fd);
    switch (classify_head (head))
    {
        case RequestKind::preflight:
        {
            tovel_session_lib::write_all (fd, preflight_answer (head));
            // Take the answered request's bytes off the socket, so that closing does not reset it.
            char discard[HEAD_PEEK_BYTES];
            ::recv (fd, discard, sizeof (discard), MSG_DONTWAIT);
            return {};
        }
        case RequestKind::status_page:
            serve_status_page (fd, head, port);
            return {};
        case RequestKind::websocket:
            return run_websocket (fd);
    }
    return {};
}

namespace
{
// Counts a connection thread from its start to its end, also when it unwinds.
struct LiveConnection
{
    int fd;
    ~LiveConnection()
    {
        ::close (fd);
        LIVE_CONNECTIONS.fetch_sub (1);
    }
};
} // namespace

void serve (int listener, PeerOwnerLookup owner_of)
{
    const auto port = listener_port (listener);
    const auto self = ::geteuid();
    PeerRefusals refusals;
    // Connections are taken until none is waiting, then the loop waits, waking at least once a
    // second so that the count of refusals held back is logged once a flood is over.
    const int flags = ::fcntl (listener, F_GETFL);
    if (flags >= 0)
        ::fcntl (listener, F_SETFL, flags | O_NONBLOCK);
    for (;;)
    {
        const int fd = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            {
                pollfd ready { listener, POLLIN, 0 };
                if (errno != EINTR && ::poll (&ready, 1, 1000) == 0)
                    if (auto summary = refusals.summary_due (PeerRefusals::Clock::now()))
                        base::log_peer_line (*summary);
                continue;
            }
            if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK)
                return;
            // Dropped without a log line; the pause keeps a lasting failure (no descriptors) from spinning.
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
            continue;
        }
        // Every account of the machine reaches the loopback port, and a client that is no browser
        // sends any Origin it likes: only this user's own programs get an answer. Checked here,
        // before the connection takes a place, so that another account's flood never holds one.
        if (auto refused = peer_refusal (owner_of (fd), self))
        {
            ::close (fd);
            for (const auto& line : refusals.refused (std::move (*refused), PeerRefusals::Clock::now()))
                base::log_peer_line (line);
            continue;
        }
        if (auto summary = refusals.summary_due (PeerRefusals::Clock::now()))
            base::log_peer_line (*summary);
        // Only this thread increases the count, so the check and the increase need no lock.
        if (LIVE_CONNECTIONS.load() > MAX_LIVE_CONNECTIONS - 1)
        {
            base::log_peer_line ("[bridge] refusing connection: too many concurrent sessions");
            ::close (fd);
            continue;
        }
        LIVE_CONNECTIONS.fetch_add (1);
        try
        {
            std::thread ([fd, port]
                         {
                             LiveConnection live { fd };
                             const auto ended = handle_client (fd, port);
                             if (! ended.ok())
                                 base::log_peer_line ("[bridge] session ended: " + ended.error());
                         })
                .detach();
        }
        catch (...)
        {
            ::close (fd);
            LIVE_CONNECTIONS.fetch_sub (1);
        }
    }
}

Status start_accept_thread (int listener)
{
    try
    {
        std::thread accept ([listener] { serve (listener); });
        // Thread names are a diagnostic; a failure to set one never fails the start.
        ::pthread_setname_np (accept.native_handle(), "tovel-accept");
        accept.detach();
    }
    catch (...)
    {
        return error ("spawn accept loop");
    }
    return {};
}
} // namespace bridge::server
