/*
 * Works out which VST3 folders plug-ins may be loaded from and decides whether a given bundle path
 * is admitted. The standard folders and the stored grants are combined into an inventory, but only
 * standard folders that resolve and open for listing become effective roots. Admission builds a
 * fresh inventory on each call, resolves the path, requires the result to lie inside an effective
 * root, and then walks the bundle to check where its links lead. Counting bundles is a separate
 * walk that shares the folder-opening and entry-type helpers with the link check. Nothing is
 * cached between calls, so a changed folder or store shows up at the next one.
 */
#include "bridge/session/plugins/plugin_inventory.h"

#include "bridge/session/core/paths.h"
#include "bridge/session/plugins/plugin_paths_store.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tovel_plugin_paths
{
std::vector<fs::path> standard_vst3_roots()
{
    std::vector<fs::path> roots;
    // Without HOME the list has two entries instead of three. With HOME=/home/user the first is
    // /home/user/.vst3, and the inventory rows keep this order.
    if (const char* home = std::getenv ("HOME"); home != nullptr)
        roots.push_back (fs::path (home) / ".vst3");
    roots.emplace_back ("/usr/lib/vst3");
    roots.emplace_back ("/usr/local/lib/vst3");
    return roots;
}
} // namespace tovel_plugin_paths

