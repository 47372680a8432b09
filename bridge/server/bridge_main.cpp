#include "bridge/server/bridge_main.h"

#include <csignal>
#include <cstdio>

namespace bridge::server
{
int bridge_main (int argc, char** argv)
{
    std::signal (SIGPIPE, SIG_IGN);
    (void) argc;
    (void) argv;
    std::fprintf (stderr, "usage: tovel-bridge [--identity | --settings | --startup | ...]\n");
    return 1;
}
} // namespace bridge::server
