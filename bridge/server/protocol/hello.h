#pragma once
// The hello step that admits a page, and the three pairing commands of an admitted page.

#include "bridge/server/protocol/command_class.h"
#include "bridge/server/protocol/pairing.h"
#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::server
{
/** What hello answers: the reply object, and whether the connection is now admitted. */
struct AuthReply
{
    nlohmann::json reply;
    bool authenticated = false;
};

/** One text command of a connection that is not yet admitted: only "hello" can admit it, by a
    stored pairing of the same origin and secret, or by a new pairing while fewer than 8 exist. */
tovel_session_lib::Result<AuthReply> auth_step (std::string_view command, const nlohmann::json& args,
                                                std::string_view origin, PairingStore& store = pairings());

/** A pairing command and its rate class. */
struct PairingCommand
{
    std::string_view name;
    Class kind = Class::Expensive;
    tovel_session_lib::Result<nlohmann::json> (*handler) (const nlohmann::json& args, PairingStore& store) = nullptr;
};

/** bridge_pairings, bridge_revoke_pairing and bridge_revoke_all_pairings. */
std::span<const PairingCommand> pairing_commands();

/** bridge_pairings, bridge_revoke_pairing and bridge_revoke_all_pairings; nothing for any other
    command, which then goes to the command router. */
std::optional<tovel_session_lib::Result<nlohmann::json>> dispatch_pairing (std::string_view command,
                                                                           const nlohmann::json& args,
                                                                           PairingStore& store = pairings());

/** The capabilities hello announces, in order. */
std::vector<std::string> bridge_capabilities();

/** The label a page asked for, reduced to letters, digits, space, "-", "." and "_" (at most 40);
    "Browser" when it is not a text or nothing but spaces is left. */
std::string pairing_label (const nlohmann::json& requested);
} // namespace bridge::server
