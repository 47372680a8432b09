#pragma once
// Checks of plug-in paths for the session library's own callers, and the inspector's engine lookup.

#include "bridge/session/core/result.h"

#include <filesystem>
#include <string>

namespace tovel_session_lib
{
/** Checks a plug-in path before the audio-insert client hands it to an engine; returns the path to use. */
Result<std::filesystem::path> validate_plugin_path (const std::string& path);

/** A VST3 bundle path through the plug-in folder policy stored in the config folder. */
Result<std::filesystem::path> validate_vst3_plugin_path (const std::string& path,
                                                         const std::filesystem::path& configFolder);

/** The bridge's support folder, where the plug-in folder policy lives (the same folder as config_dir). */
std::filesystem::path bridge_config_dir();

/** The rackmond that plug-in inspection runs: the one the bridge's engine locator finds. */
Result<std::filesystem::path> vst3_host_binary();
} // namespace tovel_session_lib
