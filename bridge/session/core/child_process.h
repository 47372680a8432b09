#pragma once
// Starting programs: an argument vector, never a shell.

#include "bridge/session/core/result.h"
#include "bridge/session/core/unique_fd.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tovel_session_lib::process
{
/** Where one of the child's standard streams goes. */
enum class Stdio
{
    Inherit, // the bridge's own stream
    Null,    // /dev/null
    Pipe     // a pipe whose other end the Child holds
};

/** What to start and how to wire it. */
struct Spec
{
    /** argv[0] names the program; a name without "/" is looked up in PATH. */
    std::vector<std::string> argv;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;
    /** The child is signalled when the bridge ends, however it ends, SIGKILL included. */
    bool end_with_parent = false;
    /** That signal: SIGKILL, or one the child answers by ending itself within its own deadline
        (an engine finishes its recordings on SIGTERM). */
    int parent_death_signal = SIGKILL;
};

/** How a child ended. */
struct Exit
{
    int code = -1;  // exit status, -1 when a signal ended it
    int signal = 0; // the signal that ended it, 0 when it exited

    /** True for a normal exit with status 0. */
    bool success() const { return signal == 0 && code == 0; }
};

/** One started child, from an argument vector (a name without "/" looked up in PATH). Every
    descriptor the bridge holds is close-on-exec, and the child gets only its three standard
    streams, default signal handling and an empty signal mask.
    Nothing installs a SIGCHLD handler: the owner reaps the child through wait, kill_and_reap or
    detach, and destroying a Child that still runs kills and reaps it. */
class Child
{
public:
    /** Starts the program; fails with "spawn <argv[0]>: <system error>". */
    static Result<Child> spawn (const Spec& spec);

    Child (Child&& other) noexcept;
    Child& operator= (Child&& other) noexcept;
    Child (const Child&) = delete;
    Child& operator= (const Child&) = delete;
    ~Child();

    /** The child's process id (still the id after it has been reaped). */
    pid_t pid() const { return childPid; }

    /** A descriptor that polls readable once the child has exited (a pidfd); invalid when the
        system has none or the child has been reaped. */
    UniqueFd open_pidfd() const;

    /** The bridge's ends of the pipes asked for; invalid for streams that are not piped. */
    UniqueFd& stdin_pipe() { return inPipe; }
    UniqueFd& stdout_pipe() { return outPipe; }
    UniqueFd& stderr_pipe() { return errPipe; }
    /** Closes the write end of the child's stdin, so that it reads end of file. */
    void close_stdin() { inPipe.reset(); }

    /** Reaps the child if it has ended, without waiting. */
    std::optional<Exit> try_wait();
    /** Waits up to the time-out, polling every poll interval; nothing when it still runs. */
    std::optional<Exit> wait_for (std::chrono::milliseconds timeout,
                                  std::chrono::milliseconds poll = std::chrono::milliseconds (25));
    /** Waits for the end with no time limit. */
    Exit wait();
    /** Sends a signal while the child is not yet reaped. */
    void kill (int sig);
    /** SIGKILL, then reaps. */
    Exit kill_and_reap();
    /** Lets the child run on unwatched; a background thread reaps it when it ends. */
    void detach();

    /** The end, once reaped. */
    const std::optional<Exit>& exit() const { return ended; }

private:
    Child() = default;
    void release_all();

    pid_t childPid = -1;
    bool owned = false; // still ours to reap
    std::optional<Exit> ended;
    UniqueFd inPipe, outPipe, errPipe;
};
} // namespace tovel_session_lib::process
