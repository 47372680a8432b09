#pragma once
// The command router: every admitted page command other than hello and the pairing commands,
// looked up by its exact name, ownership-checked, and run by its handler.

#include "bridge/server/protocol/command_class.h"
#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bridge::server
{
/** A command's handler: the reply's data, or one error sentence. */
using CommandHandler = tovel_session_lib::Result<nlohmann::json> (*) (const nlohmann::json& args,
                                                                      std::uint64_t connection);

/** The stream a command touches in the stream-owner table. */
enum class StreamKey
{
    none,
    track,            // the track `id`, read first
    native_master,    // "__native_master__"
    master_broadcast, // "__master_bcast__"
};

/** What the router does with that stream before the handler runs. */
enum class StreamCall
{
    none,
    check,             // refused when another connection owns it
    claim,             // checked, then owned by the caller when free; kept if the handler fails
    check_and_release, // checked; the caller's ownership ends when the handler succeeds
};

/** One row of the command table. */
struct Command
{
    std::string_view name;
    Class kind = Class::Expensive; // the rate class the connection charges before routing
    StreamKey key = StreamKey::none;
    StreamCall call = StreamCall::none;
    CommandHandler handler = nullptr;
};

/** The 105 commands the router knows, in table order. */
std::span<const Command> command_table();

/** The row of an exact, case-sensitive name; null when the router does not know it. */
const Command* find_command (std::string_view name);

/** Runs a command for a connection: "unknown command: {}" for a name outside the table; otherwise
    the ownership call of its row, then its handler; null data when the handler has none. */
tovel_session_lib::Result<nlohmann::json> dispatch (std::string_view name, const nlohmann::json& args,
                                                    std::uint64_t connection);
} // namespace bridge::server
