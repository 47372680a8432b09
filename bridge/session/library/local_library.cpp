/*
 * Lists, browses and reads the audio files of a library folder. The recursive list walks the tree
 * up to a level and an entry limit, checking each folder link before following it; browsing shows
 * a single level, and reading returns one file's bytes up to a size limit. Browsing and reading
 * both start in resolve_inside, which makes the paths canonical and refuses a target outside the
 * root. What counts as audio is decided by the extension alone, and listings are sorted without
 * regard to case.
 */
#include "bridge/session/library/local_library.h"

#include "bridge/session/core/file_io.h"
#include "bridge/session/core/paths.h"
#include "bridge/session/core/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovel_session_lib::local_project
{
namespace fs = std::filesystem;

// Lower case and without the dot: is_audio_ext lowers a name's extension before looking here, so
// an entry with capitals would never match.
static constexpr std::array<std::string_view, 8> AUDIO_EXTENSIONS { "wav", "mp3", "aif", "ogg", "m4a", "aac", "flac", "aiff" };



// Works out each lowered key once instead of in every comparison. The sort is stable, so items
// whose keys are equal, such as "Kick" and "kick", keep the order they came in.
template <typename T, typename KeyOf>
static void sort_by_lower (std::vector<T>& items, KeyOf keyOf)
{
    std::vector<std::pair<std::string, T>> keyed;
    keyed.reserve (items.size());
    // std::move is only a cast here: the key is computed before the pair's constructor moves the
    // item out.
    for (auto& item : items)
        keyed.emplace_back (unicode_lower (keyOf (item)), std::move (item));
    // std::string compares as unsigned bytes, a prefix first.
    std::stable_sort (keyed.begin(), keyed.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });
    items.clear();
    for (auto& [key, item] : keyed)
        items.push_back (std::move (item));
}

// The path below root with "/" separators, or the whole path when it is not below root.
static std::string relative_text (const fs::path& root, const fs::path& path)
{
    const auto rootParts = tovel_session_lib::paths::components (root.native());
    const auto pathParts = tovel_session_lib::paths::components (path.native());
    std::string rel;
    // Compared part by part, so "/music2" is not taken as below "/music". For root "/music",
    // "/music/drums/kick.wav" gives "drums/kick.wav", and the root itself gives an empty text.
    if (pathParts.size() >= rootParts.size() && std::equal (rootParts.begin(), rootParts.end(), pathParts.begin()))
    {
        for (std::size_t i = rootParts.size(); i < pathParts.size(); ++i)
            rel += (rel.empty() ? "" : "/") + pathParts[i];
    }
    else
    {
        rel = path.native();
    }
    rel = lossy_utf8 (rel);
    std::replace (rel.begin(), rel.end(), '\\', '/');
    return rel;
}

// stat follows links, so a link to a folder counts as a folder; a dangling link or an unreadable
// path does not.
static bool is_folder (const fs::path& path)
{
    struct stat info {};
    return ::stat (path.c_str(), &info) == 0 && S_ISDIR (info.st_mode);
}

// lstat does not follow links: for a linked file this is the size of the link itself, not of its
// target. 0 when the path cannot be examined.
static std::uint64_t link_size (const fs::path& path)
{
    struct stat info {};
    return ::lstat (path.c_str(), &info) == 0 ? static_cast<std::uint64_t> (info.st_size) : 0;
}

static LibraryEntry entry_for (const fs::path& root, const fs::path& path, const std::string& name)
{
    return LibraryEntry { relative_text (root, path), lossy_utf8 (name), link_size (path) };
}

// The entry names of a folder, in the order the system returns them, without names that begin with ".".
static std::vector<std::string> visible_names (const fs::path& folder, std::vector<unsigned char>* types)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir (folder.c_str());
    // A folder that cannot be opened reads like an empty one, so one unreadable folder does not
    // end a whole walk.
    if (dir == nullptr)
        return names;
    while (const dirent* entry = ::readdir (dir))
    {
        // This also drops "." and "..", which would otherwise send the walk round in circles.
        if (entry->d_name[0] == '.')
            continue;
        names.emplace_back (entry->d_name);
        // Pushed in step with names, so that types[i] belongs to names[i].
        if (types != nullptr)
            types->push_back (entry->d_type);
    }
    ::closedir (dir);
    return names;
}

// nlohmann/json finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of their types.
void to_json (nlohmann::json& out, const LibraryEntry& entry)
{
    out = nlohmann::json { { "relPath", entry.relPath }, { "name", entry.name }, { "size", entry.size } };
}

void to_json (nlohmann::json& out, const LibraryLevel& level)
{
    out = nlohmann::json { { "folders", level.folders }, { "files", level.files } };
}

