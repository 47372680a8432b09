/*
 * Finds the process listening on the bridge port, proves that it is this account's installed copy,
 * asks it to quit and waits until both the process and its hold on the port are gone. Each check
 * that fails returns an error before the quit request is sent, so a foreign or unidentified
 * listener is not disturbed. The wait has two stages that share one deadline.
 */
#include "bridge/shell/stop_owned.h"

#include "bridge/shell/control_socket.h"
#include "bridge/shell/installed_copy.h"
#include "bridge/shell/port_holder.h"
#include "bridge/shell/process_facts.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace bridge::shell
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovel_session_lib::error;
using tovel_session_lib::Result;

namespace
{
    // The timeout error below spells out "10 seconds", so change the two together.
    constexpr auto QUIT_WAIT = 10s;
    constexpr auto QUIT_POLL = 100ms;

    // Gone once it is reaped or a zombie (its listener is closed by then), or no longer the
    // installed copy of this account. A process in the middle of exiting has lost its executable
    // link but may still hold the port, so it counts as running.
    bool gone (pid_t pid, const fs::path& executable)
    {
        // During the wait the pid may be reused, so a different owner also means that the old
        // process has ended.
        const auto status = process_status (pid);
        if (! status || status->zombie || status->owner != ::geteuid())
            return true;
        const auto now = process_executable (pid);
        if (! now.ok())
            return false;
        std::error_code ec;
        const auto canonical = fs::canonical (*now, ec);
        // A path that no longer resolves counts as gone too. The caller still waits for the port
        // afterwards, so this alone does not report success.
        return ec || canonical != executable;
    }
} // namespace

Result<bool> stop_owned_running_instance (const fs::path& support_folder, std::uint16_t port)
{
    const std::string port_text = std::to_string (port);
    const auto listeners = listening_processes (port);
    if (! listeners.ok())
        return error ("inspect the Bridge listener in /proc: " + listeners.error());
    if (listeners->empty())
    {
        // An empty list does not prove that the port is free, so the port is tested as well.
        if (port_is_available (port))
            return false;
        return error ("port " + port_text + " is occupied, but its owner could not be proven to be Tovel Bridge; it was left untouched");
    }
    if (listeners->size() > 1)
    {
        std::string ids;
        for (const pid_t pid : *listeners)
            ids += (ids.empty() ? "" : ", ") + std::to_string (pid);
        return error ("port " + port_text + " has multiple listeners (" + ids + "); none were stopped");
    }

    const pid_t pid = listeners->front();
    const std::string pid_text = std::to_string (pid);
    const auto status = process_status (pid);
    if (! status)
        return error ("could not verify listener process " + pid_text + "; it was left untouched");
    // Checked before the executable is looked up, so that another account's process gets this
    // plain reason rather than a lookup error.
    if (status->owner != ::geteuid())
        return error ("listener process " + pid_text + " belongs to another account; it was left untouched");
    const auto executable = process_executable (pid);
    if (! executable.ok())
        return error (executable.error());
    const auto installed = validate_installed_executable (*executable);
    if (! installed.ok())
        return error ("port " + port_text + " is not held by this account's installed Tovel Bridge (" + installed.error()
                      + "); the listener was left untouched");

    // The request is addressed by support folder, not by pid, so the reply must still be checked.
    // Only the outcomes not refused below go on to the wait.
    const auto outcome = forward_to_running_instance (support_folder, ControlRequest::Quit);
    if (! outcome.ok())
        return error (outcome.error());
    if (*outcome == ForwardOutcome::NoInstance)
        return error ("the installed Bridge has no lifecycle Quit endpoint and was left running. For a legacy build, "
                      "quit it from its menu-bar item or end the tovel-bridge process in your system monitor, then retry; "
                      "kill it only if it does not finish.");
    if (*outcome == ForwardOutcome::DeliveredUninstalled)
        return error ("the running Bridge is not the installed copy; it was left running");

    // One limit for both loops: if the process takes 7 seconds to go, the port has 3 left. The
    // steady clock keeps changes of the system time out of it.
    const auto deadline = std::chrono::steady_clock::now() + QUIT_WAIT;
    while (! gone (pid, installed->executable_path))
    {
        // Tested after gone, so a process that ended right at the limit still counts as ended.
        if (std::chrono::steady_clock::now() >= deadline)
            return error ("installed Tovel Bridge did not finish its graceful Quit within 10 seconds; it was not force-killed");
        std::this_thread::sleep_for (QUIT_POLL);
    }
    // The leader turns zombie while its other threads may still be closing the listener, so the
    // port is given until the same deadline to come free.
    while (! port_is_available (port))
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return error ("Tovel Bridge exited, but another process now owns port " + port_text + "; that process was left untouched");
        // A tenth of the process poll, 10 ms, because the port is expected to follow soon after
        // the process.
        std::this_thread::sleep_for (QUIT_POLL / 10);
    }
    return true;
}
} // namespace bridge::shell
