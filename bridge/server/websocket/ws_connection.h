#pragma once
// The server side of one WebSocket connection on a socket the caller owns. The library behind it
// stays inside this wrapper.

#include "bridge/session/core/result.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::server::websocket
{
/** One request header as the client sent it, value trimmed of surrounding white space. */
struct Header
{
    std::string name;
    std::string value;
};

/** The handshake callback's answer: go on, or refuse with an HTTP status and body. */
struct HandshakeDecision
{
    bool accept = true;
    int status = 403;
    std::string body;
};

/** What one read of the socket gave. */
struct Incoming
{
    enum class Kind { nothing, text, binary, closed };
    Kind kind = Kind::nothing;
    std::string payload;
};

/** Size limits checked on what the client sends, and how long one message may take to leave. */
struct Limits
{
    std::size_t max_message = 8 * 1024 * 1024;
    std::size_t max_frame = 2 * 1024 * 1024;
    // A page that stops reading ends its session after this, rather than holding its thread.
    std::chrono::milliseconds write_deadline { 10000 };
};

/** One WebSocket server connection over a connected TCP socket. Reads use the socket's own read
    time-out; writes go out at once. Pings are answered with pongs inside read(). One thread only. */
class ServerConnection
{
public:
    /** Works on `fd`, which the caller keeps and closes. */
    ServerConnection (int fd, Limits limits);
    ~ServerConnection();
    ServerConnection (const ServerConnection&) = delete;
    ServerConnection& operator= (const ServerConnection&) = delete;

    using RequestCheck = std::function<HandshakeDecision (const std::vector<Header>&)>;

    /** Reads the upgrade request, lets `check` decide on its headers and answers it; an error
        gives the library's description of the failure (or ours for a silent client). */
    tovel_session_lib::Status handshake (const RequestCheck& check, std::chrono::milliseconds deadline);

    /** One read: a text or binary message, the peer's close, or nothing yet (time-out); an error
        for a reset, an end of stream without a close, a protocol error or a limit passed. A limit
        passed is first answered with Close 1009 whose reason is the error's text. */
    tovel_session_lib::Result<Incoming> read();

    /** Sends one text message. */
    tovel_session_lib::Status send_text (std::string_view text);

    /** Sends one binary message. */
    tovel_session_lib::Status send_binary (std::string_view bytes);

    /** Starts the closing handshake; failures are ignored. */
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
} // namespace bridge::server::websocket
