/*
 * Runs one launch of the bridge, from the command line to the exit code. bridge_main() first
 * serves the launches that end early: printing the identity, stopping a running copy, handing the
 * request to one, uninstalling and revoking. Otherwise this process becomes the running bridge: it
 * blocks the quit signals, binds the port, opens the control channel, starts the accept thread and
 * the settings watchers, and stays in the menu-bar loop until that ends. The order matters,
 * because later steps rely on what earlier ones have ruled out or set up.
 */
#include "bridge/main/bridge_main.h"

#include "bridge/base/log.h"
#include "bridge/base/notices.h"
#include "bridge/server/commands/bridge_actions.h"
#include "bridge/server/idle_teardown.h"
#include "bridge/server/launch_options.h"
#include "bridge/server/network/listener.h"
#include "bridge/server/protocol/pairing.h"
#include "bridge/server/network/port_listener.h"
#include "bridge/server/quit_signals.h"
#include "bridge/server/session_services.h"
#include "bridge/server/commands/stream_owners.h"
#include "bridge/server/version.h"
#include "bridge/server/vst3_host_binary.h"
#include "bridge/session/core/config_dir.h"
#include "bridge/session/core/thread_name.h"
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
#include <filesystem>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace bridge::shell
{
using namespace bridge::server;
using bridge::base::log_line;
using bridge::base::native_notice;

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
    // Second paragraph of a notice; refuse_held_port() puts the sentence that names the port in
    // front of it.
    const char* const NOTICE_PORT_HELD_AFTER =
        "Tovel Bridge left that process untouched. Close the application yourself or choose another "
        "port for your local test. See bridge.log for details.";
    const char* const NOTICE_CONTROL_FAILED =
        "Tovel Bridge could not create its private single-instance control channel. Check permissions "
        "on its configuration folder and try again.";
    const char* const NOTICE_INSTALL_GUIDANCE_AFTER =
        "Install Tovel Bridge into /opt/tovel-bridge or ~/.local/opt/tovel-bridge, replacing the old "
        "copy if asked, then open the installed copy.";

    ControlRequest control_request_for (LaunchRequest request)
    {
        switch (request)
        {
            case LaunchRequest::Connect: return ControlRequest::Connect;
            case LaunchRequest::Restart: return ControlRequest::Restart;
            // Settings leaves the switch and shares the return below, which also gives any other
            // value a defined result. There is no default label, so a compiler can warn when a new
            // LaunchRequest is not handled.
            case LaunchRequest::Settings: break;
        }
        return ControlRequest::Settings;
    }

    void write_stdout_line (const std::string& text)
    {
        std::fputs ((text + "\n").c_str(), stdout);
        // When stdout is a pipe it is buffered in blocks; the flush lets a waiting reader have the
        // line at once.
        std::fflush (stdout);
    }

    /** The exit code when a step ends the launch; nothing when the start-up goes on. */
    using LaunchEnd = std::optional<int>;

    // Serves --shutdown-owned. The result has three outcomes: an error gives exit code 2 and a
    // message on stderr, true means a running copy was stopped, and false means none was running.
    // The last two both exit with 0, since the port has no running bridge on it either way.
    int stop_owned_copy (const std::filesystem::path& support_folder)
    {
        auto stopped = stop_owned_running_instance (support_folder, BRIDGE_PORT);
        if (! stopped.ok())
        {
            std::fputs (("Could not safely stop Tovel Bridge: " + stopped.error() + "\n").c_str(), stderr);
            return 2;
        }
        write_stdout_line (*stopped ? "The installed Tovel Bridge confirmed Quit and released port " + PORT_TEXT + "."
                                    : "Tovel Bridge is not running on port " + PORT_TEXT + ".");
        return 0;
    }

    // An update restart starts only once the old process has ended and freed the port.
    LaunchEnd wait_for_old_copy (const LaunchOptions& options)
    {
        // A restart was asked for without a usable parent process to wait for, so there is nothing
        // to verify. The user is told and the launch ends with 0.
        if (! options.restart_parent)
        {
            native_notice (NOTICE_INVALID_RESTART);
            return 0;
        }
        // On an error the launch ends here and does not go on to bind the port, which the old
        // process may still hold. The reason goes to the log and into the notice.
        if (auto waited = wait_for_restart_parent (*options.restart_parent, BRIDGE_PORT); ! waited.ok())
        {
            log_line ("[bridge] restart validation failed: " + waited.error());
            native_notice (std::string (NOTICE_RESTART_FAILED) + "\n\n" + waited.error());
            return 0;
        }
        log_line ("[bridge] verified old Bridge process " + std::to_string (*options.restart_parent) + " exited before startup");
        return std::nullopt;
    }

    // Uninstalling and revoking are done by this process whatever else runs.
    bool runs_here_whatever_runs (const LaunchOptions& options)
    {
        return options.has ("--uninstall") || options.has ("--revoke-all") || options.has ("--finish-uninstall");
    }

    // Offers this launch to a bridge that already runs. Nothing is returned only when the request
    // was not delivered and no error occurred; this process then goes on to become the bridge
    // itself. Every other path ends the launch with 0, also a refused link or a failed hand-over,
    // so that no second bridge is started beside one that may be running.
    LaunchEnd hand_launch_to_running_copy (const LaunchOptions& options, const std::filesystem::path& support_folder)
    {
        LaunchRequest request = LaunchRequest::Settings;
        if (options.link)
        {
            // The link is checked before anything is sent. Only the kind of request is passed on,
            // so a valid link arrives at the running copy as Connect, without its text.
            if (! parse_connect_url (*options.link))
            {
                native_notice (NOTICE_LINK_REFUSED);
                return 0;
            }
            request = LaunchRequest::Connect;
        }
        else
            request = launch_request_without_link (options);

        auto outcome = forward_to_running_instance (support_folder, control_request_for (request));
        if (! outcome.ok())
        {
            log_line ("[bridge] could not route request to the active instance: " + outcome.error());
            native_notice (NOTICE_UNREACHABLE);
            return 0;
        }
        if (*outcome == ForwardOutcome::Delivered)
        {
            log_line ("[bridge] routed the launch request to the active process");
            return 0;
        }
        if (*outcome == ForwardOutcome::DeliveredUninstalled)
        {
            // The request did arrive in this case; the notice is shown in addition, because the
            // copy that took it is not the installed one.
            log_line ("[bridge] routed the request, but the active process is not the installed copy");
            native_notice (NOTICE_RUNNING_NOT_INSTALLED);
            return 0;
        }
        return std::nullopt;
    }

    // A failure to schedule the removal is reported in the log; the exit code is 0 either way.
    int uninstall (const std::filesystem::path& support_folder)
    {
        if (auto scheduled = uninstall_from_command_line (support_folder, BRIDGE_PORT); ! scheduled.ok())
            log_line ("[bridge] uninstall failed: " + scheduled.error());
        return 0;
    }

    void log_banner()
    {
        log_line (std::string ("Tovel Bridge v") + BRIDGE_VERSION + " \u2014 build " + build_id() + " \u2014 protocol v"
                  + std::to_string (PROTOCOL_VERSION) + " \u2014 security v" + std::to_string (SECURITY_VERSION));
    }

    // Finds the engine's program before anything is bound or started. On false the reason has
    // already been logged and bridge_main() only has to return 2.
    bool locate_engine()
    {
        const auto engine = vst3_host_binary();
        if (! engine.ok())
        {
            log_line ("FATAL: " + engine.error());
            return false;
        }
        log_line ("engine: " + engine->string());
        return true;
    }

    void log_pairing_count()
    {
        if (const size_t paired = pairings().count(); paired > 0)
            log_line (std::to_string (paired) + " paired browser(s); they reconnect silently");
        else
            log_line ("no paired browsers \u2014 the first connection will ask for approval");
    }

    // True for --from-web or when any argument after the program name is a valid connect link. The
    // loop starts at 1 to skip that name and stops at the first match; with --from-web it does not
    // run at all.
    bool launched_from_studio (const LaunchOptions& options)
    {
        bool from_studio = options.has ("--from-web");
        for (size_t i = 1; i < options.args.size() && ! from_studio; ++i)
            from_studio = parse_connect_url (options.args[i]);
        if (from_studio)
            log_line ("[bridge] launched from the studio (tovelsession: protocol)");
        return from_studio;
    }

    // The port is taken: an older bridge gets its notice, anything else ends the start with 3.
    int refuse_held_port (const std::string& bind_error)
    {
        using Holder = PortHolder::Kind;
        // The holder is looked up only after the bind has failed, so a normal start does not spend
        // time on it.
        const auto holder = identify_port_holder (BRIDGE_PORT);
        if (holder.kind == Holder::OlderBridge)
        {
            log_line (std::string ("bind ") + BIND_ADDRESS + ":" + PORT_TEXT + " failed (" + bind_error
                      + ") \u2014 another Tovel Bridge holds the port");
            native_notice (NOTICE_OLDER_BRIDGE);
            return 0;
        }
        // The service is named only when the holder answered as one; for other kinds the text
        // stays empty and the log line reads "held by another program" alone.
        const std::string by = holder.kind == Holder::OtherService ? " (answered by: " + holder.service + ")" : "";
        log_line ("FATAL: port " + PORT_TEXT + " is held by another program" + by + " \u2014 Tovel Bridge cannot start");
        native_notice ("Tovel Bridge could not start because port " + PORT_TEXT + " is held by another application.\n\n"
                       + NOTICE_PORT_HELD_AFTER);
        return 3;
    }

    // The accept thread owns the listener; it starts once the sessions' services are in place.
    tovel_session_lib::Status start_serving (UniqueFd listener)
    {
        // A connection may need these services from its first message, so they and the uninstall
        // scheduler are set before the thread that accepts connections exists.
        if (auto wired = wire_session_services(); ! wired.ok())
            return wired;
        install_uninstall_scheduler (schedule_uninstall);
        try
        {
            // The descriptor is moved into the thread's own function object, so it stays open for
            // as long as serve() runs, after this function has returned. The thread is detached:
            // nobody joins it, and it lasts at most until the process ends.
            std::thread ([fd = std::move (listener)]() mutable {
                tovel_session_lib::set_thread_name ("tovel-accept");
                serve (fd.get());
            }).detach();
        }
        catch (const std::system_error&)
        {
            // std::thread throws when the system cannot create a thread. It is turned into a
            // Status here, and bridge_main() ends the start with 1.
            return tovel_session_lib::error ("spawn accept loop");
        }
        return {};
    }

    // With --settings the window, open at once, refreshes the device cache instead.
    void start_settings_watchers (bool refresh_device_cache)
    {
        // Unlike the accept thread, this one is not required for a start: if it cannot be created,
        // the bridge goes on without it and the device fault watch below begins all the same.
        try
        {
            std::thread ([refresh_device_cache] {
                tovel_session_lib::set_thread_name ("bridge-settings-apply");
                watch_engine_and_apply_settings (refresh_device_cache);
            }).detach();
        }
        catch (const std::system_error&)
        {
        }
        settings::watch_device_faults();
    }

    void check_installed_location()
    {
        // The variable only has to exist; its value is not looked at, so an empty one also skips
        // the check.
        if (std::getenv ("TOVEL_BRIDGE_PACKAGE_VALIDATION") != nullptr)
            return;
        // This is advice and not a condition: a copy outside the install folders gets a log line
        // and a notice, and the start goes on.
        if (auto installed = installed_bundle_for_current_process(); ! installed.ok())
        {
            log_line ("[bridge] installation guidance: " + installed.error());
            native_notice (installed.error() + "\n\n" + NOTICE_INSTALL_GUIDANCE_AFTER);
        }
    }
} // namespace

