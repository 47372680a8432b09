// Round trips page -> bridge -> engine -> reply over a real WebSocket on loopback, for a command
// without reply data (vst3_set_gain) and one answered with the engine's reported latency
// (vst3_get_latency): p50 and p99 over 10,000 requests each, beside the targets of 100 us and
// 300 us. The bridge's listener and router run in this process; the track is loaded into the real
// engine with the test synth when that starts (run it under scripts/with-jack.sh), else into the
// fake engine. A connection is used for at most 390 requests, inside the control budget of 400 a
// second. Prints figures; asserts nothing.

#include "bridge/server/listener.h"
#include "bridge/session/track_load.h"
#include "bridge/session/vst3_processes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vh = tovel_session_lib::vst3_host;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{
// Number of timed requests for each command, the "10,000 requests each" of the printed result.
constexpr int REQUESTS = 10000;
// The hello that opens a connection is sent on top of these, so a connection carries 391 requests
// in all, still under 400 even if they all fall within one second.
constexpr int PER_CONNECTION = 390;

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE.
bool send_all (int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        const auto n = ::send (fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t> (n);
    }
    return true;
}

// Fills exactly n bytes or fails. A recv result of 0 means the peer closed the stream, which
// counts as a failure here because a frame would be cut short.
bool read_exact (int fd, char* into, size_t n)
{
    size_t done = 0;
    while (done < n)
    {
        const auto got = ::recv (fd, into + done, n - done, 0);
        if (got <= 0)
            return false;
        done += static_cast<size_t> (got);
    }
    return true;
}

/** A page's WebSocket on the development origin: masked text frames out, server frames in. */
class PageSocket
{
public:
    // Connects and does the HTTP upgrade in one go. It reports failure only through upgraded,
    // which stays false when connecting or the handshake fails, so callers must look at it before
    // calling request.
    explicit PageSocket (std::uint16_t port)
    {
        fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons (port);
        a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        if (::connect (fd, reinterpret_cast<sockaddr*> (&a), sizeof (a)) != 0)
            return;
        // With Nagle's algorithm on, a small frame could be held back until earlier data is
        // acknowledged, and that wait would show up in the measured times.
        const int on = 1;
        ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof (on));
        send_all (fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (port)
                          + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\nOrigin: http://localhost:1420\r\n\r\n");
        // The header is read one byte at a time so that reading stops right after the blank line.
        // A larger read could swallow the start of the first WebSocket frame, which request
        // expects to find in the socket.
        std::string head;
        char c;
        while (head.find ("\r\n\r\n") == std::string::npos && read_exact (fd, &c, 1))
            head.push_back (c);
        upgraded = head.starts_with ("HTTP/1.1 101");
    }
    ~PageSocket()
    {
        if (fd >= 0)
            ::close (fd);
    }

    /** Sends one request and returns the text of the next frame. */
    std::optional<std::string> request (const std::string& text)
    {
        std::string frame;
        // 0x81 is the final-fragment bit plus the text opcode, so each request travels as a single
        // unfragmented frame.
        frame.push_back (static_cast<char> (0x81));
        // The top bit of the length byte marks the frame as masked. Up to 125 bytes the length
        // fits in that byte; beyond that the marker 126 is followed by 16 bits, high byte first,
        // so 300 bytes go out as 0x01 0x2c. The text must therefore stay below 65536 bytes.
        if (text.size() < 126)
            frame.push_back (static_cast<char> (0x80 | text.size()));
        else
        {
            frame.push_back (static_cast<char> (0x80 | 126));
            frame.push_back (static_cast<char> (text.size() >> 8));
            frame.push_back (static_cast<char> (text.size() & 0xff));
        }
        // The protocol requires client frames to be masked. The four key bytes go out ahead of the
        // payload, and payload byte i is XORed with key byte i % 4.
        const char mask[4] = { 0x11, 0x22, 0x33, 0x44 };
        frame.append (mask, 4);
        for (size_t i = 0; i < text.size(); ++i)
            frame.push_back (static_cast<char> (text[i] ^ mask[i % 4]));
        if (! send_all (fd, frame))
            return std::nullopt;
        unsigned char head[2];
        if (! read_exact (fd, reinterpret_cast<char*> (head), 2))
            return std::nullopt;
        // Drops the top bit, the mask flag, and keeps the 7-bit length. The payload is later used
        // as it arrives, which relies on server frames being unmasked.
        std::uint64_t length = head[1] & 0x7f;
        if (length >= 126)
        {
            unsigned char extended[8];
            // 126 announces a 2-byte length and 127 an 8-byte one, both high byte first: 0x01 0x2c
            // is put together as (1 << 8) | 44 = 300.
            const size_t n = length == 126 ? 2 : 8;
            if (! read_exact (fd, reinterpret_cast<char*> (extended), n))
                return std::nullopt;
            length = 0;
            for (size_t i = 0; i < n; ++i)
                length = (length << 8) | extended[i];
        }
        std::string payload (static_cast<size_t> (length), '\0');
        if (length > 0 && ! read_exact (fd, payload.data(), payload.size()))
            return std::nullopt;
        return payload;
    }

