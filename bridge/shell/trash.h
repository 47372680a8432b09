#pragma once
// The freedesktop Trash of the user's data folder: a moved item goes to Trash/files/<name>, and
// Trash/info/<name>.trashinfo tells where it came from and when.

#include "bridge/session/core/result.h"

#include <filesystem>
#include <string>

namespace bridge::shell
{
/** A name reserved in the Trash: its info file exists, nothing is at files_path yet. */
struct TrashEntry
{
    std::filesystem::path files_path;
    std::filesystem::path info_path;
};

/** $XDG_DATA_HOME/Trash, else ~/.local/share/Trash; "HOME is unavailable" when neither is known. */
tovel_session_lib::Result<std::filesystem::path> home_trash();

/** Creates Trash/files and Trash/info (0700) where missing; "the Trash folder is unavailable: "
    and the reason when they cannot be made or are not folders. */
tovel_session_lib::Status prepare_trash (const std::filesystem::path& trash);

/** Reserves a Trash name for `original`: `name` when free, else "<name> <seconds>", else
    "<name> <seconds>-2" and on. The info file (Path, DeletionDate) is created exclusively, so a
    name another trashing process holds is never reused, and a name whose files entry exists is
    passed over. */
tovel_session_lib::Result<TrashEntry> reserve_trash_entry (const std::filesystem::path& trash,
                                                           const std::filesystem::path& original,
                                                           const std::string& name);

/** Renames `original` to the entry's files path, never replacing anything there; on failure the
    reservation is dropped and nothing has moved. */
tovel_session_lib::Status move_to_trash (const std::filesystem::path& original, const TrashEntry& entry);

/** The Path value of an info file: the absolute path, percent-encoded except for unreserved
    characters and "/". */
std::string trash_info_path (const std::filesystem::path& original);
} // namespace bridge::shell
