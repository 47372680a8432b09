#pragma once
// The plug-in folder policy file (plugin_roots.json): reading, durable rewriting, and the
// path functions the policy and its inventory share.

#include "bridge/session/core/result.h"
#include "bridge/session/core/text.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovel_plugin_paths
{
/** A path as UTF-8 text, invalid sequences replaced by U+FFFD. */
std::string path_text (const std::filesystem::path& path);

using tovel_session_lib::os_error_text;

/** The text after the last dot of the last component (trailing separators ignored); nothing when
    that component has no dot or only a leading one. */
std::optional<std::string> path_extension (const std::string& path);

/** True when the extension is exactly "vst3" in any ASCII letter case. */
bool has_vst3_extension (const std::string& path);

/** True when every character of the UTF-8 text is white space in the Unicode sense (also when empty). */
bool is_blank (const std::string& text);
} // namespace tovel_plugin_paths

namespace tovel_plugin_paths::store
{
using tovel_session_lib::Result;
using tovel_session_lib::Status;

/** The policy file's name inside the configuration folder. */
inline constexpr const char* STORE_FILE = "plugin_roots.json";
/** The most grants a store may hold. */
inline constexpr std::uint64_t CUSTOM_ROOT_LIMIT = 32;
/** The one right a grant can give. */
inline constexpr const char* VST3_LOAD_PERMISSION = "vst3-load";
/** Sequence number of the next temporary file of a rewrite; starts at 1. */
extern std::atomic<std::uint64_t> TEMP_SEQUENCE;

/** One allowed extra plug-in folder. */
struct PluginRootGrant
{
    std::string path;
    std::string resolvedPath;
    std::string permission;
};

/** The content of plugin_roots.json. */
struct PluginRootStore
{
    std::uint32_t schemaVersion = 1;
    std::uint64_t revision = 0;
    std::vector<PluginRootGrant> roots;
};

/** Reads and checks the store; a missing file is the empty store. */
Result<PluginRootStore> read_store (const std::filesystem::path& configFolder);

/** The file text of a store: fixed member order, two-space pretty print, no final newline. */
std::string encode_store (const PluginRootStore& store);

/** Replaces the store file durably (exclusive temporary file, fsync, rename, folder fsync).
    Callers hold the store lock (remove_root does). */
Status write_store (const std::filesystem::path& configFolder, const PluginRootStore& store);

/** Removes every grant of one folder under the cross-process store lock. */
Status remove_grants (const std::filesystem::path& configFolder, const std::string& folder);

/** The lexically normalised absolute path (relative paths join the working folder; links untouched). */
Result<std::filesystem::path> normalize_absolute (const std::filesystem::path& path);

/** True for an absolute path that normalize_absolute leaves the same under same_path. */
bool is_normalized_absolute (const std::string& text);

/** True when both texts split into the same components, compared byte for byte. */
bool same_path (const std::string& a, const std::string& b);

/** Appends the path unless a same_path one is already listed. */
void push_unique_path (std::vector<std::filesystem::path>& list, const std::filesystem::path& path);
} // namespace tovel_plugin_paths::store
