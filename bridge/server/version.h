#pragma once
// The bridge's version constants and its identity line.

#include <cstdint>
#include <string>

namespace bridge::server
{
inline constexpr const char* BRIDGE_VERSION = "1.2.1";
inline constexpr uint32_t PROTOCOL_VERSION = 1;
inline constexpr uint32_t SECURITY_VERSION = 3;
inline constexpr uint16_t BRIDGE_PORT = 47823;
inline constexpr const char* BIND_ADDRESS = "127.0.0.1";
inline constexpr const char* TARGET_ARCH = "x86_64";
inline constexpr const char* TARGET_OS = "linux";

/** A short text fixed when the program is built (the source revision). */
const char* build_id();

/** The compact identity object, keys sorted, without a line feed. */
std::string identity_line();
} // namespace bridge::server
