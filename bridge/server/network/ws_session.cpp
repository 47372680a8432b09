/*
 * Runs one page's WebSocket conversation on the calling thread. run_session reads a message, hands
 * it to the Session as text or binary, and finishes handling it before reading the next. Until
 * auth_step admits the page, text goes only to that step and binary frames are dropped. Afterwards
 * a command is classified and charged to the connection's rate limiter before it is dispatched. A
 * refused command gets an error reply and the session goes on; a failed read or send ends it.
 */
#include "bridge/server/network/ws_session.h"

#include "bridge/base/log.h"
#include "bridge/server/protocol/command_class.h"
#include "bridge/server/protocol/envelope.h"
#include "bridge/server/protocol/hello.h"
#include "bridge/server/idle_teardown.h"
#include "bridge/server/session_services.h"
#include "bridge/server/commands/stream_guard.h"

#include <atomic>
#include <optional>

namespace bridge::server
{
using nlohmann::json;
using tovel_session_lib::error;
using tovel_session_lib::Status;
using Kind = websocket::Incoming::Kind;

// Shared by the connection threads, hence atomic.
static std::atomic<std::uint64_t> NEXT_CONN_ID { 1 };

// Reserves nothing: a session starting right after this call may already have taken the number.
std::uint64_t peek_next_connection_id() { return NEXT_CONN_ID.load(); }

namespace
{
// State of a single connection, used by one thread. It holds references to the connection and
// origin, so both must outlive it.
struct Session
{
    websocket::ServerConnection& connection;
    const std::string& origin;
    std::uint64_t id;
    bool authenticated = false;
    std::uint32_t unauthenticated_count = 0;
    RateLimiter limiter {};
    std::string pull_buffer {}; // the last pulled-audio frame; its memory serves the next pull

    Status send_text (const std::string& text)
    {
        if (auto sent = connection.send_text (text); ! sent.ok())
            return error ("send: " + sent.error());
        return {};
    }

    // Classifies an admitted command and charges its budget; the error reply when it is unknown or over budget.
    std::optional<std::string> refusal (const Request& request)
    {
        const auto kind = classify (request.cmd);
        // An unknown name has no class and so costs no budget.
        if (! kind)
            return reply_error (request.id, "unknown command: " + request.cmd);
        if (auto charged = limiter.check (*kind); ! charged.ok())
        {
            limiter.note_refusal (*kind, request.cmd);
            return reply_error (request.id, charged.error());
        }
        return std::nullopt;
    }

    // Pairing commands are tried first; an empty result means the name is not one of them, and the
    // command goes to the session services together with this connection's id.
    std::string answer (const Request& request)
    {
        if (auto refused = refusal (request))
            return *refused;
        if (auto pairing = dispatch_pairing (request.cmd, request.args))
            return pairing->ok() ? reply_ok (request.id, pairing->value()) : reply_error (request.id, pairing->error());
        auto result = session_services().dispatch (request.cmd, request.args, id);
        return result.ok() ? reply_ok (request.id, std::move (result).value()) : reply_error (request.id, result.error());
    }

    // Status with the text "too many authentication attempts" ends the session without a reply.
    Status on_text (const std::string& text)
    {
        const auto request = read_request (text);
        // Text that cannot be read as a request is dropped without a reply and does not count as
        // an attempt.
        if (! request)
            return {};
        if (! authenticated)
        {
            // Counted before the step runs, so five messages get an answer and the sixth ends the
            // session.
            if (++unauthenticated_count > MAX_AUTH_ATTEMPTS)
            {
                base::log_peer_line ("[bridge] too many failed handshakes — dropping connection");
                return error ("too many authentication attempts");
            }
            const auto step = auth_step (request->cmd, request->args, origin);
            if (! step.ok())
                return send_text (reply_error (request->id, step.error()));
            // A step can succeed without admitting the page, so the flag comes from its result and
            // not from the mere absence of an error.
            authenticated = step->authenticated;
            return send_text (reply_ok (request->id, step->reply));
        }
        // The order of the tests matters: args must be an object holding "bin" before it is
        // indexed, as these are const. Only the JSON value true selects the binary reply; 1 takes
        // the ordinary path.
        if (request->cmd == "vst3_pull_audio" && request->args.is_object() && request->args.contains ("bin")
            && request->args["bin"] == true)
        {
            // This path bypasses answer(), so it must charge the budget itself.
            if (auto refused = refusal (*request))
                return send_text (*refused);
            if (auto pulled = session_services().pull_frame (request->id, request->args, id, pull_buffer); ! pulled.ok())
                return send_text (reply_error (request->id, pulled.error()));
            if (auto sent = connection.send_binary (pull_buffer); ! sent.ok())
                return error ("send: " + sent.error());
            return {};
        }
        return send_text (answer (*request));
    }

    // Frame layout: byte 0 is the type, bytes 1 to 4 the request id with the lowest byte first,
    // and the rest the payload. Bytes 01 2C 01 00 00 give type 1, id 300 and an empty payload.
    Status on_binary (const std::string& frame)
    {
        if (! authenticated || frame.size() < 5)
            return {};
        // The step through unsigned char keeps bytes from 0x80 up from being sign-extended, which
        // would spoil the id.
        const auto byte = [&] (std::size_t i) { return static_cast<std::uint32_t> (static_cast<unsigned char> (frame[i])); };
        const std::uint32_t request_id = byte (1) | (byte (2) << 8) | (byte (3) << 16) | (byte (4) << 24);
        // Counted before the type is looked at; a refused frame is not logged as a refusal.
        if (auto charged = limiter.check (Class::Audio); ! charged.ok())
            return send_text (reply_error (request_id, charged.error()));
        // Another type has used up budget by now but gets no reply.
        if (frame[0] != 1)
            return {};
        const auto pushed = session_services().master_input (id, std::string_view (frame).substr (5));
        return send_text (pushed.ok() ? reply_ack (request_id) : reply_error (request_id, pushed.error()));
    }
};
} // namespace

Status run_session (websocket::ServerConnection& connection, const std::string& origin)
{
    base::log_line ("[bridge] browser connected");
    // Must stay declared before streams: locals are destroyed in reverse order, so the streams are
    // released while the tab still counts.
    TabGuard tab;
    const auto connection_id = NEXT_CONN_ID.fetch_add (1);
    StreamGuard streams (connection_id);
    Session session { connection, origin, connection_id };

    for (;;)
    {
        auto incoming = connection.read();
        if (! incoming.ok())
            return error ("read: " + incoming.error());
        Status handled;
        switch (incoming->kind)
        {
            // Continues the outer loop, skipping the check of handled.
            case Kind::nothing: continue;
            case Kind::closed:
                base::log_line ("[bridge] browser disconnected");
                return {};
            case Kind::text: handled = session.on_text (incoming->payload); break;
            case Kind::binary: handled = session.on_binary (incoming->payload); break;
        }
        if (! handled.ok())
            return handled;
    }
}
} // namespace bridge::server
