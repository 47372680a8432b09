/*
 * Checks, over real loopback TCP connections, how the process and the account at the other end of
 * an accepted socket are found, and how one socket is looked up by its two addresses. Each test
 * opens a listener, has a client connect, and accepts the connection to get the server's end,
 * which is what the peer questions are asked about. The descriptors are plain ints, closed by
 * hand.
 */
#include "bridge/session/engines/engine_peer.h"
#include "bridge/session/engines/socket_diag.h"
#include "test_support/ChildProcess.h"
#include "test_support/LoopbackListener.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <tuple>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using tovel_session_lib::vst3_host::peer_is_process;
using tovel_session_lib::vst3_host::peer_owner;
using namespace std::chrono_literals;

TEST (EnginePeer, OnlyTheProcessHoldingTheOtherEndIsThePeer)
{
    // Started first, so that it cannot inherit either socket.
    tovel_test::ChildProcess stranger ({ "/bin/sleep", "30" });
    tovel_test::LoopbackListener listener;
    // Connecting and accepting can follow each other on one thread: the kernel completes the
    // handshake for a listening socket before accept is called.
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
    // The stranger runs under the same account as the test, so a match on the user alone would
    // wrongly pass it as the peer.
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

// The owner of the other end, asked of the kernel for that one socket.
TEST (EnginePeer, TheOwnerOfTheOtherEndIsTheAccountThatHoldsIt)
{
    // The same number as in the setpriv arguments below, which is how the expected owner and the
    // child's account agree.
    constexpr uid_t NOBODY = 65534;
    struct Case
    {
        const char* name;
        // Connects to the port, and returns the child that holds the connection, if any.
        std::function<std::unique_ptr<tovel_test::ChildProcess> (std::uint16_t port, int& own)> connect;
        // nullopt: no owner can be told.
        std::optional<uid_t> owner;
    };
    const Case cases[] = {
        { "this process",
          [] (std::uint16_t port, int& own) {
              own = tovel_test::connectLoopback (port);
              return nullptr;
          },
          ::geteuid() },
        // No process holds a socket that was closed (the kernel reports it as root's).
        { "a peer that has closed its end",
          [] (std::uint16_t port, int&) {
              ::close (tovel_test::connectLoopback (port));
              // The handshake was already complete, so the listener can still accept this
              // connection after the client's end is gone.
              return nullptr;
          },
          std::nullopt },
        { "another account",
          [] (std::uint16_t port, int&) {
              // setpriv switches the account before bash starts, so the socket is created under
              // 65534. bash keeps it open as descriptor 3 while sleep runs, which holds the
              // connection until the owner has been asked.
              return std::make_unique<tovel_test::ChildProcess> (std::vector<std::string> {
                  "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "bash", "-c",
                  "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string (port) + " && sleep 30" });
          },
          NOBODY },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Only root can switch to another account.
        if (c.owner == NOBODY && ::geteuid() != 0)
            continue;
        tovel_test::LoopbackListener listener;
        // Stays -1 unless the row's connection is held by this process, so the close at the end of
        // the loop skips the other rows.
        int own = -1;
        // Has to be kept: dropping the returned pointer would destroy the ChildProcess object
        // before the owner is asked.
        const auto holder = c.connect (listener.port(), own);
        const int accepted = listener.accept();
        ASSERT_GE (accepted, 0);
        EXPECT_EQ (peer_owner (accepted), c.owner);
        ::close (accepted);
        if (own >= 0)
            ::close (own);
    }
    EXPECT_EQ (peer_owner (-1), std::nullopt) << "no connection";
}

// One socket found by its two ends, either way round; ends that no socket has are answered as
// absent, not as a failure to ask.
TEST (SocketDiag, FindsOneSocketByItsTwoEnds)
{
    namespace diag = tovel_session_lib::socket_diag;
    tovel_test::LoopbackListener listener;
    const int mine = tovel_test::connectLoopback (listener.port());
    const int accepted = listener.accept();
    ASSERT_GE (accepted, 0);
    sockaddr_storage client {}, server {};
    socklen_t size = sizeof client;
    ASSERT_EQ (::getsockname (mine, reinterpret_cast<sockaddr*> (&client), &size), 0);
    size = sizeof server;
    ASSERT_EQ (::getsockname (accepted, reinterpret_cast<sockaddr*> (&server), &size), 0);
    sockaddr_storage nowhere = server;
    // No connection has port 0, while the family and address stay valid, so the lookup can be
    // asked and must come back empty.
    reinterpret_cast<sockaddr_in&> (nowhere).sin_port = 0;

    for (const auto& [local, remote, found] : { std::tuple { client, server, true }, std::tuple { server, client, true },
                                                std::tuple { client, nowhere, false } })
    {
        // The answer has two layers: ok() says that the kernel could be asked, has_value() that a
        // socket with these ends exists.
        const auto asked = diag::tcp_socket (local, remote);
        ASSERT_TRUE (asked.ok()) << asked.error();
        ASSERT_EQ (asked->has_value(), found);
        if (found)
        {
            EXPECT_EQ ((*asked)->uid, ::geteuid());
            // Linux reports inode 0 for a socket that no process holds any more; both ends are
            // still open here.
            EXPECT_NE ((*asked)->inode, 0u);
        }
    }
    // A zeroed address has the family AF_UNSPEC, so this must be an error and not an absent
    // socket.
    EXPECT_FALSE (diag::tcp_socket (client, sockaddr_storage {}).ok()) << "no address family";
    ::close (accepted);
    ::close (mine);
}
} // namespace