// Looks at the last part of the path only and never touches the disk, so a folder named
// "loops.wav" passes too; callers test for folders themselves.
bool is_audio_ext (const fs::path& path)
{
    std::string_view text = path.native();
    // Stops at one character so that "/" stays as it is; its name then comes out empty and is
    // refused.
    while (text.size() > 1 && text.back() == '/')
        text.remove_suffix (1);
    const auto slash = text.rfind ('/');
    const auto name = slash == std::string_view::npos ? text : text.substr (slash + 1);
    if (name.empty() || name == "." || name == "..")
        return false;
    const auto dot = name.rfind ('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string_view::npos || dot == 0)
        return false;
    // "take.1.WAV" gives "WAV", while "kick." gives an empty extension and is refused.
    const auto ext = name.substr (dot + 1);
    if (ext.empty() || ! is_valid_utf8 (ext))
        return false;
    // Only ASCII letters are lowered, so the result does not depend on the locale.
    std::string lowered (ext);
    for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char> (c - 'A' + 'a');
    return std::find (AUDIO_EXTENSIONS.begin(), AUDIO_EXTENSIONS.end(), lowered) != AUDIO_EXTENSIONS.end();
}

namespace
{
/** One recursive list: the root, its canonical form, and the canonical folders on the way down. */
struct LibraryWalk
{
    // Entries' relative paths are counted from here, even when the walk starts in a folder further
    // down.
    fs::path root;
    std::string canonicalRoot; // empty when unknown: then no folder link is followed
    std::vector<std::string> chain;
    // The caller's own list: entries already in it count towards the limit in full().
    std::vector<LibraryEntry>& out;

    bool full() const { return out.size() >= MAX_LIST_ENTRIES; }

    bool onChain (const std::string& canonical) const
    {
        return std::find (chain.begin(), chain.end(), canonical) != chain.end();
    }

    // A folder link is followed only inside the library, and never back to the folder being read,
    // one of its ancestors or a folder already on the way down (each would repeat the tree).
    bool mayFollowLink (const std::string& target) const
    {
        if (canonicalRoot.empty() || ! tovel_session_lib::paths::is_inside (target, canonicalRoot))
            return false;
        // True when the target is the folder being read or one of its ancestors: from "/lib/a/b" a
        // link to "/lib/a" is refused, one to "/lib/c" is not.
        if (! chain.empty() && tovel_session_lib::paths::is_inside (chain.back(), target))
            return false;
        // Catches loops through several links: "/lib/a" links to "/lib/c", which links back to
        // "/lib/a". "/lib/c" is not inside "/lib/a", so only the chain shows the repeat.
        return ! onChain (target);
    }

    // Goes depth first. `folder` is the path as reached, links included, and is what entries are
    // named by; `canonicalFolder` serves only the loop checks and is empty when unknown.
    void walk (const fs::path& folder, const std::string& canonicalFolder, unsigned level)
    {
        // Returns before the push below, so each push keeps its matching pop.
        if (level > MAX_LIST_LEVEL || full())
            return;
        chain.push_back (canonicalFolder);
        std::vector<unsigned char> types;
        // All names are read and the folder closed before going deeper, so nested levels hold no
        // open directory handles.
        const auto names = visible_names (folder, &types);
        for (std::size_t i = 0; i < names.size() && ! full(); ++i)
        {
            const auto path = folder / names[i];
            if (is_folder (path))
            {
                // Only a link, or an entry whose file system gives no type, costs the extra lstat.
                const bool maybeLink = types[i] == DT_LNK || types[i] == DT_UNKNOWN;
                struct stat own {};
                const bool link = maybeLink && ::lstat (path.c_str(), &own) == 0 && S_ISLNK (own.st_mode);
                std::string canonicalChild;
                if (link)
                {
                    auto resolved = tovel_session_lib::paths::real_path (path.native());
                    if (! resolved || ! mayFollowLink (*resolved))
                        continue;
                    canonicalChild = std::move (*resolved);
                }
                else if (! canonicalFolder.empty())
                {
                    // A real folder inside a canonical one is canonical already, so real_path is
                    // not needed. Below "/" no second slash is added: "music" gives "/music".
                    canonicalChild = canonicalFolder + (canonicalFolder == "/" ? "" : "/") + names[i];
                    // A real folder can be on the chain when links entered it first: "/lib" links
                    // to "/lib/x/deep", that to "/lib/y", and that to "/lib/x", whose own child
                    // "deep" is still being read.
                    if (onChain (canonicalChild))
                        continue;
                }
                walk (path, canonicalChild, level + 1);
            }
            else if (is_audio_ext (path))
            {
                out.push_back (entry_for (root, path, names[i]));
            }
        }
        // The chain holds only the way down, so it prevents loops but not repeats: a folder linked
        // from two places is listed under both.
        chain.pop_back();
    }
};
} // namespace

void walk_library (const fs::path& root, const fs::path& folder, unsigned level, std::vector<LibraryEntry>& out)
{
    LibraryWalk walk { root, {}, {}, out };
    std::string canonicalFolder;
    // If the root has no canonical form, both texts stay empty: real folders are still walked, but
    // links are not followed.
    if (auto canonicalRoot = tovel_session_lib::paths::real_path (root.native()))
    {
        walk.canonicalRoot = std::move (*canonicalRoot);
        if (auto canonical = tovel_session_lib::paths::real_path (folder.native()))
            canonicalFolder = std::move (*canonical);
    }
    walk.walk (folder, canonicalFolder, level);
}

Result<std::vector<LibraryEntry>> local_library_list_impl (const std::string& folder)
{
    // A NUL would end the path early in the system calls, so another folder than the one named
    // would be checked and read.
    if (folder.find ('\0') != std::string::npos || ! is_folder (folder))
        return error ("not a folder: " + folder);
    std::vector<LibraryEntry> entries;
    walk_library (folder, folder, 0, entries);
    // Sorted after the walk, so a list cut off at MAX_LIST_ENTRIES holds the first entries found,
    // not the first by name.
    sort_by_lower (entries, [] (const LibraryEntry& e) -> const std::string& { return e.relPath; });
    return entries;
}

// The canonical library folder and the canonical target inside it, or the error for the page.
struct ResolvedPath
{
    std::string root;
    std::string target;
};

static Result<ResolvedPath> resolve_inside (const std::string& folder, const std::string& sub)
{
    ResolvedPath resolved;
    auto root = tovel_session_lib::paths::real_path (folder);
    if (! root)
        return error ("bad folder: " + root.error());
    resolved.root = std::move (*root);
    // An empty sub means the library folder itself. Joining an absolute sub replaces the root, and
    // ".." can climb out of it; real_path resolves both, and the check below judges where they
    // really lead.
    if (sub.empty())
        resolved.target = resolved.root;
    else if (auto target = tovel_session_lib::paths::real_path ((fs::path (resolved.root) / sub).native()); ! target)
        return error ("not found: " + target.error());
    else
        resolved.target = std::move (*target);
    if (! tovel_session_lib::paths::is_inside (resolved.target, resolved.root))
        return error ("path escapes the library folder");
    return resolved;
}

Result<LibraryLevel> local_library_browse_impl (const std::string& folder, const std::string& sub)
{
    auto resolved = resolve_inside (folder, sub);
    if (! resolved)
        return error (resolved.error());
    const fs::path root = resolved->root;
    const fs::path target = resolved->target;
    LibraryLevel level;
    // Reads one level only. A folder link leading out of the library is still shown by name, but
    // browsing into it is refused by resolve_inside.
    for (const auto& name : visible_names (target, nullptr))
    {
        const auto path = target / name;
        if (is_folder (path))
            level.folders.push_back (lossy_utf8 (name));
        else if (is_audio_ext (path))
            level.files.push_back (entry_for (root, path, name));
    }
    sort_by_lower (level.folders, [] (const std::string& name) -> const std::string& { return name; });
    sort_by_lower (level.files, [] (const LibraryEntry& e) -> const std::string& { return e.name; });
    return level;
}

// Whole units of 1048576 bytes, rounded down: 5767168 bytes read as "5 MB".
static std::string too_large_text (std::uint64_t size)
{
    return "sample too large to stream over the bridge (" + std::to_string (size / 1048576) + " MB)";
}

Result<std::string> local_library_read_impl (const std::string& folder, const std::string& rel)
{
    auto resolved = resolve_inside (folder, rel);
    if (! resolved)
        return error (resolved.error());
    const auto& path = resolved->target;
    // Checked on the resolved target, so a link named "kick.wav" that points to "notes.txt" is
    // refused.
    if (! is_audio_ext (path))
        return error ("not an audio file");

    const auto readError = [&path] (const std::string& why) { return error ("read " + lossy_utf8 (path) + ": " + why); };
    // Non-blocking so that a FIFO with an audio name cannot stall the caller in open().
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return readError (os_error_text (errno));
    // Closes the descriptor on each of the returns below.
    struct Closer
    {
        int fd;
        ~Closer() { ::close (fd); }
    } closer { fd };

    // Asked of the open descriptor, so the checks concern the very file that is read, even if the
    // path is replaced meanwhile.
    struct stat info {};
    if (::fstat (fd, &info) != 0)
        return readError (os_error_text (errno));
    if (S_ISDIR (info.st_mode))
        return readError (os_error_text (EISDIR));
    // A FIFO or device that the non-blocking open let through ends here, before any read.
    if (! S_ISREG (info.st_mode))
        return readError ("not a regular file");
    const auto size = static_cast<std::uint64_t> (info.st_size);
    // Refused before reading: the whole file would otherwise sit in memory, and again as base64.
    if (size > MAX_READ_BYTES)
        return error (too_large_text (size));

    // Read at most one byte past the cap, in case the file grew since fstat.
    auto bytes = read_all (fd, MAX_READ_BYTES + 1, AtLimit::Stop, static_cast<std::size_t> (size));
    if (! bytes.ok())
        return readError (bytes.error());
    const auto total = bytes->size();
    if (total > MAX_READ_BYTES)
    {
        // Reading stopped one byte past the limit, so total does not tell the real size; a fresh
        // fstat does, and total stands in if that fails or reports less.
        struct stat now {};
        const auto grown = ::fstat (fd, &now) == 0 ? static_cast<std::uint64_t> (now.st_size) : total;
        return error (too_large_text (std::max<std::uint64_t> (grown, total)));
    }
    // Judged by the bytes actually read, so a file emptied after fstat is reported as empty too.
    if (total == 0)
        return error ("empty file");
    return bytes;
}
} // namespace tovel_session_lib::local_project
