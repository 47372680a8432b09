#include "bridge/session/engines/engine_input.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace
{
using tovel_session_lib::UniqueFd;
using tovel_session_lib::vst3_host::EngineInput;

// SIGPIPE is at its default in this program: a broken pipe that raised it, at the write or once
// the writing thread opens its mask again, would end the test.
TEST (EngineInput, AClosedInputFailsTheWriteAndLeavesNoSignalBehind)
{
    std::thread ([] {
        int fds[2];
        ASSERT_EQ (::pipe2 (fds, O_CLOEXEC), 0);
        ::close (fds[0]);
        EngineInput input (UniqueFd (fds[1]), "test-input");
        EXPECT_EQ (input.write ({ "panic" }).error(), "Broken pipe (os error 32)");
        EXPECT_TRUE (input.failed());
        EXPECT_EQ (input.write ({ "panic" }).error(), "Broken pipe (os error 32)") << "every later write fails so";

        sigset_t pipeOnly;
        sigemptyset (&pipeOnly);
        sigaddset (&pipeOnly, SIGPIPE);
        ::pthread_sigmask (SIG_UNBLOCK, &pipeOnly, nullptr);
    }).join();
}
} // namespace
