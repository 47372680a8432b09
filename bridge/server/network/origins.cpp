/*
 * Puts together the fixed list of web origins on first use and tests an Origin header against it
 * as a whole string, scheme and port included.
 */
#include "bridge/server/network/origins.h"

#include <algorithm>

#ifndef TOVEL_PRODUCTION_HOST
// Applies when the build defines no host; it must be a bare host name, since the scheme is
// prepended below.
#define TOVEL_PRODUCTION_HOST "studio.tovel.example"
#endif

namespace bridge::server
{
static constexpr const char* PRODUCTION_HOST = TOVEL_PRODUCTION_HOST;

std::string_view production_host() { return PRODUCTION_HOST; }

const std::array<std::string, 4>& allowed_origins()
{
    static const std::array<std::string, 4> ALLOWED_ORIGINS = {
        "http://localhost:1420",
        "http://127.0.0.1:1420",
        std::string ("https://") + PRODUCTION_HOST,
        std::string ("https://www.") + PRODUCTION_HOST,
    };
    return ALLOWED_ORIGINS;
}

bool is_allowed_origin (std::string_view origin)
{
    const auto& allowed = allowed_origins();
    return std::find (allowed.begin(), allowed.end(), origin) != allowed.end();
}
} // namespace bridge::server
