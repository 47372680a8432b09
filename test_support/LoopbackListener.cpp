/*
 * Blocking TCP helpers for both ends of an IPv4 loopback connection. The listener gets its port
 * from the kernel when it is made, and a peer reaches that port with connectLoopback. The
 * descriptors that accept and connectLoopback return go through readBytes and writeAll, and belong
 * to the caller, who closes them; the listener closes just its own.
 */
#include "test_support/LoopbackListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tovel_test
{
namespace
{
// Clamped at zero because poll takes a negative time-out as no limit; with the deadline past, poll
// looks once and returns.
int remainingMs (std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : (int) left;
}

sockaddr_in loopback (uint16_t port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons (port);
    a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    return a;
}
} // namespace

LoopbackListener::LoopbackListener()
{
    fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, so getsockname must read it back after the bind.
    auto a = loopback (0);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind (fd, (sockaddr*) &a, sizeof a) != 0 || ::listen (fd, 16) != 0
        || ::getsockname (fd, (sockaddr*) &a, &len) != 0)
        throw std::runtime_error ("loopback listener failed");
    boundPort = ntohs (a.sin_port);
}

LoopbackListener::~LoopbackListener()
{
    if (fd >= 0)
        ::close (fd);
}

int LoopbackListener::accept (std::chrono::milliseconds timeout)
{
    pollfd p { fd, POLLIN, 0 };
    if (::poll (&p, 1, (int) timeout.count()) <= 0)
        return -1;
    return ::accept4 (fd, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string readBytes (int fd, size_t n, std::chrono::milliseconds timeout)
{
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (out.size() < n)
    {
        pollfd p { fd, POLLIN, 0 };
        // The wait shrinks each round, so the time-out covers the whole read: with 300 ms of 1000
        // gone, poll waits at most 700.
        if (::poll (&p, 1, remainingMs (deadline)) <= 0)
            break;
        // Capped at what is still wanted, so bytes beyond n stay in the socket for the next read.
        const ssize_t r = ::recv (fd, buf, std::min (sizeof buf, n - out.size()), 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        out.append (buf, (size_t) r);
    }
    return out;
}

bool writeAll (int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE, which by default
        // ends the process.
        const ssize_t r = ::send (fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += (size_t) r;
    }
    return true;
}

int connectLoopback (uint16_t port, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Tries again with a new socket after each failure, pausing 10 ms, so the peer may begin to
    // listen late; even a zero time-out gets one attempt.
    for (;;)
    {
        const int s = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto a = loopback (port);
        if (::connect (s, (sockaddr*) &a, sizeof a) == 0)
            return s;
        ::close (s);
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        ::usleep (10000);
    }
}
} // namespace tovel_test
