/*
 * Finds out which program holds a loopback TCP port by talking to it as a small HTTP client.
 * identify_port_holder connects, sends one fixed request, collects a bounded answer and sorts it
 * by looking for a marker text. Each waiting stage has its own time limit, so a silent holder
 * costs a bounded wait and yields Unknown, the default of an empty PortHolder. port_is_available
 * is separate: it tries the bind and talks to nobody.
 */
#include "bridge/shell/port_holder.h"

#include "bridge/server/network/port_listener.h"
#include "bridge/session/core/file_io.h"
#include "bridge/session/core/text.h"
#include "bridge/session/core/unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>

namespace bridge::shell
{
namespace
{
    using namespace std::chrono_literals;
    using tovel_session_lib::UniqueFd;

    constexpr auto CONNECT_TIMEOUT = 400ms;
    constexpr auto READ_TIMEOUT = 600ms;
    constexpr auto WRITE_TIMEOUT = 400ms;
    constexpr size_t ANSWER_BYTES = 2048;
    constexpr size_t SERVICE_CHARACTERS = 80;
    constexpr std::string_view PROBE = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    constexpr std::string_view BRIDGE_MARKER = "Tovel Session Bridge";

    UniqueFd connect_with_timeout (std::uint16_t port)
    {
        // Non-blocking at first, because a blocking connect could not be held to CONNECT_TIMEOUT.
        UniqueFd fd (::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (! fd)
            return {};
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons (port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        if (::connect (fd.get(), reinterpret_cast<const sockaddr*> (&address), sizeof address) != 0)
        {
            if (errno != EINPROGRESS)
                return {};
            // A connection in progress turns writable when it succeeds and also when it fails, so
            // SO_ERROR has to be read to tell the two apart.
            pollfd p { fd.get(), POLLOUT, 0 };
            int error = 0;
            socklen_t size = sizeof error;
            if (::poll (&p, 1, static_cast<int> (CONNECT_TIMEOUT.count())) != 1
                || ::getsockopt (fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                return {};
        }
        // Back to blocking: the send time-out that the caller sets acts only on a blocking socket.
        const int flags = ::fcntl (fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl (fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            return {};
        return fd;
    }

    // The first line, printable ASCII only, at most 80 characters, trimmed.
    std::string service_line (std::string_view text)
    {
        // Without a newline, find gives npos and the whole text counts as the line. "HTTP/1.1 200
        // OK\r\n" becomes "HTTP/1.1 200 OK".
        auto line = text.substr (0, text.find ('\n'));
        if (line.ends_with ('\r'))
            line.remove_suffix (1);
        std::string kept;
        for (const char c : line)
            if (c >= 0x20 && c <= 0x7e && kept.size() < SERVICE_CHARACTERS)
                kept.push_back (c);
        kept = tovel_session_lib::trim_white_space (kept);
        return kept.empty() ? "unrecognised service" : kept;
    }
} // namespace

PortHolder identify_port_holder (std::uint16_t port)
{
    const auto fd = connect_with_timeout (port);
    if (! fd)
        return {};
    (void) tovel_session_lib::set_socket_timeout (fd.get(), SO_SNDTIMEO, WRITE_TIMEOUT);
    if (! tovel_session_lib::write_all (fd.get(), PROBE))
        return {};
    // One deadline for the whole answer, so a holder that trickles bytes cannot stall the start.
    std::string answer;
    char buffer[ANSWER_BYTES];
    const auto deadline = std::chrono::steady_clock::now() + READ_TIMEOUT;
    while (answer.size() < ANSWER_BYTES)
    {
        // Rounded up, so that 0.3 ms left still polls for 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
        pollfd p { fd.get(), POLLIN, 0 };
        if (left.count() <= 0 || ::poll (&p, 1, static_cast<int> (left.count())) <= 0)
            break;
        // The request shrinks by what is already held, so the answer ends at 2048 bytes at most.
        // The loop condition keeps the size above zero, so a result of 0 means that the peer
        // closed.
        const ssize_t n = ::recv (fd.get(), buffer, ANSWER_BYTES - answer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append (buffer, static_cast<size_t> (n));
    }
    if (answer.empty())
        return {};
    // The marker is looked for in everything received, not just the first line, since a status
    // line or headers may come before it.
    const auto text = tovel_session_lib::lossy_utf8 (answer);
    if (text.find (BRIDGE_MARKER) != std::string::npos)
        return { PortHolder::Kind::OlderBridge, {} };
    return { PortHolder::Kind::OtherService, service_line (text) };
}

bool port_is_available (std::uint16_t port) { return bridge::server::bind_loopback_listener (port).ok(); }
} // namespace bridge::shell
