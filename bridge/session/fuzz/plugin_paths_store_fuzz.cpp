// The text of plugin_roots.json as the plug-in folder policy reads it; a store it accepts must come
// back the same after it is written out and read again.
#include "bridge/session/plugins/plugin_paths_store.h"
#include "test_support/TempHome.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace tovel_plugin_paths::store;

namespace
{
bool same (const PluginRootStore& a, const PluginRootStore& b)
{
    if (a.schemaVersion != b.schemaVersion || a.revision != b.revision || a.roots.size() != b.roots.size())
        return false;
    for (std::size_t i = 0; i < a.roots.size(); ++i)
        if (a.roots[i].path != b.roots[i].path || a.roots[i].resolvedPath != b.roots[i].resolvedPath
            || a.roots[i].permission != b.roots[i].permission)
            return false;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static tovel_test::TempDir folder;
    folder.write (STORE_FILE, std::string (reinterpret_cast<const char*> (data), size));
    const auto store = read_store (folder.path());
    if (! store.ok())
        return 0;
    folder.write (STORE_FILE, encode_store (*store));
    const auto again = read_store (folder.path());
    if (! again.ok() || ! same (*again, *store))
        std::abort();
    return 0;
}
