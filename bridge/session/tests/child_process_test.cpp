/*
 * Checks starting, waiting for and ending child processes, and reading their output line by line
 * with a time limit. Tests start programs through Child, then move the stdout pipe into a
 * LineReader, which owns it from there on. Other LineReader tests write into a plain pipe
 * themselves, to decide exactly which bytes arrive before each read. Whether a process is really
 * reaped is judged from outside, by its pid, not by what Child says.
 */
#include "bridge/session/core/child_process.h"
#include "bridge/session/core/line_reader.h"

#include "test_support/Eventually.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;
namespace process = tovel_session_lib::process;
using process::Child;
using process::LineReader;
using process::Stdio;

const std::string REPORT = std::string (TOVEL_TEST_PROGRAM_DIR) + "/child_report";
const std::string SPAWNING_PARENT = std::string (TOVEL_TEST_PROGRAM_DIR) + "/spawning_parent";
const std::string LEAVES_A_HELPER = std::string (TOVEL_TEST_PROGRAM_DIR) + "/fake_inspector";

// Returns a value, so gtest's ASSERT macros cannot be used here; a failed start is recorded and
// the value is then taken regardless. The child is moved out, leaving one owner of the process.
Child start (process::Spec spec)
{
    auto child = Child::spawn (spec);
    EXPECT_TRUE (child.ok()) << child.error();
    return std::move (child).value();
}

// For places where a line has to come. A timeout or the end of output is recorded as a failure,
// and the caller still gets the line field of that read.
std::string next_line (LineReader& reader)
{
    auto read = reader.read_line (5s);
    EXPECT_EQ (read.status, LineReader::Status::Line);
    return read.line;
}

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so true
// means ended and reaped, which is what the tests of reaping rely on.
bool process_gone (pid_t pid)
{
    return ::kill (pid, 0) != 0 && errno == ESRCH;
}

/** Ended: gone, or a zombie left to a parent that does not reap. */
bool ended_within (pid_t pid, std::chrono::milliseconds timeout)
{
    // The state letter follows the program name, which stands in parentheses and may itself
    // contain ") ", hence the search from the end: in "412 (a) b) Z 1" it finds the Z. If the
    // process vanishes before the file is read, the text is empty and the next round sees it gone.
    return tovel_test::eventually ([pid] {
        if (process_gone (pid))
            return true;
        std::ifstream in ("/proc/" + std::to_string (pid) + "/stat");
        std::string stat;
        std::getline (in, stat);
        const auto close = stat.rfind (") ");
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    }, timeout, 10ms);
}

TEST (ChildProcess, PipesCarryBothWaysAndTheExitIsReported)
{
    Child child = start ({ { REPORT }, Stdio::Pipe, Stdio::Pipe, Stdio::Null });
    LineReader out (std::move (child.stdout_pipe()));
    // The program reports on itself in three lines before it echoes: its open descriptors, then
    // its blocked and its ignored signals. The last two are skipped here so that the echo is the
    // next line.
    EXPECT_EQ (next_line (out).rfind ("fds ", 0), 0u);
    next_line (out);
    next_line (out);
    const std::string line = "hello world";
    ASSERT_EQ (::write (child.stdin_pipe().get(), (line + "\n").data(), line.size() + 1), ssize_t (line.size() + 1));
    EXPECT_EQ (next_line (out), "echo hello world");
    // Closing our end gives the child end of input. It then finishes, which in turn closes its
    // stdout and lets the next read report End.
    child.close_stdin();
    EXPECT_EQ (out.read_line (5s).status, LineReader::Status::End);
    const auto exit = child.wait_for (5s);
    ASSERT_TRUE (exit);
    EXPECT_EQ (exit->code, 7);
    EXPECT_FALSE (exit->success());
}

