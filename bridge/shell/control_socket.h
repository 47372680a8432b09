#pragma once
// The single-instance control socket: lifecycle.sock in the support folder, one request line and
// one answer line per connection. The running copy serves it; a later launch and --shutdown-owned
// are its clients.

#include "bridge/shell/lifecycle_channel.h"
#include "bridge/session/core/result.h"

#include <chrono>
#include <filesystem>

namespace bridge::shell
{
/** The socket's file name in the support folder. */
inline constexpr const char* CONTROL_SOCKET_NAME = "lifecycle.sock";

/** How long one connection may take to send its request line, all bytes together. */
inline constexpr std::chrono::milliseconds CONTROL_REQUEST_DEADLINE { 500 };

/** What the running copy answered a forwarded request. */
enum class ForwardOutcome
{
    Delivered,            // "OK": queued by the installed copy
    DeliveredUninstalled, // "UNINSTALLED": queued, but the running copy is not the installed one
    NoInstance            // no socket, or nobody accepts on it
};

/** Makes the support folder private (a real directory of this account, 0700), replaces a stale
    socket of this account, binds <folder>/lifecycle.sock (0600) and starts the thread
    "tovel-lifecycle-control", which owns the sender. The socket's path, or the error. */
tovel_session_lib::Result<std::filesystem::path> start_control_server (const std::filesystem::path& support_folder,
                                                                        LifecycleSender sender);

/** Removes the path when it is a socket of this account; every failure is ignored. */
void remove_control_socket (const std::filesystem::path& path);

/** Hands the request to the copy serving <support folder>/lifecycle.sock. */
tovel_session_lib::Result<ForwardOutcome> forward_to_running_instance (const std::filesystem::path& support_folder,
                                                                       ControlRequest request);
} // namespace bridge::shell
