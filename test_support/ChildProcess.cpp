/*
 * Starts a program with its three standard streams on pipes and lets a test feed it, read it and
 * wait for it under time limits. Stdout is pulled by the caller through one poll-and-read step
 * into a buffer that the line and bulk readers share, while a background thread drains stderr into
 * a buffer guarded by a mutex. The exit status is stored when the child is reaped, and later waits
 * and kills go by that stored value. The one-shot runner at the end combines these: it feeds stdin
 * from a second thread, reads stdout, then waits, kills if needed and collects stderr.
 */
#include "test_support/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace tovel_test
{
namespace
{
// The map keeps one value a name and extras are applied in order, so the last one wins: with A=1
// inherited, "A=2" then "-A" leaves no A at all.
std::vector<std::string> mergedEnvironment (const std::vector<std::string>& extra)
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e)
    {
        std::string entry (*e);
        const auto eq = entry.find ('=');
        if (eq != std::string::npos)
            vars[entry.substr (0, eq)] = entry.substr (eq + 1);
    }
    for (const auto& entry : extra)
    {
        if (! entry.empty() && entry[0] == '-')
        {
            vars.erase (entry.substr (1));
            continue;
        }
        const auto eq = entry.find ('=');
        if (eq != std::string::npos)
            vars[entry.substr (0, eq)] = entry.substr (eq + 1);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : vars)
        out.push_back (k + "=" + v);
    return out;
}

// Never negative, because poll() takes a negative time-out as "wait for ever".
int remainingMs (std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : (int) left;
}
} // namespace

ChildProcess::ChildProcess (const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            const std::optional<std::filesystem::path>& cwd)
{
    // Process-wide: writing to a child that has gone then fails with EPIPE instead of killing the
    // test program.
    std::signal (SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; holding the write end of its
    // own stdin, it would never see end of input. The dup2 copies on 0, 1 and 2 lose the flag and
    // stay open.
    if (::pipe2 (in, O_CLOEXEC) != 0 || ::pipe2 (out, O_CLOEXEC) != 0 || ::pipe2 (err, O_CLOEXEC) != 0)
        throw std::runtime_error ("pipe2 failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, in[0], 0);
    posix_spawn_file_actions_adddup2 (&actions, out[1], 1);
    posix_spawn_file_actions_adddup2 (&actions, err[1], 2);
    if (cwd)
        posix_spawn_file_actions_addchdir_np (&actions, cwd->c_str());

    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back (const_cast<char*> (a.c_str()));
    args.push_back (nullptr);
    // The pointer arrays only borrow these strings, so they must live until the spawn call
    // returns.
    const auto envStrings = mergedEnvironment (env);
    std::vector<char*> envp;
    for (const auto& e : envStrings)
        envp.push_back (const_cast<char*> (e.c_str()));
    envp.push_back (nullptr);

    const int rc = ::posix_spawnp (&childPid, args[0], &actions, nullptr, args.data(), envp.data());
    // The parent drops its copies of the child's ends, or reads of stdout and stderr would never
    // reach the end.
    posix_spawn_file_actions_destroy (&actions);
    ::close (in[0]);
    ::close (out[1]);
    ::close (err[1]);
    if (rc != 0)
    {
        ::close (in[1]);
        ::close (out[0]);
        ::close (err[0]);
        throw std::runtime_error ("posix_spawn " + argv[0] + ": " + std::strerror (rc));
    }
    stdinFd = in[1];
    stdoutFd = out[0];
    stderrFd = err[0];
    // Draining all the time keeps a talkative child from blocking on a full stderr pipe. The lock
    // is taken only to append, not during the blocking read.
    stderrReader = std::thread ([this] {
        char buf[4096];
        for (;;)
        {
            const ssize_t n = ::read (stderrFd, buf, sizeof buf);
            if (n > 0)
            {
                std::lock_guard<std::mutex> g (stderrLock);
                stderrBuffer.append (buf, (size_t) n);
            }
            else if (n == 0 || errno != EINTR)
                break;
        }
        std::lock_guard<std::mutex> g (stderrLock);
        stderrClosed = true;
        stderrClosedSignal.notify_all();
    });
}

ChildProcess::~ChildProcess()
{
    // Killing comes before the join below, since the reader ends only when the stderr pipe closes.
    if (! exitStatus && childPid > 0)
    {
        kill (SIGKILL);
        wait (10s);
    }
    closeStdin();
    if (stdoutFd >= 0)
        ::close (stdoutFd);
    // The reader still uses stderrFd, so it is joined before the descriptor is closed.
    if (stderrReader.joinable())
        stderrReader.join();
    if (stderrFd >= 0)
        ::close (stderrFd);
}

bool ChildProcess::write (std::string_view bytes)
{
    while (! bytes.empty())
    {
        if (stdinFd < 0)
            return false;
        const ssize_t n = ::write (stdinFd, bytes.data(), bytes.size());
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A pipe may take only part: if 60 of 100 bytes went, the next round sends the other 40.
        bytes.remove_prefix ((size_t) n);
    }
    return true;
}

void ChildProcess::closeStdin()
{
    if (stdinFd >= 0)
        ::close (stdinFd);
    stdinFd = -1;
}

// One poll and at most one read. After a time-out the descriptor stays open for another try; after
// the end it becomes -1, and later calls return false at once.
bool ChildProcess::fillStdout (std::chrono::steady_clock::time_point deadline)
{
    if (stdoutFd < 0)
        return false;
    pollfd p { stdoutFd, POLLIN, 0 };
    const int r = ::poll (&p, 1, remainingMs (deadline));
    if (r <= 0)
        return false;
    char buf[65536];
    const ssize_t n = ::read (stdoutFd, buf, sizeof buf);
    if (n <= 0)
    {
        ::close (stdoutFd);
        stdoutFd = -1;
        return false;
    }
    stdoutBuffer.append (buf, (size_t) n);
    return true;
}

std::optional<std::string> ChildProcess::readLine (std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // Buffered text is searched before waiting: "ab\ncd" gives "ab" and keeps "cd", which
        // readRemaining can still return if no line feed follows.
        if (const auto nl = stdoutBuffer.find ('\n'); nl != std::string::npos)
        {
            std::string line = stdoutBuffer.substr (0, nl);
            stdoutBuffer.erase (0, nl + 1);
            return line;
        }
        if (! fillStdout (deadline))
            return std::nullopt;
    }
}

std::string ChildProcess::readRemaining (std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fillStdout (deadline))
    {
    }
    return std::exchange (stdoutBuffer, {});
}

