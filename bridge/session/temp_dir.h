#pragma once
// The temporary folder where engines write recordings and the bridge reads them back.

#include "bridge/session/result.h"

#include <filesystem>

namespace tovel_session_lib
{
/** TMPDIR when it is set and not empty; otherwise the private folder /tmp/tovel-<uid>, created
    with mode 0700 when missing. An existing private folder must be a real directory (not a link)
    owned by this user; its mode is brought back to 0700. Never the shared /tmp itself. */
Result<std::filesystem::path> temp_dir();
} // namespace tovel_session_lib
