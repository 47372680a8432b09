#include "bridge/session/engine_peer.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace tovel_session_lib::vst3_host
{
namespace
{
    struct Endpoint
    {
        uint32_t address = 0; // as stored in s_addr
        uint16_t port = 0;    // host order
    };

    std::optional<Endpoint> endpoint_of (const sockaddr_storage& storage)
    {
        if (storage.ss_family == AF_INET)
        {
            const auto& in = reinterpret_cast<const sockaddr_in&> (storage);
            return Endpoint { in.sin_addr.s_addr, ntohs (in.sin_port) };
        }
        if (storage.ss_family == AF_INET6)
        {
            const auto& in6 = reinterpret_cast<const sockaddr_in6&> (storage);
            if (! IN6_IS_ADDR_V4MAPPED (&in6.sin6_addr))
                return std::nullopt;
            uint32_t v4 = 0;
            std::memcpy (&v4, in6.sin6_addr.s6_addr + 12, 4);
            return Endpoint { v4, ntohs (in6.sin6_port) };
        }
        return std::nullopt;
    }

    // "0100007F:1F90" (tcp) or 32 hex digits and the port (tcp6, IPv4-mapped only).
    std::optional<Endpoint> parse_proc_endpoint (const std::string& text)
    {
        const auto colon = text.find (':');
        if (colon == std::string::npos)
            return std::nullopt;
        std::string address = text.substr (0, colon);
        if (address.size() == 32)
        {
            if (address.compare (0, 24, "0000000000000000FFFF0000") != 0)
                return std::nullopt;
            address = address.substr (24);
        }
        if (address.size() != 8)
            return std::nullopt;
        char* end = nullptr;
        const unsigned long a = std::strtoul (address.c_str(), &end, 16);
        if (*end != '\0')
            return std::nullopt;
        const std::string port = text.substr (colon + 1);
        const unsigned long p = std::strtoul (port.c_str(), &end, 16);
        if (port.empty() || *end != '\0' || p > 0xFFFF)
            return std::nullopt;
        return Endpoint { static_cast<uint32_t> (a), static_cast<uint16_t> (p) };
    }

    bool same (const Endpoint& a, const Endpoint& b) { return a.address == b.address && a.port == b.port; }

    // The inode of the socket whose own end is `local` and whose far end is `remote`.
    std::optional<std::string> socket_inode (const Endpoint& local, const Endpoint& remote)
    {
        for (const char* table : { "/proc/net/tcp", "/proc/net/tcp6" })
        {
            std::ifstream in (table);
            std::string row;
            std::getline (in, row); // header
            while (std::getline (in, row))
            {
                std::istringstream fields (row);
                std::string slot, own, far, state, queues, timer, retransmits, uid, timeout, inode;
                if (! (fields >> slot >> own >> far >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                    continue;
                const auto ownEnd = parse_proc_endpoint (own);
                const auto farEnd = parse_proc_endpoint (far);
                if (ownEnd && farEnd && same (*ownEnd, local) && same (*farEnd, remote) && inode != "0")
                    return inode;
            }
        }
        return std::nullopt;
    }

    bool process_holds_socket (pid_t pid, const std::string& inode)
    {
        const std::string folder = "/proc/" + std::to_string (pid) + "/fd";
        DIR* dir = ::opendir (folder.c_str());
        if (! dir)
            return false;
        const std::string wanted = "socket:[" + inode + "]";
        bool found = false;
        while (const dirent* entry = ::readdir (dir))
        {
            if (entry->d_name[0] == '.')
                continue;
            char target[128];
            const std::string link = folder + "/" + entry->d_name;
            const ssize_t n = ::readlink (link.c_str(), target, sizeof target);
            if (n > 0 && std::string_view (target, static_cast<size_t> (n)) == wanted)
            {
                found = true;
                break;
            }
        }
        ::closedir (dir);
        return found;
    }
} // namespace

bool is_engine_peer (int connected_fd, pid_t engine_pid)
{
    if (connected_fd < 0 || engine_pid <= 0)
        return false;
    sockaddr_storage ours {}, theirs {};
    socklen_t oursSize = sizeof ours, theirsSize = sizeof theirs;
    if (::getsockname (connected_fd, reinterpret_cast<sockaddr*> (&ours), &oursSize) != 0
        || ::getpeername (connected_fd, reinterpret_cast<sockaddr*> (&theirs), &theirsSize) != 0)
        return false;
    const auto local = endpoint_of (ours);
    const auto peer = endpoint_of (theirs);
    if (! local || ! peer)
        return false;
    // The engine's end of this connection has the peer's address as its own.
    const auto inode = socket_inode (*peer, *local);
    return inode && process_holds_socket (engine_pid, *inode);
}
} // namespace tovel_session_lib::vst3_host
