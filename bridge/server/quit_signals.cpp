#include "bridge/server/quit_signals.h"

#include <csignal>
#include <pthread.h>

namespace bridge::server
{
namespace
{
    sigset_t quit_set()
    {
        sigset_t set;
        sigemptyset (&set);
        sigaddset (&set, SIGTERM);
        sigaddset (&set, SIGINT);
        return set;
    }
} // namespace

void block_quit_signals()
{
    const sigset_t set = quit_set();
    ::pthread_sigmask (SIG_BLOCK, &set, nullptr);
}

int wait_for_quit_signal()
{
    const sigset_t set = quit_set();
    for (;;)
    {
        int sig = 0;
        if (::sigwait (&set, &sig) == 0)
            return sig;
    }
}
std::optional<int> wait_for_quit_signal (std::chrono::milliseconds timeout)
{
    const sigset_t set = quit_set();
    timespec limit {};
    limit.tv_sec = static_cast<time_t> (timeout.count() / 1000);
    limit.tv_nsec = static_cast<long> ((timeout.count() % 1000) * 1000000);
    const int sig = ::sigtimedwait (&set, nullptr, &limit);
    if (sig < 0)
        return std::nullopt;
    return sig;
}
} // namespace bridge::server
