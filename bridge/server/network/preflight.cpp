/*
 * Answers a preflight from its Origin header alone and returns the whole response as text; sending
 * it is left to the caller.
 */
#include "bridge/server/network/preflight.h"

#include "bridge/base/log.h"
#include "bridge/server/network/origins.h"
#include "bridge/server/network/request_head.h"

namespace bridge::server
{
std::string preflight_answer (std::string_view head)
{
    // A head without an Origin line gives an empty string, which equals no list entry and is
    // therefore refused.
    const auto origin = head_header (head, "origin");
    if (! is_allowed_origin (origin))
    {
        base::log_peer_line ("[bridge] private-network preflight REFUSED for origin: " + base::quote (origin));
        return std::string (FORBIDDEN_ANSWER);
    }
    base::log_line ("[bridge] private-network preflight allowed");
    // The echoed origin equals a list entry at this point, so no other text from the request
    // reaches the headers.
    return "HTTP/1.1 204 No Content\r\n"
           "Access-Control-Allow-Origin: " + origin + "\r\n"
           "Access-Control-Allow-Private-Network: true\r\n"
           "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
           "Access-Control-Allow-Headers: content-type\r\n"
           "Access-Control-Max-Age: 600\r\n"
           "Vary: Origin, Access-Control-Request-Private-Network\r\n"
           "Content-Length: 0\r\n"
           "Connection: close\r\n\r\n";
}
} // namespace bridge::server
