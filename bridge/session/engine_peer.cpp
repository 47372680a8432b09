#include "bridge/session/engine_peer.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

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

    bool same (const std::string& field, const Endpoint& e)
    {
        const auto colon = field.find (':');
        if (colon == std::string::npos || field.substr (0, colon) != e.address)
            return false;
        try
        {
            return std::stoul (field.substr (colon + 1), nullptr, 16) == e.port;
        }
        catch (...)
        {
            return false;
        }
    }

    // The inode of the socket whose local end is `local` and remote end `remote`; 0 when none.
    unsigned long socket_inode (const char* table, const Endpoint& local, const Endpoint& remote)
    {
        std::ifstream in (table);
        std::string line;
        std::getline (in, line); // the heading
        while (std::getline (in, line))
        {
            std::istringstream fields (line);
            std::string slot, localField, remoteField, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            if (! (fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            if (same (localField, local) && same (remoteField, remote))
                return inode;
        }
        return 0;
    }

    bool process_holds (pid_t pid, unsigned long inode)
    {
        const std::string folder = "/proc/" + std::to_string (pid) + "/fd";
        DIR* dir = ::opendir (folder.c_str());
        if (! dir)
            return false;
        const std::string wanted = "socket:[" + std::to_string (inode) + "]";
        bool found = false;
        while (const dirent* entry = ::readdir (dir))
        {
            if (entry->d_name[0] == '.')
                continue;
            char target[64];
            const ssize_t n = ::readlink ((folder + "/" + entry->d_name).c_str(), target, sizeof target);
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
    return inode != 0 && process_holds (pid, inode);
}
} // namespace tovel_session_lib::vst3_host