// The bridge ignores SIGPIPE, blocks its quit signals and holds sockets and pipes: none of it
// may reach a child.
TEST (ChildProcess, ChildStartsWithOnlyItsStreamsAndCleanSignals)
{
    // Blocked and ignored signals survive both fork and exec, so without a reset in between the
    // child would start with these settings.
    sigset_t quit, old;
    sigemptyset (&quit);
    sigaddset (&quit, SIGTERM);
    sigaddset (&quit, SIGINT);
    ::pthread_sigmask (SIG_BLOCK, &quit, &old);
    auto oldPipe = std::signal (SIGPIPE, SIG_IGN);
    int leaky[2];
    ASSERT_EQ (::pipe (leaky), 0); // deliberately without close-on-exec
    // A second running child, whose pipe ends are held by this process. They too must be missing
    // from the report of the child started next.
    Child other = start ({ { "/bin/cat" }, Stdio::Pipe, Stdio::Pipe, Stdio::Null });

    Child child = start ({ { REPORT }, Stdio::Null, Stdio::Pipe, Stdio::Null });
    LineReader out (std::move (child.stdout_pipe()));
    EXPECT_EQ (next_line (out), "fds none");
    // glibc keeps its two internal real-time signals (32, 33) as it likes; the rest must be clean.
    auto mask_of = [] (const std::string& line) { return std::stoull (line.substr (line.find ('\t') + 1), nullptr, 16) & 0x7fffffffull; };
    // Signal n is bit n-1 and the mask keeps signals 1 to 31. Had the settings above leaked, this
    // line would show 0x4002 for SIGTERM and SIGINT, and the next 0x1000 for SIGPIPE.
    EXPECT_EQ (mask_of (next_line (out)), 0u) << "no signal blocked";
    EXPECT_EQ (mask_of (next_line (out)), 0u) << "no signal ignored";
    EXPECT_EQ (child.wait_for (5s)->code, 7);

    ::close (leaky[0]);
    ::close (leaky[1]);
    // The signal settings outlive the test, so they are put back for the tests that run after it
    // in the same process.
    std::signal (SIGPIPE, oldPipe);
    ::pthread_sigmask (SIG_SETMASK, &old, nullptr);
}

TEST (ChildProcess, StartFailuresNameTheProgram)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> argv;
        std::string error;
    };
    // Each failure comes back from spawn itself as an error, not later as an exit code of a child.
    // An empty argument vector has no program to name, so nothing stands between "spawn" and the
    // colon.
    const Case cases[] = {
        { "missing program in PATH", { "tovel-no-such-program" }, "spawn tovel-no-such-program: No such file or directory" },
        { "missing path", { "/nonexistent/rackmond" }, "spawn /nonexistent/rackmond: No such file or directory" },
        { "a folder is not a program", { "/tmp" }, "spawn /tmp: Permission denied" },
        { "no argument vector", {}, "spawn : No such file or directory" },
    };
    for (const auto& c : cases)
    {
        auto child = Child::spawn ({ c.argv });
        ASSERT_FALSE (child.ok()) << c.name;
        EXPECT_EQ (child.error(), c.error) << c.name;
    }
}

