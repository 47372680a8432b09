#pragma once
// The CORS private-network preflight a browser sends before a public page may reach loopback.

#include <string>
#include <string_view>

namespace bridge::server
{
/** The answer to a refused preflight (and to a status-page request with a foreign Host). */
inline constexpr std::string_view FORBIDDEN_ANSWER = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

/** The byte-exact answer to the preflight in `head`: 204 echoing an allowed Origin, else 403.
    Logs which it was. */
std::string preflight_answer (std::string_view head);
} // namespace bridge::server
