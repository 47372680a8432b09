#pragma once
// Version constants of the bridge, shown by the banner, hello, the status page and the About window.

#include <cstdint>

namespace bridge::server
{
inline constexpr const char* BRIDGE_VERSION = "1.2.1";
inline constexpr const char* BUILD_ID = "linux-deb12";
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
inline constexpr std::uint32_t SECURITY_VERSION = 3;
} // namespace bridge::server
