#include "bridge/shell/uninstall.h"

#include "bridge/base/log.h"
#include "bridge/session/core/child_process.h"
#include "bridge/session/core/config_dir.h"
#include "bridge/session/core/file_io.h"
#include "bridge/session/core/text.h"
#include "bridge/shell/installed_copy.h"
#include "bridge/shell/mime_defaults.h"
#include "bridge/shell/process_facts.h"
#include "bridge/shell/stop_owned.h"
#include "bridge/shell/trash.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace bridge::shell
{
namespace fs = std::filesystem;
using bridge::base::log_line;
using tovel_session_lib::error;
using tovel_session_lib::Result;
using tovel_session_lib::Status;

namespace
{
    const char* const LINK_MIME_TYPE = "x-scheme-handler/tovelsession";

    struct Removal
    {
        fs::path executable;
        fs::path folder;
        fs::path trash;
    };

    Result<Removal> removal (const std::string& locate_failure)
    {
        const auto executable = running_executable();
        if (! executable.ok())
            return error (locate_failure + executable.error());
        const auto folder = install_folder_of (*executable);
        if (! folder.ok())
            return error (folder.error());
        const auto trash = home_trash();
        if (! trash.ok())
            return error (trash.error());
        return Removal { *executable, *folder, *trash };
    }

    // A plain rename moves nothing across file systems, and needs write access to both parents
    // and to the folder itself (its ".." entry changes).
    Status rename_possible (const fs::path& folder, const fs::path& trash_files)
    {
        const std::string cannot = "cannot move " + folder.string() + " to the Trash: ";
        struct stat from {}, to {};
        if (::stat (folder.parent_path().c_str(), &from) != 0 || ::stat (trash_files.c_str(), &to) != 0)
            return error (cannot + tovel_session_lib::os_error_text (errno) + "; nothing was moved");
        if (from.st_dev != to.st_dev)
            return error (cannot + "it is on another file system than " + trash_files.parent_path().string()
                          + "; nothing was moved. Remove the folder yourself.");
        for (const auto& writable : { folder.parent_path(), folder, trash_files })
            if (::access (writable.c_str(), W_OK) != 0)
                return error (cannot + writable.string() + " is not writable by this account; nothing was moved");
        return {};
    }

    // Only the entry that starts this install folder's executable is ours to remove. With it (or
    // when it is gone already) go the default association and the cached one that name it, which
    // would otherwise keep sending links to an entry that is not there.
    void remove_link_handler (const fs::path& folder)
    {
        const auto entry = desktop_entry_path();
        std::error_code missing;
        if (fs::exists (fs::symlink_status (entry, missing)))
        {
            const auto text = tovel_session_lib::read_file (entry);
            if (! text.ok() || text->find ((folder / BRIDGE_EXECUTABLE_NAME).string()) == std::string::npos)
                return;
            if (::unlink (entry.c_str()) != 0 && errno != ENOENT)
            {
                log_line ("[bridge] could not remove " + entry.string() + ": " + tovel_session_lib::os_error_text (errno));
                return;
            }
        }
        forget_default_application (LINK_MIME_TYPE, entry.filename().string());
    }
} // namespace

fs::path desktop_entry_path() { return tovel_session_lib::user_data_root() / "applications/tovel-bridge.desktop"; }

namespace
{
    /** What is to be moved, once everything that can be checked before the move holds. */
    Result<Removal> checked_removal()
    {
        auto target = removal ("could not locate Tovel Bridge: ");
        if (! target.ok())
            return target;
        if (auto prepared = prepare_trash (target->trash); ! prepared.ok())
            return error (prepared.error());
        if (auto possible = rename_possible (target->folder, target->trash / "files"); ! possible.ok())
            return error (possible.error());
        return target;
    }

    Status start_helper (const Removal& target)
    {
        using tovel_session_lib::process::Stdio;
        auto helper = tovel_session_lib::process::Child::spawn (
            { { target.executable.string(), "--finish-uninstall" }, Stdio::Inherit, Stdio::Inherit, Stdio::Inherit });
        if (! helper.ok())
            return error ("could not start the Tovel Bridge removal helper: " + helper.error());
        helper->detach();
        return {};
    }

    // A copy of this install folder that serves the port would go on running from the Trash: it
    // is asked to quit as --shutdown-owned asks it. Any other program on the port is left alone.
    Status quit_copy_of_folder (const Removal& target, const fs::path& support_folder, std::uint16_t port)
    {
        const auto listeners = listening_processes (port);
        if (! listeners.ok())
            return {};
        const auto ours = std::find_if (listeners->begin(), listeners->end(), [&target] (pid_t pid) {
            const auto executable = executable_link (pid);
            return executable.ok() && *executable == target.executable;
        });
        if (ours == listeners->end())
            return {};
        log_line ("[bridge] asking the running Tovel Bridge (process " + std::to_string (*ours) + ") to quit before its folder goes to the Trash");
        if (auto stopped = stop_owned_running_instance (support_folder, port); ! stopped.ok())
            return error ("the running Tovel Bridge did not quit (" + stopped.error() + "); nothing was moved");
        return {};
    }
} // namespace

Status schedule_uninstall()
{
    const auto target = checked_removal();
    if (! target.ok())
        return error (target.error());
    return start_helper (*target);
}

Status uninstall_from_command_line (const fs::path& support_folder, std::uint16_t port)
{
    const auto target = checked_removal();
    if (! target.ok())
        return error (target.error());
    if (auto quit = quit_copy_of_folder (*target, support_folder, port); ! quit.ok())
        return quit;
    return start_helper (*target);
}

void finish_uninstall()
{
    const auto target = removal ("could not locate removal helper: ");
    if (! target.ok())
    {
        log_line ("[bridge] removal helper refused to run: " + target.error());
        return;
    }
    const auto prepared = prepare_trash (target->trash);
    auto entry = prepared.ok() ? reserve_trash_entry (target->trash, target->folder, INSTALL_FOLDER_NAME)
                               : Result<TrashEntry> (error (prepared.error()));
    if (! entry.ok())
    {
        log_line ("[bridge] could not move the install folder to Trash: " + entry.error());
        return;
    }
    // The bridge that scheduled this ends within half a second.
    std::this_thread::sleep_for (std::chrono::seconds (1));
    if (auto moved = move_to_trash (target->folder, *entry); ! moved.ok())
    {
        log_line ("[bridge] could not move the install folder to Trash: " + moved.error());
        return;
    }
    log_line ("[bridge] moved " + target->folder.string() + " to Trash");
    remove_link_handler (target->folder);
}
} // namespace bridge::shell
