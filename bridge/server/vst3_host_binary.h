#pragma once
// The engine executable the bridge starts.

#include "bridge/session/core/result.h"

#include <filesystem>

namespace bridge::server
{
/** The rackmond beside the running executable, else in the development tree under the nearest
    ancestor; only a regular executable file that is safe to run counts. Searched on every call.
    Errors: the system error when the running executable is unknown, or
    "rackmond not found next to Tovel Bridge". */
tovel_session_lib::Result<std::filesystem::path> vst3_host_binary();
} // namespace bridge::server
