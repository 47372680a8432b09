#pragma once
// How the command tests show what a dispatch gave: one text to compare, reply or error alike.

#include "bridge/server/commands/router.h"
#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace tovel_test
{
/** The reply data as JSON text, or "error: " followed by the error sentence. */
inline std::string outcome (const tovel_session_lib::Result<nlohmann::json>& result)
{
    return result.ok() ? result.value().dump() : "error: " + result.error();
}

/** What the router gives for the command from that connection, as outcome() shows it. */
inline std::string call (std::uint64_t tab, const std::string& command, const nlohmann::json& args)
{
    return outcome (bridge::server::dispatch (command, args, tab));
}

namespace text_args
{
/** call() for arguments written as JSON text, "{}" when there are none. Apart from the JSON form
    so that a text argument is never taken for a JSON string. */
inline std::string call (std::uint64_t tab, const std::string& command, const std::string& args = "{}")
{
    return tovel_test::call (tab, command, nlohmann::json::parse (args));
}
} // namespace text_args
} // namespace tovel_test
