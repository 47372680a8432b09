#include "bridge/session/engine_peer.h"
#include "test_support/ChildProcess.h"
#include "test_support/LoopbackListener.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
using tovel_session_lib::vst3_host::peer_is_process;
using namespace std::chrono_literals;

TEST (EnginePeer, OnlyTheProcessHoldingTheOtherEndIsThePeer)
{
    // Started first, so that it cannot inherit either socket.
    tovel_test::ChildProcess stranger ({ "/bin/sleep", "30" });
    tovel_test::LoopbackListener listener;
    const int mine = tovel_test::connectLoopback (listener.port());
    ASSERT_GE (mine, 0);
    const int accepted = listener.accept();
    ASSERT_GE (accepted, 0);

    struct Case
    {
        const char* name;
        pid_t pid;
        bool peer;
    };
    const Case cases[] = {
        { "the connecting process is the peer", ::getpid(), true },
        { "another live process is not", stranger.pid(), false },
        { "no process is not", -1, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (peer_is_process (accepted, c.pid), c.peer) << c.name;
    EXPECT_FALSE (peer_is_process (-1, ::getpid())) << "no connection";
    ::close (accepted);
    ::close (mine);
}
} // namespace
