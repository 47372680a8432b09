/*
 * Decides whether a plug-in path may be passed on, and finds the rackmond executable that inspects
 * plug-ins. validate_plugin_path sorts a path by its extension and sends both VST3 cases to
 * validate_vst3_plugin_path, which leaves the folder policy to the store's own check. Refusals
 * come back as Result error texts.
 */
#include "bridge/session/plugins/plugin_path_checks.h"

#include "bridge/session/core/config_dir.h"
#include "bridge/session/core/paths.h"
#include "bridge/session/engines/engine_locator.h"
#include "bridge/session/plugins/plugin_inventory.h"
#include "bridge/session/plugins/plugin_paths_store.h"

#include <cerrno>
#include <cstdlib>

namespace fs = std::filesystem;

namespace tovel_session_lib
{
namespace
{
bool is_separator (char c) { return c == '/' || c == '\\'; }

// Changes only the ASCII letters, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string ascii_lower (std::string text)
{
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char> (c - 'A' + 'a');
    return text;
}
} // namespace

Result<fs::path> validate_plugin_path (const std::string& path)
{
    if (tovel_plugin_paths::has_vst3_extension (path))
        return validate_vst3_plugin_path (path, bridge_config_dir());
    if (tovel_plugin_paths::is_blank (path))
        return error ("empty plugin path");
    // Refused before the file system is touched, so a network share is never contacted.
    if (path.size() >= 2 && is_separator (path[0]) && is_separator (path[1]))
        return error ("network/UNC plugin paths are not allowed");

    const auto resolved = tovel_session_lib::paths::real_path (path);
    if (! resolved)
        return error ("plugin path not found: " + resolved.error());
    // The extension is judged again on the resolved path: a name without .vst3 still goes through
    // the folder policy when real_path returns one that ends in .vst3.
    const fs::path candidate (*resolved);

    // Only VST3 bundles are hosted here: a .dll would reach the engine without any folder policy.
    const auto extension = tovel_plugin_paths::path_extension (candidate.native());
    const std::string lower = extension ? ascii_lower (tovel_plugin_paths::path_text (*extension)) : std::string();
    if (lower == "vst3")
        return validate_vst3_plugin_path (candidate.native(), bridge_config_dir());
    // A .dll is refused too, with a text of its own; a missing extension leaves lower empty and
    // ends in the last refusal.
    if (lower == "dll")
        return error ("not a VST3 bundle path");
    return error ("not a VST plugin (.vst3 or .dll required)");
}

Result<fs::path> validate_vst3_plugin_path (const std::string& path, const fs::path& configFolder)
{
    if (! tovel_plugin_paths::has_vst3_extension (path))
        return error ("not a VST3 bundle path");
    return tovel_plugin_paths::store::validate_vst3_path (path, configFolder);
}

fs::path bridge_config_dir() { return config_dir(); }

Result<fs::path> vst3_host_binary()
{
    // Tested before the search, since the last message below needs this folder to say where the
    // engine was looked for.
    const fs::path ownFolder = engine_locator::own_folder();
    if (ownFolder.empty())
        return error ("the running executable's path cannot be determined");
    if (auto engine = engine_locator::locate_engine())
        return *engine;
    return error ("rackmond binary not found next to the app exe or at "
                  "rackmond/build/rackmond_artefacts/Release/rackmond under any folder above "
                  + tovel_plugin_paths::path_text (ownFolder));
}
} // namespace tovel_session_lib
