#pragma once
// The four Origins whose pages may use the bridge; the production host is fixed at build time.

#include <array>
#include <string>
#include <string_view>

namespace bridge::server
{
/** The web application's production host name (a build setting). */
std::string_view production_host();

/** "http://localhost:1420", "http://127.0.0.1:1420", "https://" + host, "https://www." + host. */
const std::array<std::string, 4>& allowed_origins();

/** Byte for byte one of the four: no case folding, no trailing slash. */
bool is_allowed_origin (std::string_view origin);
} // namespace bridge::server
