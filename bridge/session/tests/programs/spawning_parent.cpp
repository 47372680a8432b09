// Starts "sleep 60" as a child that must end with its parent, prints the child's process id and
// waits to be killed: the test kills it and looks whether the child outlived it.
//   spawning_parent [TERM] [--die-before-the-signal]
// TERM: the child's death signal is SIGTERM rather than SIGKILL. --die-before-the-signal: the
// child, forked and not yet given its death signal, prints its own process id and waits until
// this parent has been killed before it sets the signal (this program's prctl below), so the
// parent dies between the fork and the signal.
#include "bridge/session/core/child_process.h"

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
// Read in the forked child, which has a copy of this program's memory.
std::atomic<bool> g_dieBeforeTheSignal { false };

// Async-signal-safe: runs between fork and exec.
void wait_for_the_parent_to_die()
{
    char line[24];
    int length = 0;
    char digits[16];
    int count = 0;
    for (unsigned long pid = (unsigned long) ::getpid(); pid > 0 || count == 0; pid /= 10)
        digits[count++] = (char) ('0' + pid % 10);
    while (count > 0)
        line[length++] = digits[--count];
    line[length++] = '\n';
    (void) ! ::write (STDOUT_FILENO, line, (size_t) length);
    const pid_t parent = ::getppid();
    const timespec step { 0, 1000000 };
    for (int i = 0; i < 20000 && ::getppid() == parent; ++i)
        ::nanosleep (&step, nullptr);
}
} // namespace

// The session library's own call of prctl comes here: the seam between the fork and the signal.
extern "C" int prctl (int option, ...) noexcept
{
    va_list args;
    va_start (args, option);
    const unsigned long a2 = va_arg (args, unsigned long), a3 = va_arg (args, unsigned long);
    const unsigned long a4 = va_arg (args, unsigned long), a5 = va_arg (args, unsigned long);
    va_end (args);
    if (option == PR_SET_PDEATHSIG && g_dieBeforeTheSignal.load())
        wait_for_the_parent_to_die();
    return (int) ::syscall (SYS_prctl, option, a2, a3, a4, a5);
}

int main (int argc, char** argv)
{
    namespace process = tovel_session_lib::process;
    process::Spec spec { { "/bin/sleep", "60" }, process::Stdio::Null, process::Stdio::Null, process::Stdio::Null, true };
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "TERM") == 0)
            spec.parent_death_signal = SIGTERM;
        else if (std::strcmp (argv[i], "--die-before-the-signal") == 0)
            g_dieBeforeTheSignal.store (true);
    }
    auto child = process::Child::spawn (spec);
    if (! child.ok())
    {
        std::fprintf (stderr, "%s\n", child.error().c_str());
        return 1;
    }
    std::printf ("%d\n", static_cast<int> (child->pid()));
    std::fflush (stdout);
    for (;;)
        ::pause();
}
