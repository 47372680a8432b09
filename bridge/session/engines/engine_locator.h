#pragma once
// Finding the rackmond executable: one locator serves the bridge and the plug-in inspector.

#include <filesystem>
#include <optional>

namespace tovel_session_lib::engine_locator
{
/** The folder of the running executable (readlink /proc/self/exe); empty when unknown. */
std::filesystem::path own_folder();

/** The rackmond to start: beside the running executable first, else the development path under
    the nearest ancestor that has it; only a regular executable file that is safe to run qualifies. */
std::optional<std::filesystem::path> locate_engine();

/** The same search as locate_engine, for an executable whose folder is the given one. */
std::optional<std::filesystem::path> locate_engine_from (const std::filesystem::path& folder);

/** True when the path is safe to start as the engine: a regular file (links followed) with an
    execute bit, owned by root or this user, not writable by others, in a folder owned by root
    or this user that others cannot write to. */
bool safe_to_run (const std::filesystem::path& candidate);
} // namespace tovel_session_lib::engine_locator
