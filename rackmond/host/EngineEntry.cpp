#include "rackmond/host/EngineEntry.h"

#include <csignal>
#include <cstdio>

int runRackmond (int argc, char** argv)
{
    std::signal (SIGPIPE, SIG_IGN);
    (void) argv;
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: rackmond <bundle.vst3> | rackmond audio-insert | rackmond serve <bundle.vst3> | rackmond serve --multi\n");
        return 1;
    }
    return 1;
}
