// The bridge's local endpoint on its own, for tests: the session services tovel-bridge wires,
// bound on 127.0.0.1 at the given port (0 for an ephemeral one); prints "port N" and serves until
// killed.
#include "bridge/server/network/listener.h"
#include "bridge/server/session_services.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace bridge::server;

int main (int argc, char** argv)
{
    std::signal (SIGPIPE, SIG_IGN);
    const auto port = static_cast<std::uint16_t> (argc > 1 ? std::atoi (argv[1]) : 0);
    if (auto wired = wire_session_services(); ! wired.ok())
    {
        std::fprintf (stderr, "%s\n", wired.error().c_str());
        return 1;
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
