/*
 * Runs the connection's cleanup through the session services when its guard is destroyed.
 */
#include "bridge/server/commands/stream_guard.h"

#include "bridge/server/session_services.h"

namespace bridge::server
{
StreamGuard::~StreamGuard() { session_services().release_connection (connection); }
} // namespace bridge::server
