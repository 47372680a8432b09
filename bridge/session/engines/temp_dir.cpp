#include "bridge/session/engines/temp_dir.h"

#include "bridge/session/core/session_log.h"
#include "bridge/session/core/text.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace tovel_session_lib
{
namespace
{
    std::mutex SUBSTITUTE_LOCK;
    // The folder made in place of a per-user folder that could not be ours, kept for the process's life.
    std::optional<std::filesystem::path> SUBSTITUTE;

    // A real directory (not a link) of this account, mode 0700: brought back to 0700 when it is ours.
    Result<void> check_private (const std::filesystem::path& folder, uid_t uid)
    {
        struct stat info {};
        if (::lstat (folder.c_str(), &info) != 0)
            return error (os_error_text (errno));
        if (! S_ISDIR (info.st_mode))
            return error ("not a directory");
        if (info.st_uid != uid)
            return error ("owned by another user");
        if ((info.st_mode & 07777) != 0700 && ::chmod (folder.c_str(), 0700) != 0)
            return error (os_error_text (errno));
        return {};
    }

    Result<void> make_per_user (const std::filesystem::path& folder, uid_t uid)
    {
        if (::mkdir (folder.c_str(), 0700) != 0 && errno != EEXIST)
            return error (os_error_text (errno));
        return check_private (folder, uid);
    }
} // namespace

Result<std::filesystem::path> temp_dir()
{
    if (const char* tmpdir = std::getenv ("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0')
        return std::filesystem::path (tmpdir);

    // Recordings of one user must not be readable, or replaceable, by another user of /tmp.
    const auto uid = ::getuid();
    const std::filesystem::path folder = "/tmp/tovel-" + std::to_string (uid);
    std::lock_guard<std::mutex> guard (SUBSTITUTE_LOCK);
    if (SUBSTITUTE && check_private (*SUBSTITUTE, uid).ok())
        return *SUBSTITUTE;

    std::string why;
    if (SUBSTITUTE)
        why = "temporary folder " + SUBSTITUTE->string() + " is gone or no longer private";
    else if (auto made = make_per_user (folder, uid); made.ok())
        return folder;
    else
        why = "temporary folder " + folder.string() + ": " + made.error();

    // Anyone may make /tmp/tovel-<uid> first. Refusing theirs must not stop recording, so a folder
    // of our own with a name nobody can guess serves instead.
    std::string pattern = folder.string() + "-XXXXXX";
    if (::mkdtemp (pattern.data()) == nullptr)
        return error (why + "; no private folder could be made in its place: " + os_error_text (errno));
    SUBSTITUTE = std::filesystem::path (pattern);
    session_log ("warning: " + why + "; recordings go to " + pattern + " instead");
    return *SUBSTITUTE;
}
} // namespace tovel_session_lib
