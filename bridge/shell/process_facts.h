#pragma once
// What the shell reads about other processes, from /proc: owner, zombie state, executable, and
// which processes listen on a TCP port.

#include "bridge/session/core/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace bridge::shell
{
/** A process's owner and state, from /proc/<pid>/status. */
struct ProcessStatus
{
    uid_t owner = 0; // the effective user id
    bool zombie = false;
};

/** The status of the process, or nothing when it cannot be read (gone, or not ours to see). */
std::optional<ProcessStatus> process_status (pid_t pid);

/** The executable behind /proc/<pid>/exe, without the " (deleted)" the kernel adds once the
    file has been replaced; the system's error text when the link cannot be read. */
tovel_session_lib::Result<std::filesystem::path> executable_link (pid_t pid);

/** executable_link, with the one error "the process executable path is unavailable". */
tovel_session_lib::Result<std::filesystem::path> process_executable (pid_t pid);

/** False only when the process certainly does not exist (signal 0 reports no such process). */
bool process_exists (pid_t pid);

/** The processes holding a listening TCP socket on the port (IPv4 or IPv6), each once, in the
    order found; "read <table>: <system error>" when the socket tables cannot be read. Only
    processes whose descriptors this account may see are found. */
tovel_session_lib::Result<std::vector<pid_t>> listening_processes (std::uint16_t port);
} // namespace bridge::shell
