#pragma once
// The local endpoint: the listener on 127.0.0.1, the accept loop and the per-connection thread that
// tells a preflight, a WebSocket upgrade and a status-page request apart.

#include "bridge/server/network/peer_check.h"
#include "bridge/server/version.h"
#include "bridge/server/websocket/ws_connection.h"
#include "bridge/session/core/result.h"
#include "bridge/session/engines/engine_peer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bridge::server
{
inline constexpr std::uint32_t MAX_LIVE_CONNECTIONS = 16;

/** Binds a TCP listener on 127.0.0.1:port (0 for an ephemeral port) with SO_REUSEADDR set before
    binding and a backlog of 128; the listening socket, or the system error's text. */
tovel_session_lib::Result<int> bind_listener (std::uint16_t port = BRIDGE_PORT);

/** The port a bound listener holds. */
std::uint16_t listener_port (int listener);

/** The accept loop, the body of thread "tovel-accept": owns the listener and returns only when
    the listener no longer works. A connection whose other end is not this account's (as `owner_of`
    finds it) is closed unanswered before it takes a place; at most 16 connection threads run at once. */
void serve (int listener, PeerOwnerLookup owner_of = tovel_session_lib::vst3_host::peer_owner);

/** Starts the detached thread "tovel-accept" running serve(listener); "spawn accept loop" when the
    thread cannot be started. */
tovel_session_lib::Status start_accept_thread (int listener);

/** One connection of this account, on its own thread: peek its head, answer a preflight or the status page, or run
    the WebSocket handshake and the page session. Closes the connection. */
tovel_session_lib::Status handle_client (int fd, std::uint16_t port);

/** The handshake callback: admits exactly the four Origins (stored in `accepted_origin`), else a
    403 with "forbidden origin". */
websocket::HandshakeDecision on_request (const std::vector<websocket::Header>& headers, std::string& accepted_origin);

/** Connection threads running now (LIVE_CONNECTIONS). */
std::uint32_t live_connections();
} // namespace bridge::server
