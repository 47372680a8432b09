/*
 * Carries audio from the engines to the bridge over loopback TCP. Enabling a stream opens a
 * listener, starts a detached thread that accepts on it and writes the port to the engine, which
 * connects back; pulls then read what has arrived on the connection held in the stream's slot. The
 * slot's generation ties these steps together: each enable and disable raises it, so an accept
 * thread left over from an earlier enable drops its connection instead of storing it. The slot's
 * lock guards both the connection and the generation.
 */
#include "bridge/session/engines/loopback_streams.h"

#include "bridge/session/core/text.h"
#include "bridge/session/core/thread_name.h"
#include "bridge/session/engines/engine_mode.h"
#include "bridge/session/engines/engine_peer.h"
#include "bridge/session/engines/engine_transport.h"
#include "bridge/session/engines/shared_engine.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tovel_session_lib::vst3_host
{
BroadcastConn& MASTER_BCAST_CONN = *new BroadcastConn (std::make_shared<BroadcastSlot>());

namespace
{
    /** Empties the slot and moves its generation on; returns the new generation. */
    uint64_t close_slot (BroadcastSlot& slot)
    {
        // Both change under one lock, so an accept thread can never find the slot emptied but
        // still at its own generation.
        std::lock_guard<std::mutex> hold (slot.lock);
        slot.connection.reset();
        return ++slot.generation;
    }

    bool holds_connection (BroadcastSlot& slot)
    {
        std::lock_guard<std::mutex> hold (slot.lock);
        return slot.connection.valid();
    }

    /** A non-blocking listener on 127.0.0.1 with a port the system chose. */
    struct Listener
    {
        UniqueFd fd;
        uint16_t port = 0;
    };

    Result<Listener> listen_loopback()
    {
        UniqueFd fd (::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (! fd)
            return error (os_error_text (errno));
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port; getsockname below reads it back for the line
        // sent to the engine.
        addr.sin_port = 0;
        if (::bind (fd.get(), reinterpret_cast<sockaddr*> (&addr), sizeof addr) != 0 || ::listen (fd.get(), 4) != 0)
            return error (os_error_text (errno));
        socklen_t size = sizeof addr;
        if (::getsockname (fd.get(), reinterpret_cast<sockaddr*> (&addr), &size) != 0)
            return error (os_error_text (errno));
        const int flags = ::fcntl (fd.get(), F_GETFL);
        // Without this the accept loop would block until somebody connects and never look at its
        // deadline.
        if (flags < 0 || ::fcntl (fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
            return error (os_error_text (errno));
        return Listener { std::move (fd), ntohs (addr.sin_port) };
    }

    // Accepts, within the window, the first connection that comes from the engine; a stranger's
    // connection is closed and the wait goes on. The connection is kept only while the slot still
    // belongs to this enable.
    void run_accept (std::string name, BroadcastConn slot, UniqueFd listener, pid_t engine, uint64_t generation)
    {
        set_thread_name (name);
        // With a window of 3000 ms and a poll of 20 ms, a listener nobody connects to is looked at
        // about 150 times.
        const auto deadline = std::chrono::steady_clock::now() + STREAM_ACCEPT_WINDOW;
        for (;;)
        {
            UniqueFd conn (::accept4 (listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (conn)
            {
                if (! peer_is_process (conn.get(), engine))
                    continue;
                const int on = 1;
                (void) ::setsockopt (conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                // Comparing and storing happen under one lock: if this thread has generation 5 and
                // a disable has moved the slot to 6, the connection closes on return and the slot
                // stays empty.
                std::lock_guard<std::mutex> hold (slot->lock);
                if (slot->generation == generation)
                    slot->connection = std::move (conn);
                return;
            }
            // An interrupted call, or a connection that went away before it was accepted, says
            // nothing about the listener, so the loop tries again at once.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return;
            if (std::chrono::steady_clock::now() >= deadline)
                return;
            std::this_thread::sleep_for (STREAM_ACCEPT_POLL);
        }
    }

    void start_accept (std::string name, BroadcastConn slot, Listener listener, pid_t engine, uint64_t generation)
    {
        try
        {
            // The thread owns the listener and shares the slot, so neither depends on the caller
            // or on the track staying loaded.
            std::thread (run_accept, std::move (name), std::move (slot), std::move (listener.fd), engine, generation).detach();
        }
        catch (const std::system_error&)
        {
            // The listener closes with the failed thread's arguments; no stream can arrive.
        }
    }

    // Each read lands in `out` itself, 16 KiB at most at a time.
    void pull (BroadcastSlot& slot, uint64_t max, std::string& out)
    {
        const uint64_t budget = std::min (max, PULL_MAX_BYTES);
        if (budget == 0)
            return;
        // Held for the whole read, so that no disable can close the descriptor between two recv
        // calls; MSG_DONTWAIT keeps the hold short.
        std::lock_guard<std::mutex> hold (slot.lock);
        if (! slot.connection)
            return;
        const size_t start = out.size();
        size_t got = 0;
        while (got < budget)
        {
            const size_t want = static_cast<size_t> (std::min<uint64_t> (PULL_READ_BYTES, budget - got));
            // Grows by one read at a time: with 100 bytes already in `out` and a `max` of 20000,
            // the size goes to 16484 and, if that read comes back full, to 20100.
            out.resize (start + got + want);
            const ssize_t n = ::recv (slot.connection.get(), out.data() + start + got, want, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            // No data at the moment, the end of the stream and an error all end the pull alike;
            // what was read before still counts.
            if (n <= 0)
                break;
            got += static_cast<size_t> (n);
        }
        // Cuts off the room recv did not fill, so `out` ends at the last byte received.
        out.resize (start + got);
    }

    std::string pull (BroadcastSlot& slot, uint64_t max)
    {
        std::string out;
        pull (slot, max, out);
        return out;
    }

    pid_t shared_engine_pid()
    {
        std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
        return MULTI_PROC.engine ? MULTI_PROC.engine->child.pid() : -1;
    }
} // namespace

BroadcastConn multi_audio_conn (const std::string& id)
{
    // The track is looked up under the engine's lock, but the returned pointer shares the slot and
    // stays valid after the lock is released.
    std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
    const MultiTrack* track = multi_track (id);
    return track == nullptr ? nullptr : track->broadcast_conn;
}

Status enable_broadcast (const std::string& id, bool framed)
{
    const TrackStream found = mode_in_force().stream (id);
    if (! found.slot)
        return error (no_plugin (id));
    // A running stream is stopped first, and the pause gives the engine a moment to act on that
    // before it reads the new port.
    if (holds_connection (*found.slot))
    {
        (void) send (id, "broadcast 0");
        (void) close_slot (*found.slot);
        std::this_thread::sleep_for (std::chrono::milliseconds (30));
    }
    auto listener = listen_loopback();
    if (! listener)
        return error (listener.error());
    const uint16_t port = listener->port;
    // Taken before the thread starts, since the thread compares against it. It also shuts out an
    // accept thread still waiting from an earlier enable, which the check above misses because its
    // slot holds no connection yet.
    const uint64_t generation = close_slot (*found.slot);
    start_accept ("vst3-broadcast-accept-" + id, found.slot, std::move (*listener), found.engine, generation);
    // The port is listening already, so the engine may connect before the accept thread first
    // runs; the backlog keeps the connection for it.
    return send (id, "broadcast " + std::to_string (port) + (framed ? " framed" : ""));
}

Status disable_broadcast (const std::string& id)
{
    (void) send (id, "broadcast 0");
    // The generation moves even when no connection is held, so an accept still under way cannot
    // open the stream afterwards.
    if (const TrackStream found = mode_in_force().stream (id); found.slot)
        (void) close_slot (*found.slot);
    return {};
}

std::string pull_audio (const std::string& id, uint64_t max)
{
    std::string out;
    pull_audio_append (id, max, out);
    return out;
}

void pull_audio_append (const std::string& id, uint64_t max, std::string& out)
{
    if (const TrackStream found = mode_in_force().stream (id); found.slot)
        pull (*found.slot, max, out);
}

Status master_broadcast_enable()
{
    BroadcastConn slot = MASTER_BCAST_CONN;
    if (holds_connection (*slot))
    {
        multi_global_write ("master_broadcast 0");
        (void) close_slot (*slot);
        std::this_thread::sleep_for (std::chrono::milliseconds (30));
    }
    auto listener = listen_loopback();
    if (! listener)
        return error (listener.error());
    const uint16_t port = listener->port;
    const uint64_t generation = close_slot (*slot);
    start_accept ("vst3-master-bcast-accept", slot, std::move (*listener), shared_engine_pid(), generation);
    multi_global_write ("master_broadcast " + std::to_string (port));
    // Success means that the listener is open, not that the engine has connected.
    return {};
}

void master_broadcast_disable()
{
    multi_global_write ("master_broadcast 0");
    (void) close_slot (*MASTER_BCAST_CONN);
}

std::string master_broadcast_pull (uint64_t max) { return pull (*MASTER_BCAST_CONN, max); }

bool master_broadcast_supported()
{
    std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
    return MULTI_PROC.engine && MULTI_PROC.engine->mbcast;
}
} // namespace tovel_session_lib::vst3_host
