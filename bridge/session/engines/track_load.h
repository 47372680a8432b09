#pragma once
// Putting one instrument into one track, in its own engine or in the shared one.

#include "bridge/session/core/result.h"
#include "bridge/session/engines/load_result.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tovel_session_lib::vst3_host
{
/** Loads the bundle into the track: per-track mode starts the track's own engine (stopping one
    with another bundle), shared mode loads it into the shared engine (starting that when needed).
    A track that already holds this bundle returns its stored result while its engine lives. */
Result<LoadResult> load (const std::string& engine_path, const std::string& id, const std::string& path,
                         std::optional<intptr_t> parent_hwnd, double sample_rate);
} // namespace tovel_session_lib::vst3_host
