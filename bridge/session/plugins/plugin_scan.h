#pragma once
// Scanning plug-in folders for VST3 bundles, with the vendor read from a bundle's Windows executable.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovel_session_lib
{
/** One bundle found by a scan. */
struct VstPlugin
{
    std::string name;                  // file name without its last extension
    std::string path;                  // the path as the walk reached it, links not resolved
    std::string format = "VST3";
    std::optional<std::string> vendor; // the CompanyName of its Windows executable, when it has one
    std::string scanRoot;              // the root it was found under, as given
};

/** The page's form: "name", "path", "format", "vendor" (null when absent) and "scanRoot". */
nlohmann::json vst_plugin_json (const VstPlugin& plugin);

/** Every VST3 bundle down to six levels below each root, sorted by lower-cased name with adjacent
    repeats of a path removed; unreadable roots and entries simply contribute nothing. */
std::vector<VstPlugin> scan_vst3_roots_impl (std::vector<std::string> roots);

/** The trimmed CompanyName of the version resource of the first .vst3 file within four levels of
    the bundle (the Windows executable of a cross-platform bundle); nothing when anything is missing. */
std::optional<std::string> plugin_vendor (const std::filesystem::path& bundle);
} // namespace tovel_session_lib
