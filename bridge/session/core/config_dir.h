#pragma once
// Where the bridge and the session library keep their files.

#include <filesystem>

namespace tovel_session_lib
{
/** The user's configuration root: $XDG_CONFIG_HOME, else ~/.config; empty when neither can be known. */
std::filesystem::path user_config_root();

/** The user's data root: $XDG_DATA_HOME, else ~/.local/share; empty when neither can be known. */
std::filesystem::path user_data_root();

/** The bridge's support folder: <config root>/TovelBridge, or ./TovelBridge when HOME is unset. */
std::filesystem::path config_dir();

/** The folder of the installation id: <config root>/TovelSession, or ./TovelSession when HOME is unset. */
std::filesystem::path session_dir();
} // namespace tovel_session_lib
