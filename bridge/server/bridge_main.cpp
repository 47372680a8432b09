/*
 * Runs the whole life of the bridge process, from reading the launch options to stopping the
 * engine. A launch first tries the short tasks that end the process, then offers itself to a copy
 * that is already running, and only if there is none does it bind the port and become the bridge.
 * From then on a detached thread accepts connections, another applies settings, and the main
 * thread stays in the menu-bar loop. The control server and that loop are joined by the lifecycle
 * channel. The order of the steps matters: each relies on the checks and set-up before it.
 */
#include "bridge/server/bridge_main.h"

#include "bridge/server/bridge_actions.h"
#include "bridge/server/idle_teardown.h"
#include "bridge/server/launch_options.h"
#include "bridge/server/listener.h"
#include "bridge/server/log.h"
#include "bridge/server/notices.h"
#include "bridge/server/pairing.h"
#include "bridge/server/port_listener.h"
#include "bridge/server/quit_signals.h"
#include "bridge/server/session_services.h"
#include "bridge/server/stream_owners.h"
#include "bridge/server/version.h"
#include "bridge/server/vst3_host_binary.h"
#include "bridge/session/config_dir.h"
#include "bridge/session/thread_name.h"
#include "bridge/shell/connect_url.h"
#include "bridge/shell/control_socket.h"
#include "bridge/shell/device_fault_watcher.h"
#include "bridge/shell/installed_copy.h"
#include "bridge/shell/lifecycle_channel.h"
#include "bridge/shell/menu_bar_loop.h"
#include "bridge/shell/port_holder.h"
#include "bridge/shell/settings_apply.h"
#include "bridge/shell/stop_owned.h"
#include "bridge/shell/uninstall.h"
#include "bridge/shell/update_restart.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace bridge::server
{
namespace
{
    using tovel_session_lib::Result;
    using tovel_session_lib::Status;
    using tovel_session_lib::UniqueFd;

    const std::string PORT_TEXT = std::to_string (BRIDGE_PORT);

    const char* const NOTICE_INVALID_RESTART =
        "Tovel Bridge received an invalid restart request. Open it again from its install folder.";
    const char* const NOTICE_RESTART_FAILED = "Tovel Bridge could not safely finish its update restart.";
    const char* const NOTICE_LINK_REFUSED =
        "This Tovel Session link is not supported. Open Tovel Session and choose Connect again.";
    const char* const NOTICE_RUNNING_NOT_INSTALLED =
        "The running Tovel Bridge is not the installed copy. Quit it, then open Tovel Bridge from "
        "its install folder (/opt/tovel-bridge or ~/.local/opt/tovel-bridge).";
    const char* const NOTICE_UNREACHABLE =
        "Tovel Bridge could not reach its running instance. Check bridge.log, then open Tovel Bridge "
        "from its install folder.";
    const char* const NOTICE_OLDER_BRIDGE =
        "An older Tovel Bridge is already running and does not have the new menu-bar Quit control.\n\n"
        "Open your system monitor, select the tovel-bridge process and end it. If it will not close, "
        "kill it. Then reopen Tovel Bridge from its install folder. This only stops Tovel Bridge; "
        "leave other audio applications alone. Your browser pairings and project files are preserved.";
    // Second paragraph of the notice shown when the port is held by something other than an older
    // bridge; the first paragraph names the port.
    const char* const NOTICE_PORT_HELD_AFTER =
        "Tovel Bridge left that process untouched. Close the application yourself or choose another "
        "port for your local test. See bridge.log for details.";
    const char* const NOTICE_CONTROL_FAILED =
        "Tovel Bridge could not create its private single-instance control channel. Check permissions "
        "on its configuration folder and try again.";
    // Follows the text of the failed location check, so it must read well after any such message.
    const char* const NOTICE_INSTALL_GUIDANCE_AFTER =
        "Install Tovel Bridge into /opt/tovel-bridge or ~/.local/opt/tovel-bridge, replacing the old "
        "copy if asked, then open the installed copy.";

    // Settings leaves the switch and shares the final return, which also gives a value outside the
    // enumerators a defined result. Without a default label the compiler can warn when a new
    // enumerator is not handled.
    bridge::shell::ControlRequest control_request_for (LaunchRequest request)
    {
        switch (request)
        {
            case LaunchRequest::Connect: return bridge::shell::ControlRequest::Connect;
            case LaunchRequest::Restart: return bridge::shell::ControlRequest::Restart;
            case LaunchRequest::Settings: break;
        }
        return bridge::shell::ControlRequest::Settings;
    }

    // Flushed at once because stdout is block buffered when it goes to a pipe, and a program
    // reading the line should not have to wait for it.
    void write_stdout_line (const std::string& text)
    {
        std::fputs ((text + "\n").c_str(), stdout);
        std::fflush (stdout);
    }
} // namespace

// Exit codes: 0 for a normal end and also for launches that stop after a notice, 1 when the
// session services or the accept thread cannot start, 2 when the owned copy cannot be stopped or
// the engine is not found, 3 when another program holds the port.
int bridge_main (int argc, char** argv)
{
    // Writing to a connection the other side has closed then gives an error to the caller instead
    // of ending the process.
    std::signal (SIGPIPE, SIG_IGN);
    // Kept from the start: once an update replaces the file, /proc/self/exe no longer resolves.
    (void) bridge::shell::running_executable();
    // Stopping, forwarding and the control server all take this same folder. It is how separate
    // launches find each other, so they must agree on it.
    const auto support_folder = tovel_session_lib::config_dir();
    // The list keeps the program name at index 0, which is why the scan for a link in step 11
    // starts at 1.
    const auto options = LaunchOptions::parse (std::vector<std::string> (argv, argv + argc));

    // 1. Identity.
    if (options.identity)
    {
        // Answered before anything is logged or a running copy is contacted, so asking for the
        // identity leaves the bridge alone.
        write_stdout_line (identity_line());
        return 0;
    }

    // 2. Stop the owned copy.
    if (options.has ("--shutdown-owned"))
    {
        // Three outcomes: an error, true when a running copy confirmed that it quit, and false
        // when nothing was running. The last two both count as success.
        auto stopped = bridge::shell::stop_owned_running_instance (support_folder, BRIDGE_PORT);
        if (! stopped.ok())
        {
            std::fputs (("Could not safely stop Tovel Bridge: " + stopped.error() + "\n").c_str(), stderr);
            return 2;
        }
        write_stdout_line (*stopped ? "The installed Tovel Bridge confirmed Quit and released port " + PORT_TEXT + "."
                                    : "Tovel Bridge is not running on port " + PORT_TEXT + ".");
        return 0;
    }

    // 3. Update restart.
    bool update_restart = false;
    if (options.restart_requested)
    {
        // A restart request without a usable parent process is refused, since there would be no
        // old process whose exit could be checked.
        if (! options.restart_parent)
        {
            native_notice (NOTICE_INVALID_RESTART);
            return 0;
        }
        // Startup goes on only after the old process is known to have exited. Otherwise the bind
        // in step 12 could meet the port while that process still holds it.
        if (auto waited = bridge::shell::wait_for_restart_parent (*options.restart_parent, BRIDGE_PORT); ! waited.ok())
        {
            log_line ("[bridge] restart validation failed: " + waited.error());
            native_notice (std::string (NOTICE_RESTART_FAILED) + "\n\n" + waited.error());
            return 0;
        }
        log_line ("[bridge] verified old Bridge process " + std::to_string (*options.restart_parent) + " exited before startup");
        // Skips the hand-over in step 4, and later keeps the settings window closed unless it was
        // asked for.
        update_restart = true;
    }

    // 4. Hand the launch to a running copy.
    if (! update_restart && ! options.has ("--uninstall") && ! options.has ("--revoke-all") && ! options.has ("--finish-uninstall"))
    {
        // The launches excluded above do their work in this process, so they must not be handed
        // over. All others are offered to a running copy as Settings, Connect or Restart.
        LaunchRequest request = LaunchRequest::Settings;
        if (options.link)
        {
            // The link is checked before any contact, so an unsupported one never reaches the
            // running copy. Only the Connect request is passed on, not the link itself.
            if (! bridge::shell::parse_connect_url (*options.link))
            {
                native_notice (NOTICE_LINK_REFUSED);
                return 0;
            }
            request = LaunchRequest::Connect;
        }
        else
            request = launch_request_without_link (options);

        // An error or either kind of delivery ends this launch. Any other outcome falls through,
        // and this process goes on to become the bridge.
        auto outcome = bridge::shell::forward_to_running_instance (support_folder, control_request_for (request));
        if (! outcome.ok())
        {
            log_line ("[bridge] could not route request to the active instance: " + outcome.error());
            native_notice (NOTICE_UNREACHABLE);
            return 0;
        }
        if (*outcome == bridge::shell::ForwardOutcome::Delivered)
        {
            log_line ("[bridge] routed the launch request to the active process");
            return 0;
        }
        if (*outcome == bridge::shell::ForwardOutcome::DeliveredUninstalled)
        {
            log_line ("[bridge] routed the request, but the active process is not the installed copy");
            native_notice (NOTICE_RUNNING_NOT_INSTALLED);
            return 0;
        }
    }

    // 5. Removal helper.
    if (options.finish_uninstall_helper)
    {
        // Both uninstall steps come before the engine locator, so the bridge can be removed even
        // when its engine is missing.
        bridge::shell::finish_uninstall();
        return 0;
    }

    // 6. Uninstall.
    if (options.has ("--uninstall"))
    {
        // A failure is only logged; the exit code is 0 either way.
        if (auto scheduled = bridge::shell::schedule_uninstall(); ! scheduled.ok())
            log_line ("[bridge] uninstall failed: " + scheduled.error());
        return 0;
    }

    // 7. Banner.
    log_line (std::string ("Tovel Bridge v") + BRIDGE_VERSION + " \u2014 build " + build_id() + " \u2014 protocol v"
              + std::to_string (PROTOCOL_VERSION) + " \u2014 security v" + std::to_string (SECURITY_VERSION));

    // 8. Engine locator.
    const auto engine = vst3_host_binary();
    // Checked before the port is bound, so a bridge that could not play anything never starts to
    // accept connections.
    if (! engine.ok())
    {
        log_line ("FATAL: " + engine.error());
        return 2;
    }
    log_line ("engine: " + engine->string());

    // 9. Revoke all.
    if (options.has ("--revoke-all"))
    {
        // The pairings are revoked first and the result is put into words for the notice. The
        // process then ends without binding the port.
        native_notice (revoke_all_notice (revoke_all_pairings()));
        return 0;
    }

    // 10. Pairing count.
    if (const size_t paired = pairings().count(); paired > 0)
        log_line (std::to_string (paired) + " paired browser(s); they reconnect silently");
    else
        log_line ("no paired browsers \u2014 the first connection will ask for approval");

    // 11. Launch source.
    const bool quiet_start = options.has ("--startup");
    // True for the explicit flag or for the first argument that parses as a connect link. The loop
    // stops as soon as one is found.
    bool from_studio = options.has ("--from-web");
    for (size_t i = 1; i < options.args.size() && ! from_studio; ++i)
        from_studio = bridge::shell::parse_connect_url (options.args[i]);
    if (from_studio)
        log_line ("[bridge] launched from the studio (tovelsession: protocol)");

    // 12. Bind. From here on SIGTERM and SIGINT wait for the menu-bar loop as a Quit, so whoever
    // saw the listening line can rely on them; every thread started later inherits the mask.
    block_quit_signals();
    // Two launches can both find no running copy in step 4. The bind settles it: the one that does
    // not get the port ends in the branch below.
    auto listener = bind_loopback_listener (BRIDGE_PORT);
    if (! listener.ok())
    {
        using Holder = bridge::shell::PortHolder::Kind;
        // The holder is looked up only after the bind has failed. An older bridge gets its own
        // notice and exit code 0; every other holder gives exit code 3.
        const auto holder = bridge::shell::identify_port_holder (BRIDGE_PORT);
        if (holder.kind == Holder::OlderBridge)
        {
            log_line (std::string ("bind ") + BIND_ADDRESS + ":" + PORT_TEXT + " failed (" + listener.error()
                      + ") \u2014 another Tovel Bridge holds the port");
            native_notice (NOTICE_OLDER_BRIDGE);
            return 0;
        }
        // Adds the name only when the holder was identified as another service; otherwise the log
        // line carries no guess.
        const std::string by = holder.kind == Holder::OtherService ? " (answered by: " + holder.service + ")" : "";
        log_line ("FATAL: port " + PORT_TEXT + " is held by another program" + by + " \u2014 Tovel Bridge cannot start");
        native_notice ("Tovel Bridge could not start because port " + PORT_TEXT + " is held by another application.\n\n"
                       + NOTICE_PORT_HELD_AFTER);
        return 3;
    }

    // 13.
    log_line (std::string ("listening on ws://") + BIND_ADDRESS + ":" + PORT_TEXT);

    // 14. Control channel.
    auto [sender, receiver] = bridge::shell::lifecycle_channel();
    // Started only after the bind, so a launch that lost the port does not set up a control
    // channel. The server gets the sending end and the menu-bar loop the receiving end, which is
    // how a later launch's request reaches the main thread.
    auto control = bridge::shell::start_control_server (support_folder, sender);
    if (! control.ok())
    {
        log_line ("[bridge] could not start the single-instance control channel: " + control.error());
        native_notice (NOTICE_CONTROL_FAILED);
        return 0;
    }

    // 15. Accept thread, which owns the listener, once the sessions' services are in place.
    if (auto wired = wire_session_services(); ! wired.ok())
    {
        log_line ("FATAL: " + wired.error());
        return 1;
    }
    // Set before the accept thread starts, so no session can run without it.
    install_uninstall_scheduler (bridge::shell::schedule_uninstall);
    try
    {
        // The descriptor moves into the thread and stays open for as long as serve runs. The
        // listener variable must not be used after this point. If no thread can be created,
        // std::thread throws and the launch fails, since a bridge that accepts nothing is of no
        // use.
        std::thread ([fd = std::move (*listener)]() mutable {
            tovel_session_lib::set_thread_name ("tovel-accept");
            serve (fd.get());
        }).detach();
    }
    catch (const std::system_error&)
    {
        log_line ("FATAL: spawn accept loop");
        return 1;
    }

    // 16. Settings watchers; with --settings the window, open at once, refreshes the device cache.
    try
    {
        // Unlike the accept thread, this one is optional: if it cannot be created the exception is
        // swallowed and the bridge runs on without it.
        std::thread ([refresh = ! options.has ("--settings")] {
            tovel_session_lib::set_thread_name ("bridge-settings-apply");
            bridge::shell::watch_engine_and_apply_settings (refresh);
        }).detach();
    }
    catch (const std::system_error&)
    {
    }
    // 17.
    bridge::shell::settings::watch_device_faults();

    // 18. Installed-location check.
    if (std::getenv ("TOVEL_BRIDGE_PACKAGE_VALIDATION") == nullptr)
    {
        // Setting the variable to any value, even an empty one, skips the check. A wrong location
        // only brings up a notice; the bridge keeps running.
        if (auto installed = bridge::shell::installed_bundle_for_current_process(); ! installed.ok())
        {
            log_line ("[bridge] installation guidance: " + installed.error());
            native_notice (installed.error() + "\n\n" + NOTICE_INSTALL_GUIDANCE_AFTER);
        }
    }

    // 19-20. The menu-bar loop keeps the main thread until a quit or an update restart; it
    // removes the control socket when it ends.
    const bool show_settings = bridge::shell::ui::settings_window_requested (options.args)
                               || ! (update_restart || from_studio || quiet_start);
    // An explicit request for the window wins. Otherwise it opens only on a plain start: with
    // --startup, after an update restart or from the studio it stays closed. Both channel ends are
    // moved in and must not be used afterwards.
    bridge::shell::ui::run_menu_bar_loop (show_settings, std::move (sender), std::move (receiver), *control);

    // 21.
    shutdown_engine ("Tovel Bridge app exited");
    // The accept and settings threads were detached and nothing joins them; they end with the
    // process.
    return 0;
}
} // namespace bridge::server
