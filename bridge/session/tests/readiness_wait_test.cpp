#include "bridge/session/core/readiness_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using tovel_session_lib::UniqueFd;
using tovel_session_lib::process::ReadinessWait;

struct Pipe
{
    UniqueFd read, write;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ (::pipe2 (fds, O_CLOEXEC), 0);
        read.reset (fds[0]);
        write.reset (fds[1]);
    }
};

// A child that has exited, not yet reaped, and its process descriptor.
struct EndedChild
{
    pid_t pid = ::fork();
    UniqueFd fd;
    EndedChild()
    {
        if (pid == 0)
            ::_exit (0);
        fd.reset (static_cast<int> (::syscall (SYS_pidfd_open, pid, 0)));
    }
    ~EndedChild() { (void) ::waitpid (pid, nullptr, 0); }
};

// The reader thread of an engine's output waits here while callers that read the output
// themselves step it aside: a waiter left deaf after they step back would never route a line again.
TEST (ReadinessWait, WakesForTheOutputOnlyWhileNoCallerHasItAside)
{
    struct Case
    {
        const char* name;
        // Done to the wait and the pipe while a thread waits; whether it should then be woken.
        std::function<void (ReadinessWait&, Pipe&)> act;
        bool wakes;
    };
    const std::vector<Case> cases = {
        { "a line", [] (ReadinessWait&, Pipe& p) { ASSERT_EQ (::write (p.write.get(), "x\n", 2), 2); }, true },
        { "a line while aside",
          [] (ReadinessWait& w, Pipe& p) {
              w.step_aside();
              ASSERT_EQ (::write (p.write.get(), "x\n", 2), 2);
          },
          false },
        { "a line while aside, then the caller steps back",
          [] (ReadinessWait& w, Pipe& p) {
              w.step_aside();
              ASSERT_EQ (::write (p.write.get(), "x\n", 2), 2);
              std::this_thread::sleep_for (50ms);
              w.step_back();
          },
          true },
        { "two callers aside, one steps back",
          [] (ReadinessWait& w, Pipe& p) {
              w.step_aside();
              w.step_aside();
              ASSERT_EQ (::write (p.write.get(), "x\n", 2), 2);
              w.step_back();
          },
          false },
        { "the output ends while aside",
          [] (ReadinessWait& w, Pipe& p) {
              w.step_aside();
              p.write.reset();
          },
          true },
    };
    for (const auto& c : cases)
    {
        Pipe pipe;
        ReadinessWait wait (pipe.read.get(), -1);
        auto woken = std::async (std::launch::async, [&wait] { wait.wait(); });
        std::this_thread::sleep_for (20ms);
        c.act (wait, pipe);
        EXPECT_EQ (woken.wait_for (c.wakes ? 5s : 200ms) == std::future_status::ready, c.wakes) << c.name;
        // A waiter that rightly slept is woken by the last caller stepping back, for the line it missed.
        if (! c.wakes)
        {
            wait.step_back();
            EXPECT_EQ (woken.wait_for (5s), std::future_status::ready) << c.name << ": stepped back";
        }
        pipe.write.reset(); // a hang-up wakes it whatever the test found
        woken.wait();
    }
}

// A caller hands over lines it read and left with wake(): the waiter is woken for them once, and
// then sleeps again, or the output's reader would spin until the engine ends.
TEST (ReadinessWait, AHandOverWakesTheWaiterOnce)
{
    Pipe pipe;
    ReadinessWait wait (pipe.read.get(), -1);
    wait.step_aside();
    wait.wake();
    wait.step_back();
    auto first = std::async (std::launch::async, [&wait] { wait.wait(); });
    ASSERT_EQ (first.wait_for (5s), std::future_status::ready);
    auto second = std::async (std::launch::async, [&wait] { wait.wait(); });
    EXPECT_EQ (second.wait_for (200ms), std::future_status::timeout) << "woken again with nothing handed over";
    pipe.write.reset();
    second.wait();
}

TEST (ReadinessWait, AnEndedProcessWakesTheWaiterWhileTheOutputIsAside)
{
    Pipe pipe;
    EndedChild child;
    ASSERT_TRUE (child.fd.valid());
    ReadinessWait wait (pipe.read.get(), child.fd.get());
    wait.step_aside();
    auto woken = std::async (std::launch::async, [&wait] { wait.wait(); });
    EXPECT_EQ (woken.wait_for (5s), std::future_status::ready);
    wait.step_back();
}
} // namespace