    bool upgraded = false;

private:
    int fd = -1;
};

// Empty until the first successful hello, then filled from its reply. Later connections present it
// again, so only the first one asks for a new pairing.
struct Pairing
{
    std::string id, secret;
};

// Replaces the socket with a new connection and completes the hello on it. The returned pointer is
// owned by socket and is valid only until the next call; nullopt means the upgrade or the hello
// failed.
std::optional<PageSocket*> open_paired (std::uint16_t port, Pairing& pairing, std::unique_ptr<PageSocket>& socket)
{
    socket = std::make_unique<PageSocket> (port);
    if (! socket->upgraded)
        return std::nullopt;
    nlohmann::json args = { { "version", 1 }, { "label", "round trip bench" } };
    if (! pairing.id.empty())
        args.update ({ { "pairingId", pairing.id }, { "secret", pairing.secret } });
    const auto reply = socket->request (nlohmann::json { { "id", 1 }, { "cmd", "hello" }, { "args", args } }.dump());
    // Exceptions are turned off, so a missing reply, parsed as an empty text, and malformed JSON
    // both give a value that is not an object and fail the check below.
    const auto parsed = nlohmann::json::parse (reply.value_or (""), nullptr, false);
    if (! parsed.is_object() || parsed.value ("ok", false) != true)
        return std::nullopt;
    if (pairing.id.empty())
        pairing = { parsed["data"].value ("pairingId", ""), parsed["data"].value ("secret", "") };
    return socket.get();
}

double percentile (std::vector<double> values, double p)
{
    std::sort (values.begin(), values.end());
    const auto at = static_cast<size_t> (p * static_cast<double> (values.size() - 1) + 0.5);
    return values[std::min (at, values.size() - 1)];
}

// Round trips in microseconds; an empty list when a request failed (its reply is printed).
std::vector<double> measure (std::uint16_t port, Pairing& pairing, const std::string& command, const nlohmann::json& args)
{
    std::vector<double> micros;
    micros.reserve (REQUESTS);
    // Declared outside the loop so that one connection serves many requests.
    std::unique_ptr<PageSocket> socket;
    for (int i = 0; i < REQUESTS; ++i)
    {
        // True at i = 0, 390, 780 and so on up to 9750, which makes 26 connections for 10,000
        // requests. Connecting and pairing happen before the clock starts and are not part of any
        // figure.
        if (i % PER_CONNECTION == 0 && ! open_paired (port, pairing, socket))
        {
            std::printf ("%s: could not open a paired connection\n", command.c_str());
            return {};
        }
        // Ids start at 2 because the hello used 1. The text is built before the clock starts, so
        // this JSON work is not timed.
        const auto text = nlohmann::json { { "id", i + 2 }, { "cmd", command }, { "args", args } }.dump();
        const auto start = Clock::now();
        const auto reply = socket->request (text);
        const auto took = std::chrono::duration<double, std::micro> (Clock::now() - start).count();
        // A plain text search is enough to tell success, but it relies on the reply being written
        // without a space after the colon.
        if (! reply || reply->find ("\"ok\":true") == std::string::npos)
        {
            std::printf ("%s: request %d failed: %s\n", command.c_str(), i, reply.value_or ("<no reply>").c_str());
            return {};
        }
        micros.push_back (took);
    }
    return micros;
}
} // namespace

