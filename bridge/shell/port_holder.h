#pragma once
// Who holds the bridge's port: an older bridge (its status page answers), another program, or
// nobody we could learn anything from.

#include <cstdint>
#include <string>

namespace bridge::shell
{
/** The answer to which program holds the port. */
struct PortHolder
{
    enum class Kind
    {
        OlderBridge,  // answered with the bridge's status page
        OtherService, // answered something else: `service` is its first line, cleaned
        Unknown       // no connection, or no answer
    };
    Kind kind = Kind::Unknown;
    std::string service;
};

/** Asks whatever listens on 127.0.0.1:port for "/" and reads the first 2048 bytes it answers. */
PortHolder identify_port_holder (std::uint16_t port);

/** True when a listener can be bound on 127.0.0.1:port the way the bridge binds it
    (SO_REUSEADDR, so a connection lingering in TIME_WAIT does not count); closed again at once. */
bool port_is_available (std::uint16_t port);
} // namespace bridge::shell
