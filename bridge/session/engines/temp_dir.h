#pragma once
// The temporary folder where engines write recordings and the bridge reads them back.

#include "bridge/session/core/result.h"

#include <filesystem>

namespace tovel_session_lib
{
/** TMPDIR when it is set and not empty; otherwise the private folder /tmp/tovel-<uid>, created
    with mode 0700 when missing. An existing private folder must be a real directory (not a link)
    owned by this user; its mode is brought back to 0700. When it cannot be ours (another account
    made it, or it is no directory), a folder "/tmp/tovel-<uid>-XXXXXX" is made with mkdtemp (mode
    0700), logged through session_log and used from then on for the process's life, also when the
    per-user folder comes free. Never the shared /tmp itself. */
Result<std::filesystem::path> temp_dir();
} // namespace tovel_session_lib
