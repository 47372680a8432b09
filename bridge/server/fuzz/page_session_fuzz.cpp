// A page's session from the first byte after its upgrade request: our frame-header check, the
// WebSocket frames, the request envelope, hello and pairing, command classes and rate limits, the
// binary frames. The session's services behind them (the router, master input, pulled audio) are
// installed as echoes that reach no engine, folder or network; the input is what the page sends,
// its frames masked.
#include "bridge/server/protocol/envelope.h"
#include "bridge/server/protocol/pairing.h"
#include "bridge/server/session_services.h"
#include "bridge/server/websocket/ws_connection.h"
#include "bridge/server/network/ws_session.h"
#include "bridge/session/core/config_dir.h"
#include "test_support/TempHome.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace bridge::server;
namespace fs = std::filesystem;

constexpr const char* ORIGIN = "http://localhost:1420";
constexpr const char* UPGRADE = "GET / HTTP/1.1\r\nHost: 127.0.0.1:47823\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "Origin: http://localhost:1420\r\n\r\n";
// Well inside a socket's buffer: the whole input is written before the session reads it.
constexpr std::size_t MAX_INPUT_BYTES = 64 * 1024;

// The pairing every input starts with; the dictionary holds its id and secret.
Pairing known_pairing()
{
    return { "0123456789abcdef0123456789abcdef", sha256_hex ("fuzz-secret"), ORIGIN, "Browser", 1, 1 };
}

struct Bridge
{
    tovel_test::TempHome home;

    Bridge()
    {
        // The log goes nowhere and the support folder is read-only, so pairing saves fail quietly
        // and no input writes a file.
        const auto support = tovel_session_lib::config_dir();
        fs::create_directories (support);
        fs::create_symlink ("/dev/null", support / "bridge.log");
        ::chmod (support.c_str(), 0500);

        SessionServices services;
        services.dispatch = [] (std::string_view, const nlohmann::json& args, std::uint64_t) -> tovel_session_lib::Result<nlohmann::json>
        { return args; };
        services.pull_frame = [] (std::uint64_t, const nlohmann::json&, std::uint64_t, std::string& frame) -> tovel_session_lib::Status
        {
            frame.assign ("TVA1\x01\x01\x02", 8);
            return {};
        };
        services.master_input = [] (std::uint64_t, std::string_view) -> tovel_session_lib::Status { return {}; };
        services.release_connection = [] (std::uint64_t) {};
        services.last_tab_left = [] (std::uint64_t) {};
        services.engine_path = []() -> tovel_session_lib::Result<std::string> { return tovel_session_lib::error ("none"); };
        if (! install_session_services (std::move (services)).ok())
            std::abort();
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static Bridge bridge;
    if (size > MAX_INPUT_BYTES)
        return 0;
    {
        auto& store = pairings();
        std::lock_guard<std::mutex> held (store.lock);
        store.list = { known_pairing() };
    }

    int ends[2];
    if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return 0;
    const std::string sent = std::string (UPGRADE) + std::string (reinterpret_cast<const char*> (data), size);
    for (std::size_t done = 0; done < sent.size();)
    {
        const auto n = ::write (ends[0], sent.data() + done, sent.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t> (n);
    }
    ::shutdown (ends[0], SHUT_WR);
    {
        websocket::ServerConnection connection (ends[1], websocket::Limits {});
        const auto accept = [] (const std::vector<websocket::Header>&) { return websocket::HandshakeDecision {}; };
        if (connection.handshake (accept, std::chrono::seconds (1)).ok())
            (void) run_session (connection, ORIGIN);
    }
    ::close (ends[0]);
    ::close (ends[1]);
    return 0;
}