int main()
{
    std::signal (SIGPIPE, SIG_IGN);
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/tovel-round-trip-XXXXXX";
    if (::mkdtemp (folder) == nullptr)
        return 1;
    // The environment is pointed at the temporary folder before the engine is loaded and before
    // any thread starts, so code that looks up these variables does not touch the user's own
    // folders.
    const fs::path home = folder;
    ::setenv ("HOME", folder, 1);
    ::setenv ("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv ("TMPDIR", folder, 1);

    const std::string rackmond = TOVEL_BIN_DIR "/rackmond";
    const std::string synth = TOVEL_TEST_PLUGIN_DIR "/TovelTestSynth.vst3";
    std::string engine = "rackmond with TovelTestSynth";
    // The error branch gives both arms the same type, and its text ends up in the engine label
    // below.
    auto loaded = fs::exists (rackmond) && fs::exists (synth) ? vh::load (rackmond, "bench", synth, std::nullopt, 48000)
                                                               : tovel_session_lib::Result<vh::LoadResult> (tovel_session_lib::error ("not built"));
    if (! loaded.ok())
    {
        // The label must be built first, because the next line overwrites the error it quotes.
        engine = "the fake engine (rackmond: " + loaded.error() + ")";
        loaded = vh::load (TOVEL_TEST_PROGRAM_DIR "/fake_serve_engine", "bench", "/fake/Fake.vst3", std::nullopt, 48000);
    }
    if (! loaded.ok())
    {
        std::printf ("track_round_trip_bench: no engine loaded the track: %s\n", loaded.error().c_str());
        return 1;
    }

    // Port 0 lets the system pick a free port, which is read back below, so the run does not
    // collide with a bridge already in use.
    const auto listener = bridge::server::bind_listener (0);
    if (! listener.ok())
    {
        std::printf ("track_round_trip_bench: %s\n", listener.error().c_str());
        return 1;
    }
    const auto port = bridge::server::listener_port (*listener);
    std::thread ([fd = *listener] { bridge::server::serve (fd); }).detach();

    std::printf ("track round trips over a loopback WebSocket, %d requests each, engine: %s\n", REQUESTS, engine.c_str());
    // Shared by both runs, so the second command reuses the pairing obtained by the first.
    Pairing pairing;
    const struct
    {
        const char* command;
        nlohmann::json args;
        double p50_target, p99_target;
    } runs[] = {
        { "vst3_set_gain", { { "id", "bench" }, { "gain", 0.8 } }, 100.0, 300.0 },
        { "vst3_get_latency", { { "id", "bench" } }, 100.0, 300.0 },
    };
    for (const auto& run : runs)
    {
        const auto micros = measure (port, pairing, run.command, run.args);
        if (micros.empty())
            continue;
        const double p50 = percentile (micros, 0.50), p99 = percentile (micros, 0.99);
        // The factor is measured over target: 50 us against 100 us prints 0.50x, and anything
        // above 1.00x misses the target.
        std::printf ("  %-18s p50 %7.1f us (target <= %.0f, %.2fx)   p99 %7.1f us (target <= %.0f, %.2fx)\n", run.command, p50,
                     run.p50_target, p50 / run.p50_target, p99, run.p99_target, p99 / run.p99_target);
    }
    // The engine is stopped before the folder that serves as its home is deleted.
    vh::shutdown_all();
    std::error_code ec;
    fs::remove_all (home, ec);
    std::fflush (stdout);
    // The detached listener thread is still running, so the process ends without running static
    // destructors under it. _Exit need not flush stdio, hence the fflush above.
    std::_Exit (0);
}
