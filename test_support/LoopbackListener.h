#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tovel_test
{
using namespace std::chrono_literals;

/** A TCP listener on 127.0.0.1 with an ephemeral port, for peers of the programs under test. */
class LoopbackListener
{
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener (const LoopbackListener&) = delete;
    LoopbackListener& operator= (const LoopbackListener&) = delete;

    uint16_t port() const { return boundPort; }
    /** Accepts one connection; its descriptor, or -1 at the time-out. */
    int accept (std::chrono::milliseconds timeout = 5s);

private:
    int fd = -1;
    uint16_t boundPort = 0;
};

/** Reads up to n bytes from a socket until n have come, it closes, or the time-out passes. */
std::string readBytes (int fd, size_t n, std::chrono::milliseconds timeout = 5s);
/** Writes all bytes; false when the peer is gone. */
bool writeAll (int fd, const std::string& bytes);
/** Connects to 127.0.0.1:port; the descriptor, or -1. */
int connectLoopback (uint16_t port, std::chrono::milliseconds timeout = 2s);
} // namespace tovel_test
