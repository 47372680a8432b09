#include "rackmond/host/entry/TerminationDeadline.h"

#include "rackmond/base/HostRecordingFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <semaphore.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace
{
// Posted by the handler (sem_post is async-signal-safe); never destroyed.
sem_t g_terminationRequested;
// Set by the handler too, for whoever must not start something new once it has come.
std::atomic<bool> g_requested { false };
static_assert (std::atomic<bool>::is_always_lock_free);

void onTerminate (int)
{
    const int saved = errno;
    g_requested.store (true);
    (void) ::sem_post (&g_terminationRequested);
    errno = saved;
}

// The end thread: asleep until the signal, then the deadline.
[[noreturn]] void awaitTermination()
{
    (void) ::pthread_setname_np (::pthread_self(), "rackmond-end");
    while (::sem_wait (&g_terminationRequested) != 0)
    {
    }
    const auto signalled = std::chrono::steady_clock::now();
    std::this_thread::sleep_until (signalled + TerminationDeadline::sealAfter);
    const size_t sealed = HostRecordingFile::sealAll (std::chrono::steady_clock::now() + TerminationDeadline::sealWait);
    // A plain write of a line made without the heap: what holds the standard streams' locks, or
    // the allocator's, may be what is stuck.
    char line[160];
    const int length = std::snprintf (line, sizeof line,
                                      "[rackmond] told to end (SIGTERM) and still running after %lld ms: %zu "
                                      "recording file(s) sealed, ending now\n",
                                      (long long) TerminationDeadline::sealAfter.count(), sealed);
    if (length > 0)
        (void) ! ::write (STDERR_FILENO, line, std::min<size_t> ((size_t) length, sizeof line - 1));
    ::_exit (128 + SIGTERM);
}
} // namespace

bool TerminationDeadline::requested() { return g_requested.load(); }

bool TerminationDeadline::install()
{
    if (::sem_init (&g_terminationRequested, 0, 0) != 0)
        return false;
    try
    {
        std::thread (awaitTermination).detach();
    }
    catch (const std::system_error&)
    {
        return false;
    }
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction (SIGTERM, &action, nullptr) == 0;
}
