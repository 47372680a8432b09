/*
 * Answers questions about other processes from the /proc file system and from signal 0. The
 * answers are snapshots: a process may end, or its pid be reused, right after the call. To find
 * the listeners on a port, the socket tables are first reduced to inode numbers, which are then
 * matched to the processes that hold them.
 */
#include "bridge/shell/process_facts.h"

#include "bridge/session/core/file_io.h"
#include "bridge/session/core/text.h"
#include "bridge/session/engines/proc_sockets.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace bridge::shell
{
namespace proc_sockets = tovel_session_lib::proc_sockets;
using tovel_session_lib::error;
using tovel_session_lib::Result;

std::optional<ProcessStatus> process_status (pid_t pid)
{
    const auto text = tovel_session_lib::read_file ("/proc/" + std::to_string (pid) + "/status");
    if (! text.ok())
        return std::nullopt;
    std::istringstream in (*text);
    ProcessStatus status;
    // Both lines must have been read: the defaults, owner 0 and not a zombie, would otherwise pass
    // off an incomplete text as a live root process.
    bool owner_seen = false, state_seen = false;
    for (std::string line; std::getline (in, line);)
    {
        if (line.starts_with ("State:"))
        {
            // "State:\tZ (zombie)" gives "Z"; extraction skips the tab and stops at the space.
            std::istringstream fields (line.substr (6));
            std::string state;
            fields >> state;
            status.zombie = state == "Z";
            state_seen = ! state.empty();
        }
        else if (line.starts_with ("Uid:"))
        {
            // Real, effective, saved, file-system: the effective id is the one that acts.
            std::istringstream fields (line.substr (4));
            unsigned long real = 0, effective = 0;
            // For "Uid:\t1000\t0\t0\t0" the owner is 0, not 1000.
            owner_seen = static_cast<bool> (fields >> real >> effective);
            status.owner = static_cast<uid_t> (effective);
        }
    }
    if (! owner_seen || ! state_seen)
        return std::nullopt;
    return status;
}

Result<std::filesystem::path> executable_link (pid_t pid)
{
    const std::string link = "/proc/" + std::to_string (pid) + "/exe";
    char target[4096];
    const ssize_t n = ::readlink (link.c_str(), target, sizeof target);
    if (n < 0)
        return error (tovel_session_lib::os_error_text (errno));
    // readlink cuts a long target without an error and adds no terminator. A full buffer may
    // therefore be a cut path and is refused; 4095 bytes is the longest accepted.
    if (static_cast<size_t> (n) == sizeof target)
        return error (tovel_session_lib::os_error_text (ENAMETOOLONG));
    std::string path (target, static_cast<size_t> (n));
    if (constexpr std::string_view deleted = " (deleted)"; path.ends_with (deleted))
        path.resize (path.size() - deleted.size());
    return std::filesystem::path (path);
}

Result<std::filesystem::path> process_executable (pid_t pid)
{
    auto path = executable_link (pid);
    if (! path.ok())
        return error ("the process executable path is unavailable");
    return path;
}

// A refusal for lack of permission (EPERM) still proves that the process exists, so only ESRCH
// counts as absence.
bool process_exists (pid_t pid) { return ::kill (pid, 0) == 0 || errno != ESRCH; }

Result<std::vector<pid_t>> listening_processes (std::uint16_t port)
{
    std::vector<unsigned long> inodes;
    // Both tables are needed: an IPv6 socket that also accepts IPv4 connections is listed in tcp6
    // alone.
    for (const char* table : { "/proc/net/tcp", "/proc/net/tcp6" })
    {
        const auto rows = proc_sockets::read_tcp_table (table);
        if (! rows)
        {
            // A kernel without IPv6 has no tcp6 table.
            if (errno == ENOENT && std::string_view (table) == "/proc/net/tcp6")
                continue;
            return error ("read " + std::string (table) + ": " + tovel_session_lib::os_error_text (errno));
        }
        // Inode 0 identifies no socket, so such a row cannot lead to a holder.
        for (const auto& row : *rows)
            if (row.state == proc_sockets::LISTEN_STATE && row.local_port == port && row.inode != 0)
                inodes.push_back (row.inode);
    }
    return proc_sockets::processes_holding (inodes);
}
} // namespace bridge::shell
