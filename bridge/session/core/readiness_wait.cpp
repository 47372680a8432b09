#include "bridge/session/core/readiness_wait.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tovel_session_lib::process
{
ReadinessWait::ReadinessWait (int output, int process)
    : fd (output), watched (process), poller (::epoll_create1 (EPOLL_CLOEXEC)), kick (::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    const auto add = [this] (int what) {
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.fd = what;
        return what < 0 || ::epoll_ctl (poller.get(), EPOLL_CTL_ADD, what, &event) == 0;
    };
    if (poller && ! (add (fd) && add (watched) && add (kick.get())))
        poller.reset();
}

void ReadinessWait::wait() const
{
    bool kicked = false;
    if (poller)
    {
        epoll_event ready[3];
        int count;
        while ((count = ::epoll_wait (poller.get(), ready, 3, -1)) < 0 && errno == EINTR)
        {
        }
        for (int i = 0; i < count; ++i)
            kicked = kicked || ready[i].data.fd == kick.get();
    }
    else
    {
        pollfd fds[3] = { { fd, POLLIN, 0 }, { kick.get(), POLLIN, 0 }, { watched, POLLIN, 0 } };
        while (::poll (fds, watched >= 0 ? 3 : 2, -1) < 0 && errno == EINTR)
        {
        }
        kicked = (fds[1].revents & POLLIN) != 0;
    }
    // Taken only when it woke the wait: one syscall fewer on the usual wake, for the output.
    if (kicked)
    {
        std::uint64_t taken;
        (void) ! ::read (kick.get(), &taken, sizeof taken);
    }
}

void ReadinessWait::wake()
{
    const std::uint64_t one = 1;
    (void) ! ::write (kick.get(), &one, sizeof one);
}

void ReadinessWait::step_aside()
{
    std::lock_guard<std::mutex> hold (lock);
    if (aside++ == 0)
        watch_descriptor (false);
}

void ReadinessWait::step_back()
{
    std::lock_guard<std::mutex> hold (lock);
    if (--aside == 0)
        watch_descriptor (true);
}

void ReadinessWait::watch_descriptor (bool watch)
{
    if (! poller)
        return;
    // Modified rather than taken out, which cannot fail for want of memory. Asked back for
    // level-triggered input, it wakes the waiter at once for a line that came while it was aside.
    // Aside, the end of the output (a hang-up) still wakes it.
    epoll_event event {};
    event.events = watch ? static_cast<uint32_t> (EPOLLIN) : 0u;
    event.data.fd = fd;
    (void) ::epoll_ctl (poller.get(), EPOLL_CTL_MOD, fd, &event);
}
} // namespace tovel_session_lib::process
