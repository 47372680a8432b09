// The bridge's local endpoint on its own, for tests: binds 127.0.0.1 on the given port (0 for an
// ephemeral one), prints "port N" and serves until killed. With --fake-services the seams of the
// router and the stream owners answer simply and report on stdout.
#include "bridge/server/listener.h"
#include "bridge/server/session_services.h"
#include "bridge/server/idle_teardown.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace bridge::server;

int main (int argc, char** argv)
{
    std::signal (SIGPIPE, SIG_IGN);
    std::uint16_t port = 0;
    bool fake = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--fake-services") == 0)
            fake = true;
        else
            port = static_cast<std::uint16_t> (std::atoi (argv[i]));
    }
    if (fake)
    {
        SessionServices services;
        services.pull_frame = [] (std::uint64_t id, const nlohmann::json&, std::uint64_t) -> tovel_session_lib::Result<std::string>
        { return "pulled " + std::to_string (id); };
        services.master_input = [] (std::uint64_t connection, std::string_view payload) -> tovel_session_lib::Status
        {
            std::printf ("master input %llu %zu\n", (unsigned long long) connection, payload.size());
            std::fflush (stdout);
            return {};
        };
        services.release_connection = [] (std::uint64_t connection)
        {
            std::printf ("released %llu while tabs=%u\n", (unsigned long long) connection, (unsigned) CONNECTED_TABS.load());
            std::fflush (stdout);
        };
        services.last_tab_left = [] (std::uint64_t)
        {
            std::printf ("last tab left\n");
            std::fflush (stdout);
        };
        install_session_services (std::move (services));
    }
    const auto listener = bind_listener (port);
    if (! listener.ok())
    {
        std::fprintf (stderr, "bind: %s\n", listener.error().c_str());
        return 3;
    }
    std::printf ("port %u\n", listener_port (listener.value()));
    std::fflush (stdout);
    serve (listener.value());
    return 0;
}
