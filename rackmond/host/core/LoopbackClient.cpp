#include "rackmond/host/core/LoopbackClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

LoopbackClient::~LoopbackClient()
{
    close();
}

bool LoopbackClient::connect (int port, const std::atomic<bool>& cancel, int attempts, int connectTimeoutMs, int pauseMs)
{
    close();
    if (port <= 0 || port > 65535)
        return false;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons ((uint16_t) port);
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    // cancel is looked at between attempts, so a call may still last one pause and one connect
    // timeout after it is set.
    for (int attempt = 0; attempt < attempts && ! cancel.load(); ++attempt)
    {
        if (attempt > 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (pauseMs));
        const int s = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s < 0)
            continue;
        int rc = ::connect (s, (const sockaddr*) &addr, sizeof addr);
        if (rc != 0 && errno == EINPROGRESS)
        {
            pollfd p { s, POLLOUT, 0 };
            int err = 0;
            socklen_t len = sizeof err;
            // Writable means just that the attempt has ended; SO_ERROR tells whether it succeeded
            // or was refused.
            if (::poll (&p, 1, connectTimeoutMs) == 1 && ::getsockopt (s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                rc = 0;
        }
        if (rc == 0)
        {
            ::fcntl (s, F_SETFL, ::fcntl (s, F_GETFL) & ~O_NONBLOCK);
            // Sends small writes at once instead of holding them until earlier data is
            // acknowledged.
            const int one = 1;
            ::setsockopt (s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd = s;
            return true;
        }
        ::close (s);
    }
    return false;
}

bool LoopbackClient::writeAll (const void* data, size_t bytes, int timeoutMs)
{
    auto* p = static_cast<const char*> (data);
    while (bytes > 0)
    {
        const int s = fd.load();
        if (s < 0)
            return false;
        pollfd w { s, POLLOUT, 0 };
        // The timeout applies to each wait, not the whole call: a peer that keeps taking a few
        // bytes starts it anew.
        const int ready = ::poll (&w, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (w.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
        {
            close();
            return false;
        }
        // A closed peer gives an error here instead of SIGPIPE. The socket may have room for part
        // of the data, so the loop sends the rest.
        const ssize_t n = ::send (s, p, bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
        {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            close();
            return false;
        }
        p += n;
        bytes -= (size_t) n;
    }
    return true;
}

void LoopbackClient::limitUnsentBytes (int bytes)
{
    // Makes poll() report the socket writable only while unsent data is below this, which
    // waitWritable() then waits for. It is set on the current socket, so a new connection needs it
    // again.
    if (const int s = fd.load(); s >= 0)
        ::setsockopt (s, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

bool LoopbackClient::waitWritable (int timeoutMs)
{
    const int s = fd.load();
    if (s < 0)
        return true;
    pollfd w { s, POLLOUT, 0 };
    const int ready = ::poll (&w, 1, timeoutMs);
    // False means a timeout or a signal. Errors and a missing connection give true, so that the
    // caller's next write meets them instead of waiting on.
    return ready != 0 && ! (ready < 0 && errno == EINTR);
}

long LoopbackClient::readSome (void* buffer, size_t capacity, int timeoutMs)
{
    const int s = fd.load();
    if (s < 0)
        return -1;
    pollfd r { s, POLLIN, 0 };
    const int ready = ::poll (&r, 1, timeoutMs);
    // 0 means nothing yet and the caller may try again; -1 means the connection is gone.
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return 0;
    if (ready < 0)
    {
        close();
        return -1;
    }
    // capacity must be above 0, because a result of 0 is taken as the peer's close.
    const ssize_t n = ::recv (s, buffer, capacity, MSG_DONTWAIT);
    if (n > 0)
        return (long) n;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    // Readable with nothing to read: the peer closed.
    close();
    return -1;
}

void LoopbackClient::shutdown()
{
    const std::lock_guard<std::mutex> lock (closing);
    const int s = fd.load();
    // Wakes a thread waiting in poll() but leaves the descriptor open, so its number cannot be
    // reused under that thread.
    if (s >= 0)
        ::shutdown (s, SHUT_RDWR);
}

void LoopbackClient::close()
{
    const std::lock_guard<std::mutex> lock (closing);
    // The exchange gives the descriptor to one caller; a second close() finds -1 and does nothing.
    const int s = fd.exchange (-1);
    if (s >= 0)
        ::close (s);
}
