/*
 * Takes the folder from the environment when it can, and otherwise claims a per-user one: it is
 * made first and inspected afterwards, so a new and an existing folder pass the same checks.
 */
#include "bridge/session/temp_dir.h"

#include "bridge/session/text.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace tovel_session_lib
{
Result<std::filesystem::path> temp_dir()
{
    if (const char* tmpdir = std::getenv ("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0')
        return std::filesystem::path (tmpdir);

    // Recordings of one user must not be readable, or replaceable, by another user of /tmp.
    const auto uid = ::getuid();
    const std::filesystem::path folder = "/tmp/tovel-" + std::to_string (uid);
    const auto failed = [&folder] (const std::string& why)
    { return error ("temporary folder " + folder.string() + ": " + why); };

    if (::mkdir (folder.c_str(), 0700) != 0 && errno != EEXIST)
        return failed (os_error_text (errno));
    struct stat info {};
    // lstat reports on a link itself, so a link under this name fails the directory check below.
    if (::lstat (folder.c_str(), &info) != 0)
        return failed (os_error_text (errno));
    if (! S_ISDIR (info.st_mode))
        return failed ("not a directory");
    if (info.st_uid != uid)
        return failed ("owned by another user");
    // Ownership is settled first, since chmod works on one's own folder.
    if ((info.st_mode & 07777) != 0700 && ::chmod (folder.c_str(), 0700) != 0)
        return failed (os_error_text (errno));
    return folder;
}
} // namespace tovel_session_lib
