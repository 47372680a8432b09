#pragma once
// The plug-in folder policy as its users see it, and the admission check of VST3 bundle paths.

#include "bridge/session/core/result.h"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovel_plugin_paths
{
/** The standard VST3 folders: ~/.vst3 (only when HOME is set), /usr/lib/vst3, /usr/local/lib/vst3. */
std::vector<std::filesystem::path> standard_vst3_roots();
} // namespace tovel_plugin_paths

namespace tovel_plugin_paths::store
{
/** One row of the inventory: a standard folder or a stored grant. */
struct PluginRootStatus
{
    std::string path;
    std::string kind;
    std::string permission;
    bool available = false;
    std::optional<std::string> reason;
    bool removable = false;
};

/** What the bridge can do with plug-ins on this platform. */
struct BridgePluginSupport
{
    bool vst3Scan = true;
    bool vst3Inspect = true;
    bool vst3Load = true;
    bool customRoots = false;
    bool legacyVst2Scan = false;
};

/** The plug-in folder policy as pages and the settings window see it. */
struct PluginFolderInventory
{
    std::uint32_t schemaVersion = 1;
    std::uint64_t policyRevision = 0;
    std::vector<PluginRootStatus> roots;
    std::vector<std::string> effectiveRoots;
    std::uint64_t customRootLimit = 32;
    BridgePluginSupport bridgeSupport;
    std::optional<std::string> warning;
};

/** The inventory as a JSON object; every key present, absent optionals as null. */
nlohmann::json inventory_json (const PluginFolderInventory& inventory);

/** Builds the inventory from the store in the folder and the standard folders; never fails. */
PluginFolderInventory inventory (const std::filesystem::path& configFolder);

/** The effective folders of a fresh inventory. */
std::vector<std::filesystem::path> effective_root_paths (const std::filesystem::path& configFolder);

/** Admits a VST3 bundle inside an effective folder whose links stay inside the effective folders;
    returns the bundle's canonical path, which callers use in place of the given one. */
tovel_session_lib::Result<std::filesystem::path> validate_vst3_path (const std::string& path,
                                                                     const std::filesystem::path& configFolder);

/** Walks the bundle without following links; every link must resolve inside one of the roots. */
tovel_session_lib::Status validate_bundle_links (const std::filesystem::path& bundle,
                                                 const std::vector<std::string>& roots);

/** Removes every grant of one folder under the cross-process store lock; returns the new inventory. */
tovel_session_lib::Result<PluginFolderInventory> remove_root (const std::filesystem::path& configFolder,
                                                              const std::string& folder);

/** Adding a picked folder: custom folders are off on this platform, so this always refuses. */
tovel_session_lib::Result<PluginFolderInventory> add_picked_root (const std::filesystem::path& configFolder,
                                                                  const std::filesystem::path& pickedFolder);

/** Counts .vst3 folders down to seven levels below the folder, never entering bundles or links. */
std::uint64_t count_vst3_bundles (const std::filesystem::path& folder);
} // namespace tovel_plugin_paths::store
