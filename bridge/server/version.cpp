/*
 * Returns the bridge's identity as one line of JSON, with "dev" as the build id unless the build
 * defines TOVEL_BUILD_ID.
 */
#include "bridge/server/version.h"

#include <nlohmann/json.hpp>

#ifndef TOVEL_BUILD_ID
#define TOVEL_BUILD_ID "dev"
#endif

namespace bridge::server
{
const char* build_id() { return TOVEL_BUILD_ID; }

std::string identity_line()
{
    const nlohmann::json identity = {
        { "bridgeVersion", BRIDGE_VERSION },
        { "buildId", build_id() },
        { "identitySchemaVersion", 1 },
        { "protocolVersion", PROTOCOL_VERSION },
        { "securityVersion", SECURITY_VERSION },
        { "targetArch", TARGET_ARCH },
        { "targetOs", TARGET_OS },
    };
    // Without an indent argument, dump() adds no line breaks.
    return identity.dump();
}
} // namespace bridge::server
