#pragma once
// The small self-refreshing HTML page served to anything that is neither a preflight nor an upgrade.

#include "bridge/server/protocol/pairing.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::server
{
/** What the page shows. */
struct StatusPageInputs
{
    std::uint32_t tabs = 0;
    std::vector<Pairing> pairings;
    std::string engine_line; // the engine's path, or "MISSING — " and the locator's error
    std::uint16_t port = 0;
};

/** The page's HTML. */
std::string status_page_body (const StatusPageInputs& inputs);

/** "&", "<" and ">" as entities; quotes kept. */
std::string html_escape (std::string_view text);

/** True when a status-page request may be answered: no Host at all, or a loopback Host ("127.0.0.1"
    or "localhost", with or without `port`). Any other name may be a page reaching us by DNS rebinding. */
bool status_host_allowed (std::string_view host, std::uint16_t port);

/** Answers a status-page request on `fd` (its head peeked, not read), then closes the connection. */
void serve_status_page (int fd, std::string_view head, std::uint16_t port);
} // namespace bridge::server
