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

    // The socket whose own end is `local` and far end `remote`; 0 when none.
    unsigned long socket_inode (const char* table, const Endpoint& local, const Endpoint& remote)
    {
        const auto rows = proc_sockets::read_tcp_table (table);
        if (! rows)
            return 0;
        for (const auto& row : *rows)
            if (row.local_address == local.address && row.local_port == local.port
                && row.remote_address == remote.address && row.remote_port == remote.port)
                return row.inode;
        return 0;
    }
} // namespace

bool peer_is_process (int connection, pid_t pid)
{
    if (connection < 0 || pid <= 0)
        return false;
    sockaddr_storage mine {}, theirs {};
    socklen_t mineSize = sizeof mine, theirsSize = sizeof theirs;
    if (::getsockname (connection, reinterpret_cast<sockaddr*> (&mine), &mineSize) != 0
        || ::getpeername (connection, reinterpret_cast<sockaddr*> (&theirs), &theirsSize) != 0)
        return false;
    const auto local = endpoint_of (mine);
    const auto peer = endpoint_of (theirs);
    if (! local || ! peer)
        return false;
    // The peer's socket is the one whose own end is the peer address and whose far end is ours.
    const char* table = mine.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
    const unsigned long inode = socket_inode (table, *peer, *local);
    return inode != 0 && proc_sockets::process_holds_socket (pid, inode);
}
} // namespace tovel_session_lib::vst3_host
