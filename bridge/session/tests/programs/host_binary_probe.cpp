// Prints which rackmond plug-in inspection would run from where this program lies:
// "ok <path>" or "error <text>".

#include "bridge/session/plugins/plugin_path_checks.h"

#include <cstdio>

int main()
{
    const auto binary = tovel_session_lib::vst3_host_binary();
    if (! binary)
    {
        std::printf ("error %s\n", binary.error().c_str());
        return 1;
    }
    std::printf ("ok %s\n", binary->c_str());
    return 0;
}