std::string ChildProcess::stderrText()
{
    std::lock_guard<std::mutex> g (stderrLock);
    return stderrBuffer;
}

std::string ChildProcess::stderrAll (std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g (stderrLock);
    stderrClosedSignal.wait_for (g, timeout, [this] { return stderrClosed; });
    return stderrBuffer;
}

std::optional<int> ChildProcess::wait (std::chrono::milliseconds timeout)
{
    // A child can be reaped only once, so a repeated call must answer from the stored status.
    if (exitStatus)
        return exitStatus;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        int status = 0;
        const pid_t r = ::waitpid (childPid, &status, WNOHANG);
        if (r == childPid)
        {
            // Exit code 3 gives 3; death by SIGKILL gives -9.
            exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : -WTERMSIG (status);
            return exitStatus;
        }
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        // Tested after waitpid, so a zero time-out still looks once, which running() relies on.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for (5ms);
    }
}

void ChildProcess::kill (int sig)
{
    // A reaped pid may already belong to another process.
    if (! exitStatus && childPid > 0)
        ::kill (childPid, sig);
}

bool ChildProcess::running()
{
    return ! wait (0ms).has_value();
}

RunResult runProgram (const std::vector<std::string>& argv, const std::string& stdinData,
                      std::chrono::milliseconds deadline, const std::vector<std::string>& env)
{
    RunResult result;
    ChildProcess child (argv, env);
    // With writing and reading on one thread, large input and output could each fill a pipe and
    // block both sides.
    std::thread feeder ([&] {
        child.write (stdinData);
        child.closeStdin();
    });
    const auto end = std::chrono::steady_clock::now() + deadline;
    result.out = child.readRemaining (deadline);
    // Gets what is left of the deadline plus a little grace: if stdout closes after 12 s of 30 s,
    // about 18.1 s.
    auto status = child.wait (std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now()) + 100ms);
    if (! status)
    {
        result.timedOut = true;
        child.kill (SIGKILL);
        status = child.wait (10s);
    }
    // Joined only after the wait or kill: the child's end closes its stdin, which releases a
    // blocked write.
    feeder.join();
    // After a time-out exitCode stays -1 even if the child exited normally just before the kill.
    if (status && *status >= 0 && ! result.timedOut)
        result.exitCode = *status;
    else if (status && *status < 0)
        result.signal = -*status;
    result.err = child.stderrAll (2s);
    return result;
}
} // namespace tovel_test
