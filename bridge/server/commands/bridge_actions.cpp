/*
 * Carries out three page requests: storing audio preferences, starting the companion manager and
 * uninstalling. The handlers answer with null data on success or with an error sentence.
 * Uninstalling goes through a process-wide function pointer, so a scheduler has to be installed
 * before the request arrives; until then a built-in default refuses it.
 */
#include "bridge/server/commands/bridge_actions.h"

#include "bridge/base/audio_settings.h"
#include "bridge/base/log.h"
#include "bridge/server/commands/command_args.h"
#include "bridge/session/core/child_process.h"
#include "bridge/session/core/text.h"
#include "bridge/session/engines/engine_locator.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <sys/stat.h>

namespace bridge::server
{
namespace fs = std::filesystem;
using nlohmann::json;
using tovel_session_lib::error;
using tovel_session_lib::Status;

static constexpr const char* MANAGER_NOT_INSTALLED = "Tovel Manager is not installed next to Tovel Bridge";

static tovel_session_lib::Status no_uninstall() { return error ("uninstall is not set up in this process"); }

static std::atomic<UninstallScheduler> UNINSTALL_SCHEDULER { no_uninstall };

void install_uninstall_scheduler (UninstallScheduler scheduler)
{
    // A null scheduler puts the refusing default back, so the pointer that bridge_uninstall loads
    // and calls is never null.
    UNINSTALL_SCHEDULER.store (scheduler ? scheduler : no_uninstall);
}

Status open_manager_in (const fs::path& folder)
{
    // With an empty folder the path would be the bare file name, and stat would look for it in the
    // current working directory.
    if (folder.empty())
        return error (MANAGER_NOT_INSTALLED);
    const auto manager = folder / MANAGER_FILE_NAME;
    struct stat info {};
    if (::stat (manager.c_str(), &info) != 0)
        return error (MANAGER_NOT_INSTALLED);
    using tovel_session_lib::process::Stdio;
    auto child = tovel_session_lib::process::Child::spawn ({ { manager.string() }, Stdio::Null, Stdio::Null, Stdio::Null });
    if (! child.ok())
        return error ("Tovel Manager could not be started: " + child.error());
    child->detach();
    base::log_line ("[bridge] opened Tovel Manager for the studio");
    return {};
}
} // namespace bridge::server

namespace bridge::server::commands
{
Result<json> bridge_set_audio_pref (const json& args, std::uint64_t)
{
    // Only keys holding a string touch the record: {"driver": "x", "device": 5} changes the driver
    // alone, and an empty string is stored like any other. The log line prints the returned
    // record, not the arguments, so it also shows fields the page did not send.
    const auto settings = bridge::base::settings::update ([&args] (bridge::base::Settings& record) {
        for (auto [key, field] : { std::pair { "blocksize", &record.blocksize }, std::pair { "driver", &record.driver },
                                   std::pair { "device", &record.device } })
            if (const auto value = arg_value (args, key); value != nullptr && value->is_string())
                *field = value->get<std::string>();
    });
    base::log_peer_line ("[bridge] studio persisted audio pref: " + base::quote (settings.driver) + " / "
                         + base::quote (settings.device) + " @ " + base::quote (settings.blocksize));
    return json();
}

Result<json> bridge_open_manager (const json&, std::uint64_t)
{
    if (auto opened = open_manager_in (tovel_session_lib::engine_locator::own_folder()); ! opened.ok())
        return error (opened.error());
    return json();
}

Result<json> bridge_uninstall (const json&, std::uint64_t)
{
    base::log_line ("[bridge] uninstall requested from studio settings");
    // Runs before the exit thread exists, so a refused uninstall leaves the bridge running.
    if (auto scheduled = UNINSTALL_SCHEDULER.load()(); ! scheduled.ok())
        return error (scheduled.error());
    try
    {
        // The connection sends the reply meanwhile; the removal needs no orderly shut-down.
        std::thread ([] {
            std::this_thread::sleep_for (std::chrono::milliseconds (400));
            // _Exit skips static destructors and atexit handlers, so threads still at work never
            // meet destroyed globals.
            std::_Exit (0);
        }).detach();
    }
    catch (const std::system_error&)
    {
        return error ("failed to spawn thread");
    }
    return json();
}
} // namespace bridge::server::commands
