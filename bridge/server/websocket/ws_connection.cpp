#include "bridge/server/websocket/ws_connection.h"

#include "bridge/server/websocket/frame_scanner.h"

#include <websocketpp/config/core.hpp>
#include <websocketpp/server.hpp>

#include <cerrno>
#include <cstring>
#include <deque>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace bridge::server::websocket
{
using tovel_session_lib::error;
using tovel_session_lib::Result;
using tovel_session_lib::Status;

namespace
{
// The iostream transport: we own the socket, so peeking, read time-outs and writes stay ours.
struct QuietCoreConfig : public websocketpp::config::core
{
    typedef QuietCoreConfig type;
    typedef websocketpp::config::core base;
    static const websocketpp::log::level elog_level = websocketpp::log::elevel::none;
    static const websocketpp::log::level alog_level = websocketpp::log::alevel::none;
    static const size_t max_message_size = 8 * 1024 * 1024;
    // A protocol error ends the connection at once rather than waiting for a closing handshake.
    static const bool drop_on_protocol_error = true;
};

using Endpoint = websocketpp::server<QuietCoreConfig>;

// The library learns the byte order on its first 64-bit conversion by writing a static; doing that
// once at start-up, before any connection thread, leaves the threads only reading it.
[[maybe_unused]] const auto BYTE_ORDER_PROBE = websocketpp::lib::net::_htonll (1);
using ConnectionPtr = Endpoint::connection_ptr;

// How long the rest of an oversized message is read and dropped after the Close that refuses it.
constexpr std::chrono::seconds OVERSIZED_DRAIN { 2 };

std::string system_error_text (int err)
{
    char buffer[256];
    return std::string (::strerror_r (err, buffer, sizeof (buffer)));
}

std::string trimmed (const std::string& text)
{
    const auto begin = text.find_first_not_of (" \t");
    if (begin == std::string::npos)
        return {};
    const auto end = text.find_last_not_of (" \t");
    return text.substr (begin, end - begin + 1);
}

// The header lines of a request head, in the order sent.
std::vector<Header> parse_headers (const std::string& head)
{
    std::vector<Header> headers;
    std::size_t at = head.find ('\n');
    while (at != std::string::npos && at + 1 < head.size())
    {
        const auto next = head.find ('\n', at + 1);
        auto line = head.substr (at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (! line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        const auto colon = line.find (':');
        if (colon != std::string::npos)
            headers.push_back ({ trimmed (line.substr (0, colon)), trimmed (line.substr (colon + 1)) });
        at = next;
    }
    return headers;
}
} // namespace

struct ServerConnection::Impl
{
    Impl (int socket, Limits l) : fd (socket), limits (l), scanner (l.max_frame, l.max_message)
    {
        endpoint.clear_access_channels (websocketpp::log::alevel::all);
        endpoint.clear_error_channels (websocketpp::log::elevel::all);
    }

    int fd;
    Limits limits;
    FrameScanner scanner;
    Endpoint endpoint;
    ConnectionPtr con;
    std::deque<Incoming> received;
    std::string leftover; // bytes that came after the request head
    bool opened = false;
    bool failed = false;
    bool ended = false;
    std::error_code end_error;
    std::string write_error;

    // Writes every part in order, without blocking past the write deadline; a page that stops
    // reading gets an error here, and its session ends.
    Status write_parts (iovec* parts, int count)
    {
        const auto until = std::chrono::steady_clock::now() + limits.write_deadline;
        int first = 0;
        while (first < count && parts[first].iov_len == 0)
            ++first;
        while (first < count)
        {
            msghdr message {};
            message.msg_iov = parts + first;
            message.msg_iovlen = static_cast<size_t> (count - first);
            auto sent = ::sendmsg (fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (until - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return error ("timed out: the page is not reading");
                pollfd ready { fd, POLLOUT, 0 };
                ::poll (&ready, 1, static_cast<int> (left.count()) + 1);
                continue;
            }
            if (sent <= 0)
                return error (system_error_text (sent < 0 ? errno : EPIPE));
            for (; first < count && static_cast<size_t> (sent) >= parts[first].iov_len; ++first)
                sent -= static_cast<ssize_t> (parts[first].iov_len);
            if (first < count)
            {
                parts[first].iov_base = static_cast<char*> (parts[first].iov_base) + sent;
                parts[first].iov_len -= static_cast<size_t> (sent);
            }
        }
        return {};
    }

    std::error_code write_out (const char* data, size_t length)
    {
        iovec part { const_cast<char*> (data), length };
        if (auto written = write_parts (&part, 1); ! written.ok())
        {
            write_error = written.error();
            return websocketpp::transport::error::make_error_code (websocketpp::transport::error::pass_through);
        }
        return {};
    }

    // Hands bytes after the handshake to the library once our frame check has passed them.
    Status feed (const char* data, size_t length)
    {
        const auto problem = scanner.scan (data, length);
        if (! problem.empty())
            return refuse_oversized (problem);
        con->read_all (data, length);
        return {};
    }

    // A client past a size limit is told why (1009, message too big) before the connection ends.
    // What it is still sending is read and dropped for a moment: closing a socket with unread
    // bytes resets the connection, and the reset would take the Close frame with it.
    Status refuse_oversized (const std::string& problem)
    {
        std::error_code ignored;
        con->close (websocketpp::close::status::message_too_big, problem, ignored);
        ended = true;
        ::shutdown (fd, SHUT_WR);
        const auto until = std::chrono::steady_clock::now() + OVERSIZED_DRAIN;
        char buffer[65536];
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (until - std::chrono::steady_clock::now());
            pollfd ready { fd, POLLIN, 0 };
            if (left.count() <= 0 || ::poll (&ready, 1, static_cast<int> (left.count())) <= 0)
                break;
            const auto got = ::recv (fd, buffer, sizeof (buffer), MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                break;
        }
        return error (problem);
    }

    // A data message as one unmasked frame, its header and payload in one write: the payload is
    // not copied (a pulled-audio frame is up to 1 MiB) and the page gets the message in one piece.
    Status send (std::string_view payload, websocketpp::frame::opcode::value opcode)
    {
        if (ended || con->get_state() != websocketpp::session::state::open)
            return error ("connection is closed");
        unsigned char header[10];
        size_t used = 0;
        header[used++] = static_cast<unsigned char> (0x80 | opcode);
        const std::uint64_t length = payload.size();
        if (length < 126)
            header[used++] = static_cast<unsigned char> (length);
        else if (length <= 0xffff)
        {
            header[used++] = 126;
            header[used++] = static_cast<unsigned char> (length >> 8);
            header[used++] = static_cast<unsigned char> (length);
        }
        else
        {
            header[used++] = 127;
            for (int shift = 56; shift >= 0; shift -= 8)
                header[used++] = static_cast<unsigned char> (length >> shift);
        }
        iovec parts[2] = { { header, used }, { const_cast<char*> (payload.data()), payload.size() } };
        if (auto written = write_parts (parts, 2); ! written.ok())
        {
            // Part of a frame may have gone out: nothing more can follow it on this connection.
            ended = true;
            return written;
        }
        return {};
    }
};

ServerConnection::ServerConnection (int fd, Limits limits) : impl (std::make_unique<Impl> (fd, limits)) {}

ServerConnection::~ServerConnection() = default;

Status ServerConnection::handshake (const RequestCheck& check, std::chrono::milliseconds deadline)
{
    auto& s = *impl;
    s.con = s.endpoint.get_connection();
    s.con->set_max_message_size (s.limits.max_message);
    s.con->set_write_handler ([&s] (websocketpp::connection_hdl, const char* data, size_t length)
                              { return s.write_out (data, length); });
    s.con->set_open_handler ([&s] (websocketpp::connection_hdl) { s.opened = true; });
    s.con->set_fail_handler ([&s] (websocketpp::connection_hdl) { s.failed = true; });
    s.con->set_close_handler ([&s] (websocketpp::connection_hdl)
                              {
                                  s.ended = true;
                                  s.end_error = s.con->get_ec();
                              });
    s.con->set_message_handler ([&s] (websocketpp::connection_hdl, Endpoint::message_ptr message)
                                {
                                    const bool text = message->get_opcode() == websocketpp::frame::opcode::text;
                                    s.received.push_back ({ text ? Incoming::Kind::text : Incoming::Kind::binary,
                                                            std::move (message->get_raw_payload()) });
                                });

    std::string head;
    s.con->set_validate_handler ([&s, &check, &head] (websocketpp::connection_hdl)
                                 {
                                     const auto decision = check (parse_headers (head));
                                     if (! decision.accept)
                                     {
                                         s.con->set_status (static_cast<websocketpp::http::status_code::value> (decision.status));
                                         s.con->set_body (decision.body);
                                     }
                                     return decision.accept;
                                 });
    s.con->start();

    const auto until = std::chrono::steady_clock::now() + deadline;
    char buffer[4096];
    while (! s.opened && ! s.failed)
    {
        if (std::chrono::steady_clock::now() >= until)
            return error ("no complete upgrade request in time");
        const auto got = ::recv (s.fd, buffer, sizeof (buffer), 0);
        if (got < 0)
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return error (system_error_text (errno));
        }
        if (got == 0)
        {
            s.con->eof();
            if (! s.failed)
                return error ("end of stream during the handshake");
            break;
        }
        const auto before = head.size();
        head.append (buffer, static_cast<size_t> (got));
        const auto end = head.find ("\r\n\r\n");
        if (end == std::string::npos)
        {
            if (head.size() > 64 * 1024)
                return error ("upgrade request head is too long");
            s.con->read_all (buffer, static_cast<size_t> (got));
            continue;
        }
        // Only the head goes to the handshake; what follows it is frames, checked later.
        const auto head_end = end + 4;
        const auto own = head_end - before;
        s.leftover = head.substr (head_end);
        head.resize (head_end);
        s.con->read_all (buffer, own);
        if (! s.opened && ! s.failed)
            return error ("the upgrade request was not answered");
    }
    if (s.failed)
        return error (s.con->get_ec().message());
    return {};
}

Result<Incoming> ServerConnection::read()
{
    auto& s = *impl;
    if (s.received.empty() && ! s.ended)
    {
        if (! s.leftover.empty())
        {
            const auto bytes = std::move (s.leftover);
            s.leftover.clear();
            if (auto fed = s.feed (bytes.data(), bytes.size()); ! fed.ok())
                return error (fed.error());
        }
        else
        {
            char buffer[65536];
            const auto got = ::recv (s.fd, buffer, sizeof (buffer), 0);
            if (got < 0)
            {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    return Incoming {};
                return error (system_error_text (errno));
            }
            if (got == 0)
                s.con->eof();
            else if (auto fed = s.feed (buffer, static_cast<size_t> (got)); ! fed.ok())
                return error (fed.error());
        }
    }
    if (! s.received.empty())
    {
        auto next = std::move (s.received.front());
        s.received.pop_front();
        return next;
    }
    if (s.ended)
    {
        if (s.end_error)
            return error (s.end_error.message());
        return Incoming { Incoming::Kind::closed, {} };
    }
    return Incoming {};
}

Status ServerConnection::send_text (std::string_view text) { return impl->send (text, websocketpp::frame::opcode::text); }

Status ServerConnection::send_binary (std::string_view bytes) { return impl->send (bytes, websocketpp::frame::opcode::binary); }

void ServerConnection::close()
{
    if (impl->con && impl->opened && ! impl->ended)
    {
        std::error_code ignored;
        impl->con->close (websocketpp::close::status::normal, "", ignored);
    }
}
} // namespace bridge::server::websocket
