#include "bridge/server/network/port_listener.h"

#include "test_support/LoopbackListener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using bridge::server::bind_loopback_listener;

uint16_t port_of (int fd)
{
    sockaddr_in address {};
    socklen_t size = sizeof address;
    ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &size);
    return ntohs (address.sin_port);
}

// Binding fails only while a socket really holds the port: a connection the bridge closed
// itself (left in TIME_WAIT) must not keep a restarted bridge off its port.
TEST (PortListener, OnlyABoundSocketKeepsThePort)
{
    auto first = bind_loopback_listener (0);
    ASSERT_TRUE (first.ok()) << first.error();
    const uint16_t port = port_of (first->get());

    auto second = bind_loopback_listener (port);
    ASSERT_FALSE (second.ok());
    EXPECT_EQ (second.error(), "Address already in use (os error 98)");

    const int client = tovel_test::connectLoopback (port);
    ASSERT_GE (client, 0);
    const int served = ::accept (first->get(), nullptr, nullptr);
    ASSERT_GE (served, 0);
    ::close (served); // the server side closes first and keeps TIME_WAIT
    char byte;
    EXPECT_EQ (::read (client, &byte, 1), 0);
    ::close (client);
    first->reset();

    auto again = bind_loopback_listener (port);
    EXPECT_TRUE (again.ok()) << again.error();
}
} // namespace
