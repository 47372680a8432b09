/*
 * Starts a child process with each standard stream inherited, sent to /dev/null or piped, and then
 * owns it until it has been reaped or detached. Spawning queues the stream wiring, signal reset
 * and descriptor closing for posix_spawnp, and hands back an object holding the pid and the
 * bridge's pipe ends. The waiting calls record the exit once, and later calls answer from that
 * record, since a reaped pid may already belong to another process. Destroying or overwriting an
 * object that still owns a running child kills it and blocks until it is reaped.
 */
#include "bridge/session/child_process.h"

#include "bridge/session/thread_name.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tovel_session_lib::process
{
namespace
{
    // An exit with code 3 gives { 3, 0 }, death by signal 9 gives { -1, 9 }, and any other status
    // gives a default Exit.
    Exit decode (int status)
    {
        if (WIFEXITED (status))
            return Exit { WEXITSTATUS (status), 0 };
        if (WIFSIGNALED (status))
            return Exit { -1, WTERMSIG (status) };
        return Exit {};
    }

    // Both ends close-on-exec and above the standard streams, so that wiring one stream never
    // overwrites the end meant for another when the bridge runs with a standard stream closed.
    bool make_pipe (UniqueFd& readEnd, UniqueFd& writeEnd)
    {
        int fds[2];
        // Setting the flag while creating the pipe leaves no moment in which a spawn on another
        // thread could inherit these ends.
        if (::pipe2 (fds, O_CLOEXEC) != 0)
            return false;
        // With standard input closed, pipe2 may return 0 and 3; the 0 is then duplicated to a free
        // number from 3 up and closed.
        for (int& fd : fds)
        {
            if (fd > 2)
                continue;
            const int moved = ::fcntl (fd, F_DUPFD_CLOEXEC, 3);
            ::close (fd);
            // A failed duplicate stores -1 here, which the validity check at the end reports as
            // failure.
            fd = moved;
        }
        readEnd.reset (fds[0]);
        writeEnd.reset (fds[1]);
        return readEnd.valid() && writeEnd.valid();
    }

    /** File actions and attributes for one spawn, released on every path. */
    struct SpawnSetup
    {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        SpawnSetup()
        {
            ::posix_spawn_file_actions_init (&actions);
            ::posix_spawnattr_init (&attributes);
        }
        ~SpawnSetup()
        {
            ::posix_spawn_file_actions_destroy (&actions);
            ::posix_spawnattr_destroy (&attributes);
        }
    };

    // Wires one standard stream; childEnd keeps the child's pipe end open until the spawn is done.
    int wire (SpawnSetup& setup, Stdio how, int target, UniqueFd& ourEnd, UniqueFd& childEnd)
    {
        switch (how)
        {
            case Stdio::Inherit:
                return 0;
            case Stdio::Null:
                return ::posix_spawn_file_actions_addopen (&setup.actions, target, "/dev/null",
                                                           target == 0 ? O_RDONLY : O_WRONLY, 0);
            case Stdio::Pipe:
            {
                // The child reads from stream 0 and writes to 1 and 2, so its end is the read end
                // only for stream 0.
                const bool ok = target == 0 ? make_pipe (childEnd, ourEnd) : make_pipe (ourEnd, childEnd);
                // Zero would tell the caller that the wiring succeeded, so an unset errno is
                // replaced by EMFILE.
                if (! ok)
                    return errno != 0 ? errno : EMFILE;
                // The duplicate does not carry close-on-exec, so the target stream survives the
                // exec while the original pipe end closes.
                return ::posix_spawn_file_actions_adddup2 (&setup.actions, childEnd.get(), target);
            }
        }
        return EINVAL;
    }
} // namespace

Result<Child> Child::spawn (const Spec& spec)
{
    const std::string name = spec.argv.empty() ? std::string() : spec.argv.front();
    auto failed = [&name] (int err) { return error ("spawn " + name + ": " + std::strerror (err)); };
    if (spec.argv.empty() || name.empty())
        return failed (ENOENT);

    SpawnSetup setup;
    Child child;
    // These close when the function returns. If the bridge kept the write end of an output pipe
    // open, its reader would never see end of stream after the child exits.
    UniqueFd childIn, childOut, childErr;
    if (int err = wire (setup, spec.in, 0, child.inPipe, childIn); err != 0)
        return failed (err);
    if (int err = wire (setup, spec.out, 1, child.outPipe, childOut); err != 0)
        return failed (err);
    // All three streams are wired before the closing action below is added, because file actions
    // run in the order added and closing from 3 up first would remove the pipe ends still to be
    // duplicated.
    if (int err = wire (setup, spec.err, 2, child.errPipe, childErr); err != 0)
        return failed (err);
    // Nothing but the three streams reaches the child, even a descriptor a library opened
    // without close-on-exec.
    if (int err = ::posix_spawn_file_actions_addclosefrom_np (&setup.actions, 3); err != 0)
        return failed (err);

    // The bridge ignores SIGPIPE and may block its quit signals; the child starts clean.
    sigset_t none, all;
    // Blocked and ignored signals both survive an exec, so the mask is emptied and every signal is
    // put back to its default action.
    sigemptyset (&none);
    sigfillset (&all);
    ::posix_spawnattr_setsigmask (&setup.attributes, &none);
    ::posix_spawnattr_setsigdefault (&setup.attributes, &all);
    ::posix_spawnattr_setflags (&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The pointers borrow the strings in spec, which outlive the spawn call. The array must end in
    // a null pointer.
    std::vector<char*> argv;
    argv.reserve (spec.argv.size() + 1);
    for (const auto& arg : spec.argv)
        argv.push_back (const_cast<char*> (arg.c_str()));
    argv.push_back (nullptr);

    pid_t pid = -1;
    // A name without a slash is looked up in PATH. The error number is the return value here, not
    // errno.
    if (int err = ::posix_spawnp (&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ); err != 0)
        return failed (err);
    // Ownership begins only once the pid is real, so the early returns above destroy a Child that
    // has nothing to kill or wait for.
    child.childPid = pid;
    child.owned = true;
    return child;
}

Child::Child (Child&& other) noexcept
    : childPid (std::exchange (other.childPid, -1)),
      owned (std::exchange (other.owned, false)),
      ended (std::move (other.ended)),
      inPipe (std::move (other.inPipe)),
      outPipe (std::move (other.outPipe)),
      errPipe (std::move (other.errPipe))
{
}

Child& Child::operator= (Child&& other) noexcept
{
    if (this != &other)
    {
        // The old child has to be ended before its pid is overwritten, or nothing could reap it
        // afterwards.
        release_all();
        childPid = std::exchange (other.childPid, -1);
        owned = std::exchange (other.owned, false);
        ended = std::move (other.ended);
        inPipe = std::move (other.inPipe);
        outPipe = std::move (other.outPipe);
        errPipe = std::move (other.errPipe);
    }
    return *this;
}

Child::~Child() { release_all(); }

void Child::release_all()
{
    inPipe.reset();
    outPipe.reset();
    errPipe.reset();
    if (owned && ! ended)
        (void) kill_and_reap();
    owned = false;
}

std::optional<Exit> Child::try_wait()
{
    // Also returns empty for an object that owns no child, so an empty answer does not by itself
    // mean that a process is running.
    if (ended || ! owned)
        return ended;
    int status = 0;
    for (;;)
    {
        const pid_t r = ::waitpid (childPid, &status, WNOHANG);
        if (r == childPid)
        {
            ended = decode (status);
            return ended;
        }
        if (r == 0)
            return std::nullopt;
        if (errno == EINTR)
            continue;
        // Someone else reaped it; it has ended, how is unknown.
        ended = Exit {};
        return ended;
    }
}

// Checks before looking at the clock, so a zero timeout still polls once. With a timeout of 25 ms
// and a poll of 10 ms the sleeps are about 10, 10 and 5 ms, followed by a last check.
std::optional<Exit> Child::wait_for (std::chrono::milliseconds timeout, std::chrono::milliseconds poll)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A zero or negative interval would turn the loop into a busy spin.
    if (poll <= std::chrono::milliseconds (0))
        poll = std::chrono::milliseconds (1);
    for (;;)
    {
        if (auto e = try_wait())
            return e;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for (std::min<std::chrono::steady_clock::duration> (poll, deadline - now));
    }
}

Exit Child::wait()
{
    if (ended || ! owned)
        return ended.value_or (Exit {});
    int status = 0;
    for (;;)
    {
        const pid_t r = ::waitpid (childPid, &status, 0);
        if (r == childPid)
        {
            ended = decode (status);
            return *ended;
        }
        if (r < 0 && errno == EINTR)
            continue;
        // Recording an unknown exit marks the child as ended, which stops later calls from
        // signalling or waiting for this pid.
        ended = Exit {};
        return *ended;
    }
}

void Child::kill (int sig)
{
    // An ended child that has not been reaped keeps its pid, so the signal cannot reach another
    // process as long as nobody else reaps it.
    if (owned && ! ended)
        ::kill (childPid, sig);
}

Exit Child::kill_and_reap()
{
    // SIGKILL cannot be caught, blocked or ignored, so the wait that follows does not depend on
    // the child's cooperation.
    kill (SIGKILL);
    return wait();
}

void Child::detach()
{
    // A child that has already ended is reaped by try_wait right here, with no need for a thread.
    if (! owned || ended || try_wait())
    {
        owned = false;
        return;
    }
    // The thread gets its own copy of the pid because it may outlive this object. Ownership is
    // dropped first, so the destructor neither kills the child nor competes for its exit status.
    const pid_t pid = childPid;
    owned = false;
    try
    {
        std::thread ([pid] {
            set_thread_name ("child-reaper");
            int status = 0;
            while (::waitpid (pid, &status, 0) < 0 && errno == EINTR)
            {
            }
        }).detach();
    }
    catch (const std::system_error&)
    {
        // No thread: the child becomes a zombie until the bridge ends, which is harmless.
    }
}
} // namespace tovel_session_lib::process
