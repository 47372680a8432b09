#include "bridge/session/engine_peer.h"

#include "bridge/session/proc_sockets.h"

#include <arpa/inet.h>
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

    // The peer's socket is the one whose own end is the peer address and whose far end is ours.
    std::optional<proc_sockets::TcpRow> peer_socket_row (int connection)
    {
        if (connection < 0)
            return std::nullopt;
        sockaddr_storage mine {}, theirs {};
        socklen_t mineSize = sizeof mine, theirsSize = sizeof theirs;
        if (::getsockname (connection, reinterpret_cast<sockaddr*> (&mine), &mineSize) != 0
            || ::getpeername (connection, reinterpret_cast<sockaddr*> (&theirs), &theirsSize) != 0)
            return std::nullopt;
        const auto local = endpoint_of (mine);
        const auto peer = endpoint_of (theirs);
        if (! local || ! peer)
            return std::nullopt;
        const char* table = mine.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
        // The kernel prints the table in pieces while other sockets come and go, so one reading
        // can pass over a row that is there all along.
        for (int reading = 0; reading < 3; ++reading)
            if (auto row = socket_row (table, *peer, *local))
                return row;
        return std::nullopt;
    }
} // namespace

bool peer_is_process (int connection, pid_t pid)
{
    if (pid <= 0)
        return false;
    const auto row = peer_socket_row (connection);
    return row && row->inode != 0 && proc_sockets::process_holds_socket (pid, row->inode);
}

std::optional<uid_t> peer_owner (int connection)
{
    const auto row = peer_socket_row (connection);
    if (! row)
        return std::nullopt;
    return row->uid;
}
} // namespace tovel_session_lib::vst3_host
