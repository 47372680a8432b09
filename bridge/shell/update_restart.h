#pragma once
// The update restart: the old copy starts the installed executable with
// --wait-for-restart-parent <its pid> and leaves its loop; the new copy waits for the old one to
// end and free the port before it binds anything.

#include "bridge/session/core/result.h"

#include <cstdint>
#include <sys/types.h>

namespace bridge::shell
{
/** The old copy's half, for "Restart after update": starts the installed copy's executable (its
    streams inherited, not waited for), logs it and shuts the engines down; the caller then leaves
    its loop. The error is the whole notice to show; the bridge then keeps running untouched. */
tovel_session_lib::Status restart_after_update();

/** The new copy's half: this copy must be the installed one and `pid` a real other process; waits
    up to 30 s, checking every 100 ms, until the old copy (while it is still the parent, it must be
    this account's process running the installed executable) has ended and a listener can be bound
    on the port. */
tovel_session_lib::Status wait_for_restart_parent (std::uint32_t pid, std::uint16_t port);
} // namespace bridge::shell
