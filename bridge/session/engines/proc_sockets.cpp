/*
 * Reads the kernel's TCP socket tables and finds the processes that hold given sockets by walking
 * the descriptor links under /proc. The socket's inode joins the two halves: read_tcp_table puts
 * it in each row, and the two holder searches compare it with the inode named in a descriptor's
 * link. Both searches go through for_each_descriptor, which hands over one inode at a time until
 * its visitor returns true. Nothing is cached, so an answer is a snapshot that may be out of date
 * when it is used.
 */
#include "bridge/session/engines/proc_sockets.h"

#include "bridge/session/core/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <sstream>
#include <string_view>
#include <unistd.h>

namespace tovel_session_lib::proc_sockets
{
namespace
{
    // "0100007F:B8CF": the address words and the port, both in hex.
    bool split_endpoint (const std::string& field, std::string& address, std::uint16_t& port)
    {
        const auto colon = field.find (':');
        if (colon == std::string::npos)
            return false;
        char* end = nullptr;
        const unsigned long value = std::strtoul (field.c_str() + colon + 1, &end, 16);
        // The port must have at least one digit, end the text and fit 16 bits: "0100007F:B8CF"
        // gives 0xB8CF, that is 47311, while "0100007F:" and "0100007F:1B8CF" are refused.
        if (end == field.c_str() + colon + 1 || *end != 0 || value > 0xffff)
            return false;
        address = field.substr (0, colon);
        port = static_cast<std::uint16_t> (value);
        return true;
    }

    // The inode of a descriptor link "socket:[N]"; 0 for anything else.
    unsigned long socket_inode_of (const std::string& link)
    {
        const std::string_view text (link);
        if (! text.starts_with ("socket:[") || ! text.ends_with ("]"))
            return 0;
        // The 8 skips "socket:[", and the parse stops at the bracket: "socket:[4711]" gives 4711.
        return std::strtoul (link.c_str() + 8, nullptr, 10);
    }

    // Passes 0 for a descriptor that is not a socket. A folder that cannot be opened, because the
    // process has ended or belongs to another account, counts as one without descriptors.
    template <typename Visit>
    void for_each_descriptor (pid_t pid, Visit&& visit)
    {
        const std::string folder = "/proc/" + std::to_string (pid) + "/fd";
        DIR* dir = ::opendir (folder.c_str());
        if (! dir)
            return;
        while (const dirent* entry = ::readdir (dir))
        {
            if (entry->d_name[0] == '.')
                continue;
            char target[64];
            // readlink writes no terminator, so its return value bounds the text. A target cut at
            // 64 bytes is a path, as a socket link is far shorter.
            const ssize_t n = ::readlink ((folder + "/" + entry->d_name).c_str(), target, sizeof target);
            if (n > 0 && visit (socket_inode_of (std::string (target, static_cast<size_t> (n)))))
                break;
        }
        ::closedir (dir);
    }
} // namespace

std::optional<std::vector<TcpRow>> read_tcp_table (const char* table)
{
    const auto text = read_file (table);
    if (! text.ok())
        return std::nullopt;
    std::istringstream in (*text);
    std::vector<TcpRow> rows;
    std::string line;
    std::getline (in, line); // the heading
    while (std::getline (in, line))
    {
        std::istringstream fields (line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        TcpRow row;
        if (! (fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> row.inode))
            continue;
        if (! split_endpoint (local, row.local_address, row.local_port)
            || ! split_endpoint (remote, row.remote_address, row.remote_port))
            continue;
        row.state = static_cast<unsigned> (std::strtoul (state.c_str(), nullptr, 16));
        row.uid = static_cast<uid_t> (std::strtoul (uid.c_str(), nullptr, 10));
        // "00000000:00000000": bytes to send, then bytes to read, in hex.
        if (const auto colon = queues.find (':'); colon != std::string::npos)
        {
            // The parse stops at the colon, so this reads the first half alone:
            // "0000001A:00000000" gives 26 bytes to send.
            row.tx_queue = std::strtoull (queues.c_str(), nullptr, 16);
            row.rx_queue = std::strtoull (queues.c_str() + colon + 1, nullptr, 16);
        }
        rows.push_back (std::move (row));
    }
    return rows;
}

bool process_holds_socket (pid_t pid, unsigned long inode)
{
    bool found = false;
    // The assignment is also the visitor's answer, so the walk ends at the first match. Without
    // the test for 0, an inode argument of 0 would match any descriptor that is not a socket.
    for_each_descriptor (pid, [&] (unsigned long held) { return found = held != 0 && held == inode; });
    return found;
}

std::vector<pid_t> processes_holding (const std::vector<unsigned long>& inodes)
{
    std::vector<pid_t> holders;
    if (inodes.empty())
        return holders;
    DIR* proc = ::opendir ("/proc");
    if (! proc)
        return holders;
    while (const dirent* entry = ::readdir (proc))
    {
        char* end = nullptr;
        const long pid = std::strtol (entry->d_name, &end, 10);
        // Only wholly numeric names are processes; entries such as "self" or "net" are passed
        // over.
        if (end == entry->d_name || *end != 0 || pid <= 0)
            continue;
        bool holds = false;
        for_each_descriptor (static_cast<pid_t> (pid), [&] (unsigned long held) {
            return holds = held != 0 && std::find (inodes.begin(), inodes.end(), held) != inodes.end();
        });
        if (holds)
            holders.push_back (static_cast<pid_t> (pid));
    }
    ::closedir (proc);
    return holders;
}
} // namespace tovel_session_lib::proc_sockets
