#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tovel_test
{
using namespace std::chrono_literals;

/** How a finished program ended and what it printed. */
struct RunResult
{
    int exitCode = -1;     // exit status, or -1 when it died by a signal or timed out
    int signal = 0;        // the signal that ended it, if any
    bool timedOut = false; // killed at the deadline
    std::string out;
    std::string err;
};

/** A child with piped stdin, stdout and stderr; stderr is collected in the background.
    The destructor kills and reaps a child that is still running. */
class ChildProcess
{
public:
    /** env entries "NAME=value" are added to (or replace in) this process's environment;
        "NAME=" with nothing after the sign... still sets it empty; "-NAME" removes it. */
    explicit ChildProcess (const std::vector<std::string>& argv,
                           const std::vector<std::string>& env = {},
                           const std::optional<std::filesystem::path>& cwd = std::nullopt);
    ~ChildProcess();
    ChildProcess (const ChildProcess&) = delete;
    ChildProcess& operator= (const ChildProcess&) = delete;

    pid_t pid() const { return childPid; }

    /** Writes bytes to the child's stdin; false when the pipe is closed. */
    bool write (std::string_view bytes);
    bool writeLine (std::string_view line) { return write (std::string (line) + "\n"); }
    void closeStdin();

    /** The next stdout line without its line feed, or nothing at the time-out or end of output. */
    std::optional<std::string> readLine (std::chrono::milliseconds timeout = 10s);
    /** Reads stdout until it closes or the time-out passes. */
    std::string readRemaining (std::chrono::milliseconds timeout = 10s);
    /** What the child wrote to stderr so far. */
    std::string stderrText();
    /** Everything the child wrote to stderr, once the pipe has closed (or the time-out passed). */
    std::string stderrAll (std::chrono::milliseconds timeout = 5s);

    /** Waits for the exit; the exit code, or -signal, or nothing at the time-out. */
    std::optional<int> wait (std::chrono::milliseconds timeout = 10s);
    void kill (int sig = 9);
    bool running();

private:
    bool fillStdout (std::chrono::steady_clock::time_point deadline);

    pid_t childPid = -1;
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    std::string stdoutBuffer;
    std::mutex stderrLock;
    std::string stderrBuffer;
    std::condition_variable stderrClosedSignal;
    bool stderrClosed = false;
    std::thread stderrReader;
    std::optional<int> exitStatus;
};

/** Runs a program to its end (or the deadline) with the given stdin. */
RunResult runProgram (const std::vector<std::string>& argv, const std::string& stdinData = {},
                      std::chrono::milliseconds deadline = 30s, const std::vector<std::string>& env = {});
} // namespace tovel_test