TEST (ChildProcess, BoundedWaitThenKillAndReap)
{
    Child child = start ({ { "/bin/sleep", "30" } });
    const auto started = std::chrono::steady_clock::now();
    // The child sleeps for 30 s, so a wait of 100 ms has to come back empty. The generous 5 s
    // below only tells a bounded wait from one that lasts until the child ends.
    EXPECT_FALSE (child.wait_for (100ms, 10ms));
    EXPECT_LT (std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE (child.try_wait());
    const auto exit = child.kill_and_reap();
    // A child ended by a signal has no exit code; -1 stands in that field and the signal number is
    // reported separately.
    EXPECT_EQ (exit.signal, SIGKILL);
    EXPECT_EQ (exit.code, -1);
    EXPECT_TRUE (process_gone (child.pid()));
}

TEST (ChildProcess, DroppingARunningChildKillsAndReapsIt)
{
    // Kept outside the block because the Child is destroyed at its end, and the pid is then the
    // only way left to ask about the process.
    pid_t pid = -1;
    {
        Child child = start ({ { "/bin/sleep", "30" } });
        pid = child.pid();
    }
    EXPECT_TRUE (process_gone (pid));
}

TEST (ChildProcess, DetachedChildIsReapedWhenItEnds)
{
    Child child = start ({ { "/bin/sh", "-c", "sleep 0.1" } });
    const pid_t pid = child.pid();
    // From here on the Child no longer decides when the process ends. The polling below merely
    // gives the reaping time; the check after it gives the verdict.
    child.detach();
    // Reaped by the background thread: no zombie stays behind.
    tovel_test::eventually ([&] { return process_gone (pid); }, 5s, 10ms);
    EXPECT_TRUE (process_gone (pid));
}

// The bridge killed outright runs no clean-up: a child that must end with it is signalled by the
// system, here one started by a program that is then SIGKILLed: with either death signal, and
// when the parent dies after the fork but before the child has set its signal (which the child
// then never gets: it sees its parent gone and ends before exec).
TEST (ChildProcess, AChildThatEndsWithItsParentDiesWhenTheParentIsKilled)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        { "killed with the parent", {} },
        { "told to end with the parent (SIGTERM)", { "TERM" } },
        { "the parent dies before the child's death signal is set", { "--die-before-the-signal" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<std::string> argv { SPAWNING_PARENT };
        argv.insert (argv.end(), c.args.begin(), c.args.end());
        // Stderr is inherited so that messages of the helper program show up in the test's own
        // output.
        Child parent = start ({ argv, Stdio::Null, Stdio::Pipe, Stdio::Inherit });
        LineReader out (std::move (parent.stdout_pipe()));
        const std::string line = next_line (out);
        ASSERT_FALSE (line.empty());
        // The line is the pid of the helper's own child. That process is not a child of this test,
        // so it cannot be waited for, and ended_within accepts a zombie for that reason.
        const pid_t orphan = static_cast<pid_t> (std::stol (line));
        // It has to be alive for a while first; otherwise finding it dead after the kill would
        // prove nothing.
        EXPECT_FALSE (ended_within (orphan, 100ms)) << "the child did not start";
        EXPECT_EQ (parent.kill_and_reap().signal, SIGKILL);
        // If it is still running it is killed here, so that a failed case leaves no process
        // behind.
        if (! ended_within (orphan, 5s))
        {
            ADD_FAILURE() << "the child outlived its parent";
            ::kill (orphan, SIGKILL);
        }
    }
}

TEST (LineReader, SplitsLinesAndReportsTimeoutAndEnd)
{
    int fds[2];
    ASSERT_EQ (::pipe2 (fds, O_CLOEXEC), 0);
    // The reader owns the read end and the test keeps the only write end, so closing the writer
    // later is what ends the input.
    LineReader reader { tovel_session_lib::UniqueFd (fds[0]) };
    tovel_session_lib::UniqueFd writer (fds[1]);
    auto put = [&] (const std::string& s) { ASSERT_EQ (::write (writer.get(), s.data(), s.size()), ssize_t (s.size())); };

    put ("one\ntw");
    EXPECT_EQ (next_line (reader), "one");
    // The timeout must not lose the "tw" already read: the next bytes "o\n" complete it to "two".
    EXPECT_EQ (reader.read_line (50ms).status, LineReader::Status::Timeout) << "half a line is not a line";
    put ("o\n\nthree");
    EXPECT_EQ (next_line (reader), "two");
    EXPECT_EQ (next_line (reader), "") << "an empty line is a line";
    writer.reset();
    EXPECT_EQ (next_line (reader), "three") << "the last line needs no line feed";
    EXPECT_EQ (reader.read_line (1s).status, LineReader::Status::End);
}
// A line longer than the bound is dropped up to its line feed and reported once with its first
// bytes, wherever its parts fall; the lines around it are whole.
TEST (LineReader, OverlongLinesAreDroppedUpToTheirLineFeed)
{
    // Small enough to hit exactly: 16 bytes are still a line, 17 are overlong.
    constexpr std::size_t BOUND = 16;
    const std::string atBound (BOUND, 'b'), over (BOUND + 1, 'o'), far (1000, 'f');
    struct Case
    {
        const char* name;
        std::vector<std::string> parts; // written one after the other, with a read between
        // The expected results in order, counting both the reads made between two parts and those
        // made after the last one.
        std::vector<std::pair<LineReader::Status, std::string>> reads;
    };
    using S = LineReader::Status;
    // In the third case 1,009 bytes arrive without a line feed, so the first read times out
    // although the bound is long passed. Once the second part brings the line feed, the line is
    // reported once, with its head taken from the first part, and "next" follows whole.
    const Case cases[] = {
        { "a line at the bound", { atBound + "\nnext\n" }, { { S::Line, atBound }, { S::Line, "next" }, { S::End, "" } } },
        { "one byte over, whole in one read", { over + "\nnext\n" }, { { S::Overlong, over }, { S::Line, "next" }, { S::End, "" } } },
        { "over the bound before its line feed came", { "state t1 " + far, far + "\nnext\n" },
          { { S::Timeout, "" }, { S::Overlong, ("state t1 " + far).substr (0, LineReader::OVERLONG_HEAD) }, { S::Line, "next" }, { S::End, "" } } },
        { "an overlong last line without a line feed", { "x\n" + far }, { { S::Line, "x" }, { S::Overlong, far.substr (0, LineReader::OVERLONG_HEAD) }, { S::End, "" } } },
    };
    for (const auto& c : cases)
    {
        int fds[2];
        ASSERT_EQ (::pipe2 (fds, O_CLOEXEC), 0);
        LineReader reader { tovel_session_lib::UniqueFd (fds[0]), {}, BOUND };
        tovel_session_lib::UniqueFd writer (fds[1]);
        std::size_t read = 0;
        for (std::size_t part = 0; part < c.parts.size(); ++part)
        {
            // One thread both writes and reads, so a part has to fit into the pipe's buffer; a
            // larger one would block here for good.
            ASSERT_EQ (::write (writer.get(), c.parts[part].data(), c.parts[part].size()), ssize_t (c.parts[part].size())) << c.name;
            if (part + 1 < c.parts.size())
            {
                // Makes the reader take in this part before the next one is written. Without it
                // both parts could arrive as one piece and the split would not be tested.
                const auto got = reader.read_line (50ms);
                EXPECT_EQ (got.status, c.reads[read].first) << c.name << " read " << read;
                ++read;
            }
        }
        writer.reset();
        // Continues with the count reached above. The write end is closed by now, so the final
        // read of each case gets End and not a timeout.
        for (; read < c.reads.size(); ++read)
        {
            const auto got = reader.read_line (5s);
            EXPECT_EQ (got.status, c.reads[read].first) << c.name << " read " << read;
            EXPECT_EQ (got.line, c.reads[read].second) << c.name << " read " << read;
        }
    }
}

// A process that exits and leaves a helper holding its output open: watched, its output ends
// with the process, after what it wrote.
TEST (LineReader, TheOutputOfAWatchedProcessEndsWithIt)
{
    tovel_test::ScopedEnv env;
    // Set before the start, because the child receives its environment at that moment.
    env.set ("TOVEL_FAKE_INSPECTOR_MODE", "orphan");
    env.set ("TOVEL_FAKE_INSPECTOR_OUT", "last words\n");
    Child child = start ({ { LEAVES_A_HELPER }, Stdio::Null, Stdio::Pipe, Stdio::Null });
    // A pidfd becomes readable when its process exits. It gives the reader a sign of the end that
    // does not depend on the pipe, whose write end the helper still holds.
    tovel_session_lib::UniqueFd watch = child.open_pidfd();
    ASSERT_TRUE (watch.valid());
    LineReader out (std::move (child.stdout_pipe()), std::move (watch));
    // What the process wrote before it ended comes first; its exit must not cut off output still
    // waiting in the pipe.
    EXPECT_EQ (next_line (out), "last words");
    EXPECT_EQ (out.read_line (10s).status, LineReader::Status::End) << "the helper kept the output open";
    EXPECT_TRUE (child.wait_for (5s));
}
} // namespace
