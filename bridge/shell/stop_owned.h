#pragma once
// --shutdown-owned: asks this account's installed copy, found as the one process listening on the
// bridge port, to quit over its control socket, and waits for it. Nothing is ever killed.

#include "bridge/session/core/result.h"

#include <cstdint>
#include <filesystem>

namespace bridge::shell
{
/** True when the installed copy quit and the port is free; false when nothing listens on the
    port and it is free; otherwise the reason nothing was stopped (or the copy did not finish). */
tovel_session_lib::Result<bool> stop_owned_running_instance (const std::filesystem::path& support_folder, std::uint16_t port);
} // namespace bridge::shell
