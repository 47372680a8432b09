#include "bridge/session/core/child_process.h"

#include "bridge/session/core/thread_name.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <linux/close_range.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tovel_session_lib::process
{
namespace
{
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
        if (::pipe2 (fds, O_CLOEXEC) != 0)
            return false;
        for (int& fd : fds)
        {
            if (fd > 2)
                continue;
            const int moved = ::fcntl (fd, F_DUPFD_CLOEXEC, 3);
            ::close (fd);
            fd = moved;
        }
        readEnd.reset (fds[0]);
        writeEnd.reset (fds[1]);
        return readEnd.valid() && writeEnd.valid();
    }

    /** Everything the child does between fork and exec, prepared before the fork: after it only
        calls that are safe in the child of a threaded process are made. */
    struct Plan
    {
        std::vector<std::string> candidates; // the program's paths to try, in order
        std::vector<char*> argv;
        char** envp = nullptr;
        Stdio how[3] {};
        int childEnd[3] { -1, -1, -1 }; // the child's ends of the pipes
        int report = -1;                // where a failed exec writes its errno
        bool endWithParent = false;
        int deathSignal = SIGKILL;
        pid_t parent = -1;
        int highestFd = 1024;
    };

    // A failed lookup in one PATH folder moves on to the next, as execvp does.
    bool try_next (int err)
    {
        return err == ENOENT || err == ENOTDIR || err == EACCES || err == ESTALE || err == ENODEV || err == ETIMEDOUT;
    }

    [[noreturn]] void fail_in_child (const Plan& plan, int err)
    {
        (void) ! ::write (plan.report, &err, sizeof err);
        ::_exit (127);
    }

    /** Has the child signalled when the bridge ends; false when that cannot be set or the bridge
        is already gone: the signal is set first and the parent looked at after, so a bridge that
        dies in between is seen either way. A signal the child may answer stays pending under the
        mask it was forked with and ends it before exec, once every handler is back to default. */
    bool follow_parent (const Plan& plan)
    {
        return ::prctl (PR_SET_PDEATHSIG, plan.deathSignal) == 0 && ::getppid() == plan.parent;
    }

    [[noreturn]] void run_child (const Plan& plan)
    {
        // The child of a bridge that is already gone ends at once, rather than run unwatched.
        if (plan.endWithParent && ! follow_parent (plan))
            fail_in_child (plan, ESRCH);

        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigemptyset (&standard.sa_mask);
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP)
                (void) ::sigaction (sig, &standard, nullptr);

        for (int target = 0; target < 3; ++target)
        {
            int fd = -1;
            if (plan.how[target] == Stdio::Null)
                fd = ::open ("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
            else if (plan.how[target] == Stdio::Pipe)
                fd = plan.childEnd[target];
            else
                continue;
            if (fd < 0)
                fail_in_child (plan, errno);
            if (fd != target && ::dup2 (fd, target) < 0)
                fail_in_child (plan, errno);
            if (plan.how[target] == Stdio::Null && fd != target)
                ::close (fd);
        }
        // Nothing but the three streams reaches the program, even a descriptor a library opened
        // without close-on-exec.
        if (::close_range (3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            for (int fd = 3; fd <= plan.highestFd; ++fd)
                if (fd != plan.report)
                    ::close (fd);

        sigset_t none;
        sigemptyset (&none);
        ::sigprocmask (SIG_SETMASK, &none, nullptr);

        int err = ENOENT;
        bool denied = false;
        for (const auto& path : plan.candidates)
        {
            ::execve (path.c_str(), plan.argv.data(), plan.envp);
            err = errno;
            denied = denied || err == EACCES;
            if (! try_next (err))
                break;
        }
        fail_in_child (plan, denied && try_next (err) ? EACCES : err);
    }

    // Forks and execs; the pid, or the errno of what failed.
    std::pair<pid_t, int> fork_exec (Plan& plan)
    {
        UniqueFd readReport, writeReport;
        if (! make_pipe (readReport, writeReport))
            return { -1, errno != 0 ? errno : EMFILE };
        plan.report = writeReport.get();
        plan.parent = ::getpid();

        // No handler of the bridge may run in the child before it has reset them.
        sigset_t all, before;
        sigfillset (&all);
        ::pthread_sigmask (SIG_SETMASK, &all, &before);
        const pid_t pid = ::fork();
        if (pid == 0)
            run_child (plan);
        const int forkError = errno;
        ::pthread_sigmask (SIG_SETMASK, &before, nullptr);
        if (pid < 0)
            return { -1, forkError };

        writeReport.reset();
        int err = 0;
        ssize_t n;
        while ((n = ::read (readReport.get(), &err, sizeof err)) < 0 && errno == EINTR)
        {
        }
        if (n == static_cast<ssize_t> (sizeof err))
        {
            int status = 0;
            while (::waitpid (pid, &status, 0) < 0 && errno == EINTR)
            {
            }
            return { -1, err };
        }
        return { pid, 0 };
    }

    /** Starts the children that must end with the bridge. A child's parent-death signal follows
        the thread that forked it, not the process, so they are forked by this one thread, which
        lives as long as the bridge. */
    class Spawner
    {
    public:
        static Spawner& get()
        {
            // Never freed: its thread runs until the process ends.
            static Spawner& spawner = *new Spawner;
            return spawner;
        }

        /** Runs the fork on the spawner's thread; nothing when that thread could not start. */
        std::optional<std::pair<pid_t, int>> run (Plan& plan)
        {
            if (! started)
                return std::nullopt;
            Job job { &plan };
            std::unique_lock<std::mutex> hold (lock);
            jobs.push_back (&job);
            wake.notify_all();
            done.wait (hold, [&job] { return job.finished; });
            return job.result;
        }

    private:
        struct Job
        {
            Plan* plan;
            std::pair<pid_t, int> result { -1, 0 };
            bool finished = false;
        };

        Spawner()
        {
            try
            {
                std::thread ([this] { loop(); }).detach();
                started = true;
            }
            catch (const std::system_error&)
            {
                started = false;
            }
        }

        void loop()
        {
            set_thread_name ("child-spawner");
            std::unique_lock<std::mutex> hold (lock);
            for (;;)
            {
                wake.wait (hold, [this] { return ! jobs.empty(); });
                Job* job = jobs.front();
                jobs.pop_front();
                hold.unlock();
                const auto result = fork_exec (*job->plan);
                hold.lock();
                job->result = result;
                job->finished = true;
                done.notify_all();
            }
        }

        std::mutex lock;
        std::condition_variable wake, done;
        std::deque<Job*> jobs;
        bool started = false;
    };

    // The paths a program name stands for: itself when it holds a "/", else each PATH folder's.
    std::vector<std::string> candidates_of (const std::string& name)
    {
        if (name.find ('/') != std::string::npos)
            return { name };
        const char* path = std::getenv ("PATH");
        const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
        std::vector<std::string> out;
        std::size_t from = 0;
        for (;;)
        {
            const auto colon = folders.find (':', from);
            const std::string folder = folders.substr (from, colon == std::string::npos ? std::string::npos : colon - from);
            out.push_back ((folder.empty() ? std::string (".") : folder) + "/" + name);
            if (colon == std::string::npos)
                return out;
            from = colon + 1;
        }
    }
} // namespace

Result<Child> Child::spawn (const Spec& spec)
{
    const std::string name = spec.argv.empty() ? std::string() : spec.argv.front();
    auto failed = [&name] (int err) { return error ("spawn " + name + ": " + std::strerror (err)); };
    if (spec.argv.empty() || name.empty())
        return failed (ENOENT);

    Child child;
    Plan plan;
    UniqueFd childEnds[3];
    UniqueFd* ours[3] = { &child.inPipe, &child.outPipe, &child.errPipe };
    const Stdio how[3] = { spec.in, spec.out, spec.err };
    for (int target = 0; target < 3; ++target)
    {
        plan.how[target] = how[target];
        if (how[target] != Stdio::Pipe)
            continue;
        const bool ok = target == 0 ? make_pipe (childEnds[target], *ours[target]) : make_pipe (*ours[target], childEnds[target]);
        if (! ok)
            return failed (errno != 0 ? errno : EMFILE);
        plan.childEnd[target] = childEnds[target].get();
    }
    plan.candidates = candidates_of (name);
    for (const auto& arg : spec.argv)
        plan.argv.push_back (const_cast<char*> (arg.c_str()));
    plan.argv.push_back (nullptr);
    plan.envp = environ;
    plan.endWithParent = spec.end_with_parent;
    plan.deathSignal = spec.parent_death_signal;
    plan.highestFd = static_cast<int> (std::min<long> (::sysconf (_SC_OPEN_MAX), 65536));

    std::pair<pid_t, int> started;
    if (spec.end_with_parent)
    {
        const auto result = Spawner::get().run (plan);
        if (! result)
            return error ("spawn " + name + ": could not start the thread that starts engines");
        started = *result;
    }
    else
        started = fork_exec (plan);
    if (started.first < 0)
        return failed (started.second);
    child.childPid = started.first;
    child.owned = true;
    return child;
}

UniqueFd Child::open_pidfd() const
{
    if (! owned || ended)
        return {};
    const long fd = ::syscall (SYS_pidfd_open, childPid, 0);
    return UniqueFd (fd >= 0 ? static_cast<int> (fd) : -1);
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

std::optional<Exit> Child::wait_for (std::chrono::milliseconds timeout, std::chrono::milliseconds poll)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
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
        ended = Exit {};
        return *ended;
    }
}

void Child::kill (int sig)
{
    if (owned && ! ended)
        ::kill (childPid, sig);
}

Exit Child::kill_and_reap()
{
    kill (SIGKILL);
    return wait();
}

void Child::detach()
{
    if (! owned || ended || try_wait())
    {
        owned = false;
        return;
    }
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
