#include "bridge/session/engines/engine_peer.h"

#include "bridge/session/engines/proc_sockets.h"
#include "bridge/session/engines/socket_diag.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>

namespace tovel_session_lib::vst3_host
{
namespace
{
    /** An endpoint as /proc/net/tcp{,6} prints it: the address words in hex as stored, the port. */
    struct Endpoint
    {
        std::string address;
        uint16_t port = 0;
    };

    std::string hex_words (const void* bytes, size_t size)
    {
        // The kernel prints each 32-bit word of the address as a native integer.
        std::string out;
        char text[9];
        for (size_t at = 0; at < size; at += 4)
        {
            uint32_t word = 0;
            std::memcpy (&word, static_cast<const char*> (bytes) + at, 4);
            std::snprintf (text, sizeof text, "%08X", word);
            out += text;
        }
        return out;
    }

    std::optional<Endpoint> endpoint_of (const sockaddr_storage& addr)
    {
        if (addr.ss_family == AF_INET)
        {
            const auto& in = reinterpret_cast<const sockaddr_in&> (addr);
            return Endpoint { hex_words (&in.sin_addr, 4), ntohs (in.sin_port) };
        }
        if (addr.ss_family == AF_INET6)
        {
            const auto& in = reinterpret_cast<const sockaddr_in6&> (addr);
            return Endpoint { hex_words (&in.sin6_addr, 16), ntohs (in.sin6_port) };
        }
        return std::nullopt;
    }

    // The row of the socket whose own end is `local` and far end `remote`.
    std::optional<proc_sockets::TcpRow> socket_row (const char* table, const Endpoint& local, const Endpoint& remote)
    {
        auto rows = proc_sockets::read_tcp_table (table);
        if (! rows)
            return std::nullopt;
        for (auto& row : *rows)
            if (row.local_address == local.address && row.local_port == local.port
                && row.remote_address == remote.address && row.remote_port == remote.port)
                return std::move (row);
        return std::nullopt;
    }

    // The peer's socket as /proc/net/tcp{,6} prints it: the one whose own end is the peer address
    // and whose far end is ours. Every socket of the machine is read to find it.
    std::optional<socket_diag::SocketFacts> peer_in_table (const sockaddr_storage& mine, const sockaddr_storage& theirs)
    {
        const auto local = endpoint_of (mine);
        const auto peer = endpoint_of (theirs);
        if (! local || ! peer)
            return std::nullopt;
        const char* table = mine.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
        // The kernel prints the table in pieces while other sockets come and go, so one reading
        // can pass over a row that is there all along.
        for (int reading = 0; reading < 3; ++reading)
            if (auto row = socket_row (table, *peer, *local))
                return socket_diag::SocketFacts { row->uid, row->inode };
        return std::nullopt;
    }

    // Whether the kernel's socket diagnostics answer here. A kernel without its TCP handler says
    // "no such socket" to every lookup, so the first such answer is checked once against a socket
    // that is there for certain: our own end of the connection.
    enum class Diagnostics { unknown, working, missing };
    std::atomic<Diagnostics> DIAGNOSTICS { Diagnostics::unknown };

    std::optional<socket_diag::SocketFacts> peer_socket (int connection)
    {
        if (connection < 0)
            return std::nullopt;
        sockaddr_storage mine {}, theirs {};
        socklen_t mineSize = sizeof mine, theirsSize = sizeof theirs;
        if (::getsockname (connection, reinterpret_cast<sockaddr*> (&mine), &mineSize) != 0
            || ::getpeername (connection, reinterpret_cast<sockaddr*> (&theirs), &theirsSize) != 0)
            return std::nullopt;
        if (DIAGNOSTICS.load() != Diagnostics::missing)
        {
            // An error (no descriptor left for the question) falls back to the table this once.
            if (const auto asked = socket_diag::tcp_socket (theirs, mine); asked.ok())
            {
                if (*asked || DIAGNOSTICS.load() == Diagnostics::working)
                {
                    DIAGNOSTICS.store (Diagnostics::working);
                    return *asked;
                }
                const auto own = socket_diag::tcp_socket (mine, theirs);
                if (own.ok() && *own)
                {
                    DIAGNOSTICS.store (Diagnostics::working);
                    return std::nullopt;
                }
                if (own.ok())
                    DIAGNOSTICS.store (Diagnostics::missing);
            }
        }
        return peer_in_table (mine, theirs);
    }
} // namespace

bool peer_is_process (int connection, pid_t pid)
{
    if (pid <= 0)
        return false;
    const auto peer = peer_socket (connection);
    return peer && peer->inode != 0 && proc_sockets::process_holds_socket (pid, peer->inode);
}

std::optional<uid_t> peer_owner (int connection)
{
    const auto peer = peer_socket (connection);
    // A socket no process holds any more is reported as root's: it has no owner.
    if (! peer || peer->inode == 0)
        return std::nullopt;
    return peer->uid;
}
} // namespace tovel_session_lib::vst3_host
