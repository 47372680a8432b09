#pragma once
// The bridge's listening socket on 127.0.0.1.

#include "bridge/session/core/result.h"
#include "bridge/session/core/unique_fd.h"

#include <cstdint>

namespace bridge::server
{
/** Binds 127.0.0.1:port with SO_REUSEADDR (so only a socket really bound there makes it fail,
    not one lingering in TIME_WAIT) and listens with a backlog of 128. The error is the
    system's text. */
tovel_session_lib::Result<tovel_session_lib::UniqueFd> bind_loopback_listener (uint16_t port);
} // namespace bridge::server
