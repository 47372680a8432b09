#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

/** The engine's side of a loopback audio stream: a TCP client to a port on 127.0.0.1 that the
    bridge announced. Used by the track and master broadcasts and by the master input. */
class LoopbackClient
{
public:
    LoopbackClient() = default;
    ~LoopbackClient();
    LoopbackClient (const LoopbackClient&) = delete;
    LoopbackClient& operator= (const LoopbackClient&) = delete;

    /** Connects to 127.0.0.1:port: up to `attempts` tries, each with a connect time-out, pausing
        between them; gives up early when `cancel` becomes true. */
    bool connect (int port, const std::atomic<bool>& cancel, int attempts = 100, int connectTimeoutMs = 200,
                  int pauseMs = 20);
    bool connected() const { return fd >= 0; }
    int descriptor() const { return fd; }

    /** Writes all bytes, continuing short writes; waits at most `timeoutMs` for the socket to become
        writable each time, so a peer that stops reading cannot block the caller for good. False when
        the peer is gone or the wait ran out (the connection is then closed). Never raises SIGPIPE. */
    bool writeAll (const void* data, size_t bytes, int timeoutMs);

    /** Lets the socket report itself writable only while fewer than `bytes` sent bytes wait for
        the peer, so a peer that stops reading holds little more than that in this socket. */
    void limitUnsentBytes (int bytes);
    /** Waits at most `timeoutMs` for the socket to be writable; true also when it has failed, so
        that the next write reports it. */
    bool waitWritable (int timeoutMs);

    /** Reads what is there, waiting at most `timeoutMs`: the byte count, 0 when nothing came in
        time, -1 when the peer closed or the connection failed (it is then closed). */
    long readSome (void* buffer, size_t capacity, int timeoutMs);

    /** Shuts the connection down so a blocked reader or writer on another thread returns. */
    void shutdown();
    void close();

private:
    std::atomic<int> fd { -1 };
    // Keeps close() from handing the descriptor number back while shutdown() on another thread
    // is about to use it.
    std::mutex closing;
};
