// Guards each folder given on the command line in a fresh process, so the roots come from the file.
// Prints "ok <canonical path>" or "refused <error>" per folder on stderr (the log owns stdout).
#include "bridge/server/commands/library_roots.h"

#include <cstdio>

int main (int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        const auto admitted = bridge::server::guard_library_root (argv[i]);
        if (admitted)
            std::fprintf (stderr, "ok %s\n", admitted->c_str());
        else
            std::fprintf (stderr, "refused %s\n", admitted.error().c_str());
    }
    return 0;
}
