/*
 * Hands the bridge over from a running copy to the installed one, with the old process number
 * passed on the command line. The old side spawns the new process first and shuts its engine down
 * only when that has worked. The new side then polls its parent and the port together, and
 * succeeds once the parent no longer counts as running and the port is free.
 */
#include "bridge/shell/update_restart.h"

#include "bridge/base/log.h"
#include "bridge/server/idle_teardown.h"
#include "bridge/session/core/child_process.h"
#include "bridge/shell/installed_copy.h"
#include "bridge/shell/port_holder.h"
#include "bridge/shell/process_facts.h"

#include <chrono>
#include <climits>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace bridge::shell
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovel_session_lib::error;
using tovel_session_lib::Status;

namespace
{
    constexpr auto RESTART_WAIT = 30s;
    constexpr auto RESTART_POLL = 100ms;

    fs::path canonical_or_as_read (const fs::path& path)
    {
        // A path that cannot be resolved, such as one whose file is gone, is compared as it was
        // read; the error code keeps canonical() from throwing.
        std::error_code ec;
        auto canonical = fs::canonical (path, ec);
        return ec ? path : canonical;
    }
} // namespace

Status restart_after_update()
{
    const auto installed = installed_bundle_for_current_process();
    if (! installed.ok())
        return error (installed.error()
                      + "\n\nInstall Tovel Bridge into ~/.local/opt/tovel-bridge or /opt/tovel-bridge, open that copy, "
                        "and use Restart after update there.");
    using tovel_session_lib::process::Stdio;
    auto started = tovel_session_lib::process::Child::spawn (
        { { installed->executable_path.string(), "--wait-for-restart-parent", std::to_string (::getpid()) },
          Stdio::Inherit, Stdio::Inherit, Stdio::Inherit });
    if (! started.ok())
        return error ("Tovel Bridge could not start the updated installed copy.\n\n" + started.error()
                      + "\n\nQuit Tovel Bridge from its menu bar, then open it from its install folder.");
    // Read before detach() gives the child up, as the log line still needs it.
    const pid_t pid = started->pid();
    started->detach();
    bridge::base::log_line ("[bridge] launched updated Bridge pid " + std::to_string (pid) + " from "
                              + installed->executable_path.string() + " (install folder " + installed->bundle_path.string() + ")");
    bridge::server::shutdown_engine ("Restart after update");
    return {};
}

Status wait_for_restart_parent (std::uint32_t pid_number, std::uint16_t port)
{
    const auto installed = installed_bundle_for_current_process();
    if (! installed.ok())
        return error (installed.error());
    // The range is checked before the cast to a signed type, where 4294967295 would turn into -1.
    if (pid_number < 1 || pid_number > static_cast<std::uint32_t> (INT_MAX) || static_cast<pid_t> (pid_number) == ::getpid())
        return error ("invalid Bridge restart parent process");
    const auto pid = static_cast<pid_t> (pid_number);

    const auto deadline = std::chrono::steady_clock::now() + RESTART_WAIT;
    for (;;)
    {
        bool old_copy_running = false;
        // When a parent ends, its child is given another one, so a different number here means the
        // old copy is gone, even if its pid has been reused.
        if (::getppid() == pid)
        {
            // If the status cannot be read although the process exists, the port decides: while it
            // is taken, the old copy counts as running.
            if (const auto status = process_status (pid))
            {
                if (status->owner != ::geteuid())
                    return error ("the process being replaced belongs to another account");
                // A zombie has already ended and only awaits its parent's wait call, so from here
                // on only the port matters.
                if (! status->zombie)
                {
                    const auto executable = process_executable (pid);
                    if (! executable.ok())
                        return error ("verify the Bridge process being replaced: " + executable.error());
                    if (canonical_or_as_read (*executable) != installed->executable_path)
                        return error ("the process being replaced does not belong to this installed Tovel Bridge");
                    old_copy_running = true;
                }
            }
            else if (process_exists (pid))
                old_copy_running = ! port_is_available (port);
        }
        // Both conditions are needed: the old copy may still be closing down after the port is
        // free, and the port may stay taken after it has ended.
        if (! old_copy_running && port_is_available (port))
            return {};
        // Tested after the check above, so a handover completed in the last round still succeeds.
        if (std::chrono::steady_clock::now() >= deadline)
            return error ("the old Bridge did not release its listener; use its menu-bar Quit item and retry");
        std::this_thread::sleep_for (RESTART_POLL);
    }
}
} // namespace bridge::shell
