/*
 * Searches for the engine executable from the running program's own folder, first beside it and
 * then under each ancestor, and returns the first candidate that passes the file and folder
 * checks. A lookup that fails yields an empty path or no result, and a candidate that fails a
 * check is passed over.
 */
#include "bridge/session/engines/engine_locator.h"

#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tovel_session_lib::engine_locator
{
namespace
{
    const char* const ENGINE_NAME = "rackmond";
    const char* const DEVELOPMENT_PATH = "rackmond/build/rackmond_artefacts/Release/rackmond";

    bool trusted_owner (uid_t uid) { return uid == 0 || uid == ::geteuid(); }

    bool safe_folder (const std::filesystem::path& folder)
    {
        // A bare file name has an empty parent path, so the current directory is checked instead.
        struct stat st {};
        if (::stat (folder.empty() ? "." : folder.c_str(), &st) != 0 || ! S_ISDIR (st.st_mode))
            return false;
        return trusted_owner (st.st_uid) && (st.st_mode & S_IWOTH) == 0;
    }
} // namespace

std::filesystem::path own_folder()
{
    std::error_code ec;
    // The error code keeps a failed read from throwing; the empty path returned then ends the
    // search at once.
    auto exe = std::filesystem::read_symlink ("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

bool safe_to_run (const std::filesystem::path& candidate)
{
    struct stat st {};
    if (::stat (candidate.c_str(), &st) != 0 || ! S_ISREG (st.st_mode))
        return false;
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0 || ::access (candidate.c_str(), X_OK) != 0)
        return false;
    if (! trusted_owner (st.st_uid) || (st.st_mode & S_IWOTH) != 0)
        return false;
    // The folder named in the path and, behind a link, the folder that really holds the file:
    // whoever can write either can swap the program.
    if (! safe_folder (candidate.parent_path()))
        return false;
    std::error_code ec;
    const auto real = std::filesystem::canonical (candidate, ec);
    return ! ec && safe_folder (real.parent_path());
}

std::optional<std::filesystem::path> locate_engine_from (const std::filesystem::path& folder)
{
    if (folder.empty())
        return std::nullopt;
    if (auto beside = folder / ENGINE_NAME; safe_to_run (beside))
        return beside;
    // From /a/b this tries /a/b, /a and then /, each joined with the development path.
    for (auto ancestor = folder;; ancestor = ancestor.parent_path())
    {
        if (auto candidate = ancestor / DEVELOPMENT_PATH; safe_to_run (candidate))
            return candidate;
        // The root is its own parent, and a relative path such as x/y ends at x, whose parent is
        // empty.
        if (ancestor == ancestor.parent_path() || ancestor.parent_path().empty())
            break;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> locate_engine() { return locate_engine_from (own_folder()); }
} // namespace tovel_session_lib::engine_locator
