/*
 * Moves an item into the user's Trash in steps run in order: find the folder, make sure its
 * subfolders exist, reserve a name, rename the item into place. The exclusively created info file
 * acts as the lock on a name, so it is written before anything moves and removed again when a
 * later step fails. No state is kept between calls; the reservation travels in the TrashEntry.
 * Failures come back as error values with a readable reason.
 */
#include "bridge/shell/trash.h"

#include "bridge/base/log.h"
#include "bridge/session/core/config_dir.h"
#include "bridge/session/core/file_io.h"
#include "bridge/session/core/text.h"
#include "bridge/session/core/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bridge::shell
{
namespace fs = std::filesystem;
using tovel_session_lib::error;
using tovel_session_lib::os_error_text;
using tovel_session_lib::Result;
using tovel_session_lib::Status;

namespace
{
    constexpr int MAX_NAME_TRIES = 100;

    // Local time without a zone suffix; a four-digit year gives 19 characters, well inside the
    // 32-byte buffer.
    std::string deletion_date()
    {
        const std::time_t now = std::time (nullptr);
        std::tm local {};
        ::localtime_r (&now, &local);
        char text[32];
        std::strftime (text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
        return text;
    }

    // For "a.txt" at second 1000, attempt 0 gives "a.txt", attempt 1 "a.txt 1000" and attempt 2
    // "a.txt 1000-2". The clock is read anew on each later attempt, so the number may move on
    // between tries.
    std::string candidate_name (const std::string& name, int attempt)
    {
        if (attempt == 0)
            return name;
        const std::string timed = name + " " + std::to_string (bridge::base::now_unix());
        return attempt == 1 ? timed : timed + "-" + std::to_string (attempt);
    }

    // lstat looks at a link itself, so a dangling symbolic link counts as present. An error other
    // than ENOENT counts too: a name that cannot be checked is treated as taken.
    bool exists_no_follow (const fs::path& path)
    {
        struct stat info {};
        return ::lstat (path.c_str(), &info) == 0 || errno != ENOENT;
    }
} // namespace

Result<fs::path> home_trash()
{
    const auto data = tovel_session_lib::user_data_root();
    if (data.empty())
        return error ("HOME is unavailable");
    return data / "Trash";
}

Status prepare_trash (const fs::path& trash)
{
    // The Trash folder comes first because the other two are made inside it.
    for (const auto& folder : { trash, trash / "files", trash / "info" })
    {
        if (::mkdir (folder.c_str(), 0700) != 0 && errno != EEXIST)
        {
            // The data folder itself may be missing on a fresh account.
            std::error_code ec;
            fs::create_directories (folder.parent_path(), ec);
            if (ec || (::mkdir (folder.c_str(), 0700) != 0 && errno != EEXIST))
                return error ("the Trash folder is unavailable: " + folder.string() + ": " + os_error_text (ec ? ec.value() : errno));
        }
        // mkdir also reports EEXIST for a plain file of that name, hence this check. stat follows
        // links, so a link to a folder is accepted.
        struct stat info {};
        if (::stat (folder.c_str(), &info) != 0 || ! S_ISDIR (info.st_mode))
            return error ("the Trash folder is unavailable: " + folder.string() + " is not a folder");
    }
    return {};
}

// Works byte by byte: a space becomes %20, and é in UTF-8 (C3 A9) becomes %C3%A9. The unsigned
// byte keeps c >> 4 within 0 to 15 as an index into HEX.
std::string trash_info_path (const fs::path& original)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : original.string())
    {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                          || c == '_' || c == '.' || c == '~' || c == '/';
        if (keep)
            encoded.push_back (static_cast<char> (c));
        else
        {
            encoded.push_back ('%');
            encoded.push_back (HEX[c >> 4]);
            encoded.push_back (HEX[c & 0x0f]);
        }
    }
    return encoded;
}

Result<TrashEntry> reserve_trash_entry (const fs::path& trash, const fs::path& original, const std::string& name)
{
    const std::string info_text = "[Trash Info]\nPath=" + trash_info_path (original) + "\nDeletionDate=" + deletion_date() + "\n";
    for (int attempt = 0; attempt < MAX_NAME_TRIES; ++attempt)
    {
        const std::string candidate = candidate_name (name, attempt);
        TrashEntry entry { trash / "files" / candidate, trash / "info" / (candidate + ".trashinfo") };
        // O_EXCL makes test and creation one step, so of two processes trying the same name just
        // one gets it.
        tovel_session_lib::UniqueFd info (::open (entry.info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (! info)
        {
            if (errno == EEXIST)
                continue;
            return error ("reserve a Trash name: " + entry.info_path.string() + ": " + os_error_text (errno));
        }
        // An item left in files/ without its info file still owns the name.
        if (exists_no_follow (entry.files_path))
        {
            info.reset();
            ::unlink (entry.info_path.c_str());
            continue;
        }
        // Flushed before the entry is returned, so the item's origin is recorded before the item
        // moves.
        if (! tovel_session_lib::write_all (info.get(), info_text) || ::fsync (info.get()) != 0)
        {
            // Saved first, since the clean-up calls can overwrite errno.
            const int failure = errno;
            info.reset();
            ::unlink (entry.info_path.c_str());
            return error ("write " + entry.info_path.string() + ": " + os_error_text (failure));
        }
        return entry;
    }
    return error ("no free name in the Trash for " + name);
}

Status move_to_trash (const fs::path& original, const TrashEntry& entry)
{
    int rc = ::renameat2 (AT_FDCWD, original.c_str(), AT_FDCWD, entry.files_path.c_str(), RENAME_NOREPLACE);
    // A file system without the no-replace flag: the reservation already found the name free.
    if (rc != 0 && errno == EINVAL && ! exists_no_follow (entry.files_path))
        rc = ::rename (original.c_str(), entry.files_path.c_str());
    if (rc == 0)
        return {};
    // There is no copying fallback: a rename across file systems (EXDEV) ends here too, with the
    // item still in its old place.
    const int failure = errno;
    ::unlink (entry.info_path.c_str());
    return error (os_error_text (failure));
}
} // namespace bridge::shell