namespace tovel_plugin_paths::store
{
using tovel_session_lib::error;

/** The deepest folder level below a bundle's top that the link check walks. */
static constexpr int BUNDLE_DEPTH_LIMIT = 32;
/** The most entries the link check looks at in one bundle. */
static constexpr std::uint64_t BUNDLE_ENTRY_LIMIT = 50000;
/** Bundle counting lists folders down to this many levels below its start (exclusive). */
static constexpr int COUNT_DEPTH_LIMIT = 7;

namespace
{
// With no roots the answer is false, so an empty effective list admits nothing.
bool inside_any (const std::string& path, const std::vector<std::string>& roots)
{
    for (const auto& root : roots)
        if (tovel_session_lib::paths::is_inside (path, root))
            return true;
    return false;
}

// Owns an open listing and closes it on every way out of the scope, early error returns included.
// A null handle is allowed and marks a folder that could not be opened.
struct Directory
{
    DIR* handle = nullptr;
    ~Directory()
    {
        if (handle != nullptr)
            ::closedir (handle);
    }
};

// Opens a folder for listing; links are refused where the caller asks it.
DIR* open_listing (const fs::path& folder, bool noFollow)
{
    // O_DIRECTORY makes anything but a folder fail here, and O_NOFOLLOW concerns only the last
    // path component. O_CLOEXEC keeps the descriptor out of programs the process later executes.
    const int fd = ::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0)
        return nullptr;
    // On success the stream owns the descriptor and closedir releases both; only on failure must
    // it be closed by hand.
    DIR* dir = ::fdopendir (fd);
    if (dir == nullptr)
    {
        // close may overwrite errno, and callers read errno after a null result to report the
        // cause.
        const int saved = errno;
        ::close (fd);
        errno = saved;
    }
    return dir;
}

// The entry's type without following it; DT_UNKNOWN when it cannot be determined.
unsigned char entry_type (DIR* dir, const dirent* entry, int& error_number)
{
    // Some filesystems leave d_type unset, so only then is the extra fstatat call made.
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type;
    struct stat st {};
    // Looking the name up relative to the open folder keeps the answer tied to the folder being
    // listed, even if its path has since been renamed.
    if (::fstatat (::dirfd (dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    {
        error_number = errno;
        return DT_UNKNOWN;
    }
    if (S_ISDIR (st.st_mode)) return DT_DIR;
    if (S_ISLNK (st.st_mode)) return DT_LNK;
    if (S_ISREG (st.st_mode)) return DT_REG;
    return DT_FIFO; // any other kind: nothing to check
}

// Matches "." and ".." only: ".hidden" fails at the second character and "..." at the third. The
// short-circuit order also stops reading at the terminator of a short name.
bool is_dot_entry (const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Counts recursively. A folder that cannot be opened adds zero rather than failing the count, so
// the result is a lower bound when parts are unreadable.
std::uint64_t visit (const fs::path& folder, int depth)
{
    // The starting folder is depth 0 and the last one listed is depth 6, so a counted bundle lies
    // at most seven levels below the start.
    if (depth == COUNT_DEPTH_LIMIT)
        return 0;
    // The starting folder may itself be a link; below it, links are refused.
    Directory dir { open_listing (folder, depth > 0) };
    if (dir.handle == nullptr)
        return 0;
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir (dir.handle))
    {
        if (is_dot_entry (entry->d_name))
            continue;
        int ignored = 0;
        // Links report their own type and are skipped here, as are entries whose type cannot be
        // found.
        if (entry_type (dir.handle, entry, ignored) != DT_DIR)
            continue;
        // A bundle is counted and not entered, so a/x.vst3/y.vst3 adds one, not two.
        if (has_vst3_extension (entry->d_name))
            ++count;
        else
            count += visit (folder / entry->d_name, depth + 1);
    }
    return count;
}
} // namespace

nlohmann::json inventory_json (const PluginFolderInventory& inventory)
{
    // Starting from an explicit array makes an empty list come out as [] instead of null.
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row : inventory.roots)
        rows.push_back ({ { "path", row.path },
                          { "kind", row.kind },
                          { "permission", row.permission },
                          { "available", row.available },
                          { "reason", row.reason ? nlohmann::json (*row.reason) : nlohmann::json() },
                          { "removable", row.removable } });
    const auto& s = inventory.bridgeSupport;
    return { { "schemaVersion", inventory.schemaVersion },
             { "policyRevision", inventory.policyRevision },
             { "roots", std::move (rows) },
             { "effectiveRoots", inventory.effectiveRoots },
             { "customRootLimit", inventory.customRootLimit },
             { "bridgeSupport",
               { { "vst3Scan", s.vst3Scan },
                 { "vst3Inspect", s.vst3Inspect },
                 { "vst3Load", s.vst3Load },
                 { "customRoots", s.customRoots },
                 { "legacyVst2Scan", s.legacyVst2Scan } } },
             { "warning", inventory.warning ? nlohmann::json (*inventory.warning) : nlohmann::json() } };
}

namespace
{
// A standard folder that is there but could not be opened for listing, and why.
struct UnreadableRoot
{
    fs::path folder;
    int error_number = 0;
};

// Shared by the plain inventory and the admission check. The second argument may be null; when
// given, it collects standard folders that resolved but would not open, while absent ones are not
// added.
PluginFolderInventory build_inventory (const fs::path& configFolder, std::vector<UnreadableRoot>* unreadable)
{
    PluginFolderInventory out;
    out.customRootLimit = CUSTOM_ROOT_LIMIT;
    std::vector<PluginRootGrant> grants;
    // A store that cannot be read does not stop the build: its error becomes the warning, the
    // revision stays 0, no grants are listed, and the standard folders are still examined.
    if (auto store = read_store (configFolder))
    {
        grants = std::move (store->roots);
        out.policyRevision = store->revision;
    }
    else
        out.warning = store.error();

    std::vector<fs::path> effective;
    for (const auto& root : standard_vst3_roots())
    {
        // The row shows the folder as configured, while the effective list below receives its
        // resolved form, which is what resolved bundle paths are compared with.
        PluginRootStatus row { path_text (root), "standard", VST3_LOAD_PERMISSION, false, std::nullopt, false };
        const auto resolved = tovel_session_lib::paths::real_path (root);
        if (! resolved)
            row.reason = "Folder is not present on this computer.";
        else if (Directory listing { open_listing (*resolved, false) }; listing.handle != nullptr)
        {
            row.available = true;
            push_unique_path (effective, *resolved);
        }
        else
        {
            // errno still holds the failure from open_listing; it is taken first because later
            // calls may change it.
            const int why = errno;
            row.reason = "Folder is unavailable or cannot be read.";
            if (unreadable != nullptr)
                unreadable->push_back ({ *resolved, why });
        }
        out.roots.push_back (std::move (row));
    }
    // Custom folders are off on this platform: grants are shown only so that they can be removed.
    for (const auto& grant : grants)
        out.roots.push_back ({ grant.path, "custom", grant.permission, false,
                               "Custom VST3 folders are not enabled on this platform.", true });
    for (const auto& path : effective)
        out.effectiveRoots.push_back (path_text (path));
    return out;
}
} // namespace

PluginFolderInventory inventory (const fs::path& configFolder) { return build_inventory (configFolder, nullptr); }

std::vector<fs::path> effective_root_paths (const fs::path& configFolder)
{
    std::vector<fs::path> paths;
    for (const auto& root : inventory (configFolder).effectiveRoots)
        paths.emplace_back (root);
    return paths;
}

tovel_session_lib::Result<fs::path> validate_vst3_path (const std::string& path, const fs::path& configFolder)
{
    std::vector<UnreadableRoot> unreadable;
    const auto roots = build_inventory (configFolder, &unreadable).effectiveRoots;
    if (is_blank (path))
        return error ("empty plugin path");
    // The extension is tested on the given path and again after resolving, because a link can end
    // in .vst3 while its target does not. A link a.vst3 to a folder named a is refused by the
    // second test.
    if (! has_vst3_extension (path))
        return error ("not a .vst3 path");
    const auto resolved = tovel_session_lib::paths::real_path (path);
    if (! resolved)
        return error ("plugin not found: " + path_text (path));
    const fs::path bundle = *resolved;
    if (! has_vst3_extension (bundle.native()))
        return error ("not a .vst3 path");
    struct stat st {};
    if (::stat (bundle.c_str(), &st) != 0 || ! S_ISDIR (st.st_mode))
        return error ("VST3 bundle is not a directory");
    if (! inside_any (path_text (bundle), roots))
    {
        // A folder that could not be read at this moment (no descriptor left) is no refusal of
        // the bundles inside it.
        for (const auto& root : unreadable)
            if (tovel_session_lib::paths::is_inside (path_text (bundle), path_text (root.folder)))
                return error ("could not read the VST3 folder " + path_text (root.folder) + ": " + os_error_text (root.error_number));
        return error ("plugin outside the authorized VST3 folders");
    }
    // Being inside a root says nothing about the links within the bundle, so they are checked
    // last, against the same list of roots.
    if (auto links = validate_bundle_links (bundle, roots); ! links)
        return error (links.error());
    return bundle;
}

// Stops at the first problem. An entry that cannot be read or typed is an error, unlike in the
// bundle count, so success means the whole listing was examined.
tovel_session_lib::Status validate_bundle_links (const fs::path& bundle, const std::vector<std::string>& roots)
{
    struct Pending
    {
        fs::path folder;
        int depth;
    };
    // Pending folders wait on an explicit stack, so nesting uses no call recursion and only one
    // folder is open at a time.
    std::vector<Pending> stack { { bundle, 0 } };
    std::uint64_t entries = 0;
    // The total covers the whole bundle, not one folder: entry 50000 passes and entry 50001 ends
    // the walk.
    const auto counted = [&entries] { return ++entries <= BUNDLE_ENTRY_LIMIT; };
    static const char* const TOO_MANY = "VST3 bundle contains too many entries to validate safely";
    while (! stack.empty())
    {
        // Taken out before the pop, which destroys the stack's last element.
        const Pending next = std::move (stack.back());
        stack.pop_back();
        // The bundle's top is depth 0, so a folder at depth 32 is still listed and one at 33 is
        // refused.
        if (next.depth > BUNDLE_DEPTH_LIMIT)
            return error ("VST3 bundle is too deeply nested to validate safely");
        // Below the top, a folder swapped for a link since it was listed is not followed.
        Directory dir { open_listing (next.folder, next.depth > 0) };
        if (dir.handle == nullptr)
            return error ("could not inspect VST3 bundle: " + os_error_text (errno));
        for (;;)
        {
            // readdir returns null both at the end and on failure; clearing errno before each call
            // is what tells them apart.
            errno = 0;
            const dirent* entry = ::readdir (dir.handle);
            if (entry == nullptr)
            {
                if (errno == 0)
                    break;
                const int failed = errno;
                if (! counted())
                    return error (TOO_MANY);
                return error ("could not inspect VST3 bundle entry: " + os_error_text (failed));
            }
            if (is_dot_entry (entry->d_name))
                continue;
            if (! counted())
                return error (TOO_MANY);
            int failed = 0;
            const auto type = entry_type (dir.handle, entry, failed);
            if (type == DT_UNKNOWN)
                return error ("could not inspect VST3 bundle entry: " + os_error_text (failed));
            const fs::path entryPath = next.folder / entry->d_name;
            if (type == DT_DIR)
                stack.push_back ({ entryPath, next.depth + 1 });
            else if (type == DT_LNK)
            {
                // A link's target is only located, never walked. It may lie outside this bundle,
                // for instance in a neighbouring one, as long as it is within a root.
                const auto target = tovel_session_lib::paths::real_path (entryPath);
                if (! target)
                    return error ("VST3 bundle contains an unresolved link: " + target.error());
                if (! inside_any (path_text (*target), roots))
                    return error ("VST3 bundle contains a link outside the authorized plugin folders");
            }
        }
    }
    return {};
}

std::uint64_t count_vst3_bundles (const fs::path& folder) { return visit (folder, 0); }
Result<PluginFolderInventory> remove_root (const fs::path& configFolder, const std::string& folder)
{
    // On failure no inventory is built; on success it is read afresh, so the reply reflects the
    // store after the removal.
    if (auto removed = remove_grants (configFolder, folder); ! removed)
        return error (removed.error());
    return inventory (configFolder);
}

// Both arguments are ignored and nothing is stored.
Result<PluginFolderInventory> add_picked_root (const fs::path&, const fs::path&)
{
    return error ("Custom VST3 folders are not enabled on this platform.");
}
} // namespace tovel_plugin_paths::store
