#pragma once
// The shapes of a command's reply data: null for an action carried out, a JSON string for an
// engine reply text, a record or list in its JSON form, {"__bin_b64": …} for bytes.

#include "bridge/server/protocol/envelope.h"
#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace bridge::server
{
/** Null data, or the operation's error sentence. */
inline tovel_session_lib::Result<nlohmann::json> null_result (const tovel_session_lib::Status& done)
{
    if (! done.ok())
        return tovel_session_lib::error (done.error());
    return nlohmann::json();
}

/** The value's JSON form (an engine reply text becomes one JSON string, unparsed; a record or list its
    object or array), or the operation's error sentence; a value that cannot be written as JSON gives
    the JSON writer's error text. */
template <typename T>
tovel_session_lib::Result<nlohmann::json> json_result (const tovel_session_lib::Result<T>& outcome)
{
    if (! outcome.ok())
        return tovel_session_lib::error (outcome.error());
    try
    {
        return nlohmann::json (outcome.value());
    }
    catch (const nlohmann::json::exception& e)
    {
        return tovel_session_lib::error (e.what());
    }
}

/** As above, taking the value over: an engine reply text moves into its JSON string uncopied. */
template <typename T>
tovel_session_lib::Result<nlohmann::json> json_result (tovel_session_lib::Result<T>&& outcome)
{
    if (! outcome.ok())
        return tovel_session_lib::error (outcome.error());
    try
    {
        return nlohmann::json (std::move (outcome).value());
    }
    catch (const nlohmann::json::exception& e)
    {
        return tovel_session_lib::error (e.what());
    }
}

/** {"__bin_b64": base64 of the bytes}, or the operation's error sentence. */
inline tovel_session_lib::Result<nlohmann::json> bytes_result (const tovel_session_lib::Result<std::string>& bytes)
{
    if (! bytes.ok())
        return tovel_session_lib::error (bytes.error());
    return bin_b64 (bytes.value());
}
} // namespace bridge::server
