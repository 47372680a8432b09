#pragma once
// The local audio library: audio files in folders the user authorised, listed, browsed and read.
// The caller decides whether a folder is authorised; these functions keep every browse and read
// inside the folder they are given.

#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tovel_session_lib::local_project
{
/** Folders deeper than this below the library folder (level 0) are not listed. */
inline constexpr unsigned MAX_LIST_LEVEL = 8;
/** A list stops after this many entries. */
inline constexpr std::size_t MAX_LIST_ENTRIES = 10000;
/** The most bytes a read hands back: the bridge's cap on one streamed file (40 MiB). */
inline constexpr std::uint64_t MAX_READ_BYTES = 41943040;

/** One audio file of a library. */
struct LibraryEntry
{
    /** The path relative to the library folder, "/" between components. */
    std::string relPath;
    /** The file's own name. */
    std::string name;
    /** The size the directory entry reports (a link's own size); 0 when it cannot be read. */
    std::uint64_t size = 0;

    bool operator== (const LibraryEntry&) const = default;
};

/** One browsed folder level: its sub-folder names and its audio files. */
struct LibraryLevel
{
    /** The names of the sub-folders. */
    std::vector<std::string> folders;
    /** The audio files directly in the level. */
    std::vector<LibraryEntry> files;
};

/** {"name", "relPath", "size"}. */
void to_json (nlohmann::json& out, const LibraryEntry& entry);
/** {"files", "folders"}. */
void to_json (nlohmann::json& out, const LibraryLevel& level);

/** True when the path's extension is one of the audio extensions, ignoring ASCII case. */
bool is_audio_ext (const std::filesystem::path& path);

/** Appends the audio files below folder (depth first, in directory order) to out, relative to root.
    Stops at level MAX_LIST_LEVEL and at MAX_LIST_ENTRIES entries; follows folder links only when
    they stay inside root and do not lead back into a folder on the way down. */
void walk_library (const std::filesystem::path& root, const std::filesystem::path& folder, unsigned level,
                   std::vector<LibraryEntry>& out);

/** Every audio file below the folder, ordered by lower-cased relPath. */
Result<std::vector<LibraryEntry>> local_library_list_impl (const std::string& folder);

/** The sub-folders and audio files of one level inside the folder ("" is the folder itself). */
Result<LibraryLevel> local_library_browse_impl (const std::string& folder, const std::string& sub);

/** The bytes of one audio file inside the folder; files over MAX_READ_BYTES are refused unread. */
Result<std::string> local_library_read_impl (const std::string& folder, const std::string& rel);
} // namespace tovel_session_lib::local_project
