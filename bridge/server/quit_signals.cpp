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
} // namespace bridge::server
