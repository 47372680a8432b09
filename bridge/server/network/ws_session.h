#pragma once
// A page session: one admitted WebSocket connection, one message at a time, one reply per request.

#include "bridge/server/websocket/ws_connection.h"
#include "bridge/session/core/result.h"

#include <cstdint>
#include <string>

namespace bridge::server
{
/** Text messages a connection may send before hello has admitted it. */
inline constexpr std::uint32_t MAX_AUTH_ATTEMPTS = 5;

/** Runs the session of a connection whose handshake accepted `origin`, until it ends. Success when
    the page closed it; else "too many authentication attempts", "read: …" or "send: …". What the
    connection owns is released, then its tab count, before this returns. */
tovel_session_lib::Status run_session (websocket::ServerConnection& connection, const std::string& origin);

/** The connection id the next session gets (the first is 1). */
std::uint64_t peek_next_connection_id();
} // namespace bridge::server
