#pragma once
// The end of a page session as the bridge's services see it.

#include <cstdint>

namespace bridge::server
{
/** Lives as long as one admitted session; its end runs the installed release_connection service.
    Declare it after the session's TabGuard, so that it ends first. */
class StreamGuard
{
public:
    /** Guards the streams and the folder pick of this connection. */
    explicit StreamGuard (std::uint64_t connection) : connection (connection) {}
    ~StreamGuard();
    StreamGuard (const StreamGuard&) = delete;
    StreamGuard& operator= (const StreamGuard&) = delete;

private:
    std::uint64_t connection;
};
} // namespace bridge::server
