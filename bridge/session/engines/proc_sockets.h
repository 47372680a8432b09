#pragma once
// The kernel's TCP socket tables (/proc/net/tcp and tcp6) and which processes hold a socket.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tovel_session_lib::proc_sockets
{
/** The TCP state the tables print for a listening socket. */
inline constexpr unsigned LISTEN_STATE = 0x0A;

/** One row: each address as the table prints it (its 32-bit words in hex), the ports, the
    state, the bytes queued to send and to read, the account that owns the socket and its inode. */
struct TcpRow
{
    std::string local_address;
    std::uint16_t local_port = 0;
    std::string remote_address;
    std::uint16_t remote_port = 0;
    unsigned state = 0;
    std::uint64_t tx_queue = 0;
    std::uint64_t rx_queue = 0;
    uid_t uid = 0;
    unsigned long inode = 0;
};

/** The rows of one table ("/proc/net/tcp" or "/proc/net/tcp6"); nothing when it cannot be
    opened (errno tells why). Malformed rows are skipped. */
std::optional<std::vector<TcpRow>> read_tcp_table (const char* table);

/** True when one of the process's descriptors is the socket with this inode. */
bool process_holds_socket (pid_t pid, unsigned long inode);

/** Every process (among those whose descriptors this account may see) that holds one of the
    sockets, each once, in the order of /proc. */
std::vector<pid_t> processes_holding (const std::vector<unsigned long>& inodes);
} // namespace tovel_session_lib::proc_sockets
