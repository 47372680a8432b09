// Removes one plug-in folder grant from another process: plugin_roots_remover <config folder> <folder>.
// Prints "ok <policy revision>" or "error <text>".

#include "bridge/session/plugins/plugin_inventory.h"
#include "bridge/session/plugins/plugin_paths_store.h"

#include <cstdio>

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf (stderr, "usage: plugin_roots_remover <config folder> <folder>\n");
        return 2;
    }
    const auto result = tovel_plugin_paths::store::remove_root (argv[1], argv[2]);
    if (! result)
    {
        std::printf ("error %s\n", result.error().c_str());
        return 1;
    }
    std::printf ("ok %llu\n", static_cast<unsigned long long> (result->policyRevision));
    return 0;
}
