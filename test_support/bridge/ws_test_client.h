#pragma once
// A small WebSocket client for tests: raw frames over a loopback socket, so that tests can also
// send what no well-behaved client would.

#include "test_support/ChildProcess.h"
#include "test_support/LoopbackListener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ws_test
{
using namespace std::chrono_literals;

/** Reads until the peer closes or the time-out passes. */
inline std::string read_until_closed (int fd, std::chrono::milliseconds timeout = 5s)
{
    std::string all;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (until - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return all;
        pollfd p { fd, POLLIN, 0 };
        if (::poll (&p, 1, static_cast<int> (left)) <= 0)
            continue;
        char buffer[65536];
        const auto got = ::recv (fd, buffer, sizeof (buffer), 0);
        if (got <= 0)
            return all;
        all.append (buffer, static_cast<size_t> (got));
    }
}

/** True when the peer has closed the connection (end of stream or reset) within the time-out. */
inline bool peer_closed (int fd, std::chrono::milliseconds timeout = 5s)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until)
    {
        pollfd p { fd, POLLIN, 0 };
        if (::poll (&p, 1, 50) <= 0)
            continue;
        char buffer[65536];
        const auto got = ::recv (fd, buffer, sizeof (buffer), 0);
        if (got <= 0)
            return true;
    }
    return false;
}

/** A raw request and the whole answer up to the server's close. */
inline std::string exchange (uint16_t port, const std::string& request)
{
    const int fd = tovel_test::connectLoopback (port);
    if (fd < 0)
        return "<no connection>";
    tovel_test::writeAll (fd, request);
    auto answer = read_until_closed (fd);
    ::close (fd);
    return answer;
}

/** A page's binary message: the type byte, the 32-bit little-endian request id, the payload. */
inline std::string binary_frame (unsigned char type, std::uint32_t id, const std::string& payload)
{
    std::string frame (1, static_cast<char> (type));
    for (int i = 0; i < 4; ++i)
        frame.push_back (static_cast<char> ((id >> (8 * i)) & 0xff));
    return frame + payload;
}

struct Frame
{
    int opcode = -1;
    std::string payload;
};

/** One client connection after a successful upgrade. */
class Client
{
public:
    Client (uint16_t port, const std::string& origin = "http://localhost:1420")
    {
        fd = tovel_test::connectLoopback (port);
        if (fd < 0)
            return;
        tovel_test::writeAll (fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (port)
                                      + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                        "Origin: " + origin + "\r\n\r\n");
        while (response.find ("\r\n\r\n") == std::string::npos)
        {
            auto more = tovel_test::readBytes (fd, 1, 5s);
            if (more.empty())
                break;
            response += more;
        }
    }
    ~Client()
    {
        if (fd >= 0)
            ::close (fd);
    }
    Client (const Client&) = delete;
    Client& operator= (const Client&) = delete;

    bool upgraded() const { return response.starts_with ("HTTP/1.1 101"); }

    /** Sends one masked frame. */
    bool send_frame (int opcode, const std::string& payload, bool fin = true)
    {
        return tovel_test::writeAll (fd, frame_header (opcode, payload.size(), fin) + masked (payload));
    }
    /** Sends only a frame's header (the mask included), announcing `length` payload bytes. */
    bool send_header (int opcode, uint64_t length, bool fin = true)
    {
        return tovel_test::writeAll (fd, frame_header (opcode, length, fin));
    }
    bool send_text (const std::string& text) { return send_frame (1, text); }
    bool send_binary (const std::string& bytes) { return send_frame (2, bytes); }

    /** The next frame from the server, or nothing at the time-out or close. */
    std::optional<Frame> read_frame (std::chrono::milliseconds timeout = 5s)
    {
        const auto head = tovel_test::readBytes (fd, 2, timeout);
        if (head.size() < 2)
            return std::nullopt;
        Frame frame;
        frame.opcode = static_cast<unsigned char> (head[0]) & 0x0f;
        uint64_t length = static_cast<unsigned char> (head[1]) & 0x7f;
        if (length >= 126)
        {
            const auto extended = tovel_test::readBytes (fd, length == 126 ? 2 : 8, timeout);
            length = 0;
            for (const char c : extended)
                length = (length << 8) | static_cast<unsigned char> (c);
        }
        frame.payload = length == 0 ? std::string() : tovel_test::readBytes (fd, static_cast<size_t> (length), timeout);
        if (frame.payload.size() != length)
            return std::nullopt;
        return frame;
    }

    /** The next text frame's payload, skipping nothing; empty optional when none came. */
    std::optional<std::string> read_text (std::chrono::milliseconds timeout = 5s)
    {
        auto frame = read_frame (timeout);
        if (! frame || frame->opcode != 1)
            return std::nullopt;
        return frame->payload;
    }

    /** Sends a request and returns the text reply. */
    std::string request (const std::string& json_text)
    {
        send_text (json_text);
        return read_text().value_or ("<no reply>");
    }

    int fd = -1;
    std::string response;

private:
    static std::string frame_header (int opcode, uint64_t length, bool fin)
    {
        std::string header;
        header.push_back (static_cast<char> ((fin ? 0x80 : 0) | opcode));
        if (length < 126)
            header.push_back (static_cast<char> (0x80 | length));
        else if (length <= 0xffff)
        {
            header.push_back (static_cast<char> (0x80 | 126));
            header.push_back (static_cast<char> (length >> 8));
            header.push_back (static_cast<char> (length & 0xff));
        }
        else
        {
            header.push_back (static_cast<char> (0x80 | 127));
            for (int i = 7; i >= 0; --i)
                header.push_back (static_cast<char> ((length >> (8 * i)) & 0xff));
        }
        header += std::string (MASK, 4);
        return header;
    }
    static std::string masked (std::string payload)
    {
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char> (payload[i] ^ MASK[i % 4]);
        return payload;
    }
    static constexpr char MASK[4] = { 0x11, 0x22, 0x33, 0x44 };
};

/** The test listener program on an ephemeral port, with its own HOME. */
class Server
{
public:
    explicit Server (const std::string& home, std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv { std::string (TOVEL_TEST_PROGRAM_DIR) + "/test_bridge_listener", "0" };
        argv.insert (argv.end(), extra.begin(), extra.end());
        process = std::make_unique<tovel_test::ChildProcess> (
            argv, std::vector<std::string> { "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "TMPDIR=" + home });
        while (auto line = process->readLine (10s))
        {
            if (line->starts_with ("port "))
            {
                port = static_cast<uint16_t> (std::stoi (line->substr (5)));
                break;
            }
        }
    }

    /** Waits for a stdout line containing `text`; the lines read on the way are kept. */
    bool saw (const std::string& text, std::chrono::milliseconds timeout = 5s)
    {
        if (output.find (text) != std::string::npos)
            return true;
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until)
        {
            auto line = process->readLine (100ms);
            if (! line)
                continue;
            output += *line + "\n";
            if (line->find (text) != std::string::npos)
                return true;
        }
        return false;
    }

    std::string output;
    uint16_t port = 0;
    std::unique_ptr<tovel_test::ChildProcess> process;
};
} // namespace ws_test
