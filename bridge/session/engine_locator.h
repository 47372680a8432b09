#pragma once
// Finding the rackmond executable: one locator serves the bridge and the plug-in inspector.

#include <filesystem>
#include <optional>

namespace tovel_session_lib::engine_locator
{
/** The folder of the running executable (readlink /proc/self/exe). */
std::filesystem::path own_folder();

/** The rackmond to start: beside the running executable first, else the development path under
    the nearest ancestor that has it; only a regular executable file that is safe to run qualifies. */
std::optional<std::filesystem::path> locate_engine();
} // namespace tovel_session_lib::engine_locator