int bridge_main (int argc, char** argv)
{
    // Writing to a socket whose peer has gone would otherwise end the whole process; with SIGPIPE
    // ignored the write fails with EPIPE instead.
    std::signal (SIGPIPE, SIG_IGN);
    // Kept from the start: once an update replaces the file, /proc/self/exe no longer resolves.
    (void) running_executable();
    const auto support_folder = tovel_session_lib::config_dir();
    const auto options = LaunchOptions::parse (std::vector<std::string> (argv, argv + argc));

    // Answered before any other copy is contacted or anything is logged here, so asking for the
    // identity does not disturb a running bridge.
    if (options.identity)
    {
        write_stdout_line (identity_line());
        return 0;
    }
    // Must come before the hand-over below, which would pass this launch to the running copy as an
    // ordinary request and exit.
    if (options.has ("--shutdown-owned"))
        return stop_owned_copy (support_folder);

    // A restart and a hand-over exclude each other: the restart waits for the old process to end,
    // so there is no running copy left to take the request.
    const bool update_restart = options.restart_requested;
    if (update_restart)
        if (const LaunchEnd end = wait_for_old_copy (options))
            return *end;
    if (! update_restart && ! runs_here_whatever_runs (options))
        if (const LaunchEnd end = hand_launch_to_running_copy (options, support_folder))
            return *end;

    if (options.finish_uninstall_helper)
    {
        finish_uninstall();
        return 0;
    }
    // Handled before the engine is looked for, so uninstalling also works when the engine's
    // program is gone.
    if (options.has ("--uninstall"))
        return uninstall (support_folder);

    log_banner();
    if (! locate_engine())
        return 2;
    if (options.has ("--revoke-all"))
    {
        native_notice (revoke_all_notice (revoke_all_pairings()));
        return 0;
    }
    log_pairing_count();
    const bool from_studio = launched_from_studio (options);

    // From here on SIGTERM and SIGINT wait for the menu-bar loop as a Quit, so whoever saw the
    // listening line can rely on them; every thread started later inherits the mask.
    block_quit_signals();
    // The port is claimed before the control channel and the threads are set up, so a start that
    // loses the port has none of them to take down again.
    auto listener = bind_loopback_listener (BRIDGE_PORT);
    if (! listener.ok())
        return refuse_held_port (listener.error());
    log_line (std::string ("listening on ws://") + BIND_ADDRESS + ":" + PORT_TEXT);

    auto [sender, receiver] = lifecycle_channel();
    // The control server gets the sending end and the menu-bar loop the receiving one, so requests
    // from later launches reach the main thread. The loop also takes the sender itself, by move,
    // so this call has to come first.
    auto control = start_control_server (support_folder, sender);
    if (! control.ok())
    {
        log_line ("[bridge] could not start the single-instance control channel: " + control.error());
        native_notice (NOTICE_CONTROL_FAILED);
        return 0;
    }
    // The listener is given away here; *listener must not be used after this call.
    if (auto served = start_serving (std::move (*listener)); ! served.ok())
    {
        log_line ("FATAL: " + served.error());
        return 1;
    }
    start_settings_watchers (! options.has ("--settings"));
    check_installed_location();

    // The menu-bar loop keeps the main thread until a quit or an update restart; it removes the
    // control socket when it ends.
    const bool show_settings = ui::settings_window_requested (options.args)
                               || ! (update_restart || from_studio || options.has ("--startup"));
    // A plain launch has none of the three quiet reasons, so show_settings is true. With --startup
    // it is false unless settings_window_requested() asks for the window, which outweighs an
    // update restart or a studio launch too.
    ui::run_menu_bar_loop (show_settings, std::move (sender), std::move (receiver), *control);
    // Reached only after the loop has ended. The detached threads have not been joined, so the
    // engine is shut down explicitly before the process returns.
    shutdown_engine ("Tovel Bridge app exited");
    return 0;
}
} // namespace bridge::shell
