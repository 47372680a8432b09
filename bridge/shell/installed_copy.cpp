/*
 * Decides whether an executable is the copy of the bridge installed for the machine or this
 * account, and keeps the running program's path. Validation goes from names to location to
 * ownership and returns at the first rule that fails, so its error names one cause. The running
 * path is read once per process, while the checks made on it look at the file system afresh on
 * each call. The lookup for removal works on the path's text alone and touches no file.
 */
#include "bridge/shell/installed_copy.h"

#include "bridge/shell/process_facts.h"
#include "bridge/session/core/text.h"

#include <cstdlib>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace bridge::shell
{
namespace fs = std::filesystem;
using tovel_session_lib::error;
using tovel_session_lib::Result;

namespace
{
    std::string system_text (const std::error_code& ec) { return tovel_session_lib::os_error_text (ec.value()); }

    // The effective user counts, so under another ordinary account's ownership the copy is
    // refused.
    bool trusted_owner (uid_t uid) { return uid == 0 || uid == ::geteuid(); }

    // The owner of the path (links followed), or the system error.
    Result<uid_t> owner_of (const fs::path& path)
    {
        struct stat info {};
        if (::stat (path.c_str(), &info) != 0)
            return error (tovel_session_lib::os_error_text (errno));
        return info.st_uid;
    }

    // A candidate that does not exist cannot be where the copy runs from, so it is skipped.
    bool is_candidate (const fs::path& canonical_folder, const fs::path& candidate)
    {
        std::error_code ec;
        // Both sides are compared with links resolved: if ~/.local/opt links to /data/opt, the
        // candidate becomes /data/opt/tovel-bridge and matches a program running from there.
        const auto resolved = fs::canonical (candidate, ec);
        return ! ec && resolved == canonical_folder;
    }
} // namespace

Result<InstalledBundle> validate_installed_executable (const fs::path& executable)
{
    std::error_code ec;
    const auto canonical = fs::canonical (executable, ec);
    if (ec)
        return error ("resolve the running Bridge executable: " + system_text (ec));
    const auto folder = canonical.parent_path();
    // The root directory is its own parent, which the second test catches.
    if (folder.empty() || folder == canonical)
        return error ("Bridge executable has no parent");
    if (folder.filename() != INSTALL_FOLDER_NAME || canonical.filename() != BRIDGE_EXECUTABLE_NAME)
        return error ("Tovel Bridge must be running from its install folder, as tovel-bridge/tovel-bridge");
    // HOME is required even for a copy under /opt, because this test comes before either location
    // is tried.
    const char* home = std::getenv ("HOME");
    if (home == nullptr || home[0] == 0)
        return error ("HOME is unavailable");
    const auto bundle = fs::canonical (folder, ec);
    if (ec)
        return error ("resolve the Tovel Bridge install folder: " + system_text (ec));
    if (! is_candidate (bundle, SYSTEM_INSTALL_FOLDER) && ! is_candidate (bundle, fs::path (home) / ".local/opt" / INSTALL_FOLDER_NAME))
        return error ("Tovel Bridge is running from a build folder or another uninstalled copy. Install it into "
                      "~/.local/opt/tovel-bridge or /opt/tovel-bridge, then open the installed copy.");
    const auto executable_owner = owner_of (canonical);
    if (! executable_owner.ok())
        return error ("inspect Bridge executable owner: " + executable_owner.error());
    const auto folder_owner = owner_of (bundle);
    if (! folder_owner.ok())
        return error ("inspect Bridge install folder owner: " + folder_owner.error());
    if (! trusted_owner (*executable_owner) || ! trusted_owner (*folder_owner))
        return error ("the installed Tovel Bridge is owned by a different account; refusing to restart it");
    return InstalledBundle { bundle, canonical };
}

Result<fs::path> running_executable()
{
    // The first result is kept for the life of the process, an error included, so later calls
    // never look again.
    static const Result<fs::path> AT_START = executable_link (::getpid());
    return AT_START;
}

Result<InstalledBundle> installed_bundle_for_current_process()
{
    const auto executable = running_executable();
    if (! executable.ok())
        return error ("locate the running Bridge executable: " + executable.error());
    return validate_installed_executable (*executable);
}

Result<fs::path> install_folder_of (const fs::path& executable)
{
    const auto folder = executable.parent_path();
    if (folder.empty() || folder == executable)
        return error ("Tovel Bridge executable has no parent directory");
    if (folder.filename() != INSTALL_FOLDER_NAME)
        return error ("refusing to remove anything except the tovel-bridge install folder");
    return folder;
}
} // namespace bridge::shell
