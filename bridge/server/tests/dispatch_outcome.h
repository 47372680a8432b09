#pragma once
// How the command tests show what a dispatch gave: one text to compare, reply or error alike.

#include "bridge/session/result.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tovel_test
{
/** The reply data as JSON text, or "error: " followed by the error sentence. */
inline std::string outcome (const tovel_session_lib::Result<nlohmann::json>& result)
{
    return result.ok() ? result.value().dump() : "error: " + result.error();
}
} // namespace tovel_test
