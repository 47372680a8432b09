/*
 * Adds SIGTERM and SIGINT to the calling thread's signal mask, keeping signals already blocked.
 */
#include "bridge/server/quit_signals.h"

#include <csignal>
#include <pthread.h>

namespace bridge::server
{
void block_quit_signals()
{
    sigset_t set;
    sigemptyset (&set);
    sigaddset (&set, SIGTERM);
    sigaddset (&set, SIGINT);
    ::pthread_sigmask (SIG_BLOCK, &set, nullptr);
}
} // namespace bridge::server
