// Time per call of the plug-in path admission and of the bundle count, in a standard folder of
// 1,000 bundles. Prints figures; asserts nothing.

#include "bridge/session/plugins/plugin_inventory.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace fs = std::filesystem;
namespace store = tovel_plugin_paths::store;

namespace
{
constexpr int BUNDLES = 1000;

// Gives the mean wall time of one call, so 5000 calls that take 10,000 us in all come out as 2 us.
// The std::function indirection is part of every figure.
double micros_per_call (int calls, const std::function<void()>& call)
{
    call(); // warm the caches once
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        call();
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / calls;
}
} // namespace

int main()
{
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string; afterwards it holds the name of the new directory.
    std::string templ = "/tmp/tovel-bench-XXXXXX";
    if (::mkdtemp (templ.data()) == nullptr)
        return 1;
    const fs::path home = templ;
    ::setenv ("HOME", home.c_str(), 1);
    ::setenv ("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    const fs::path config = home / ".config" / "TovelBridge";
    fs::create_directories (config);

    // Each bundle as Linux hosts ship it: the library, a resource file and a module description.
    const fs::path vst3 = home / ".vst3";
    for (int i = 0; i < BUNDLES; ++i)
    {
        const std::string name = "Plugin" + std::to_string (i);
        const fs::path bundle = vst3 / (name + ".vst3") / "Contents";
        fs::create_directories (bundle / "x86_64-linux");
        fs::create_directories (bundle / "Resources");
        std::ofstream (bundle / "x86_64-linux" / (name + ".so")) << "elf";
        std::ofstream (bundle / "Resources" / "moduleinfo.json") << "{}";
        std::ofstream (bundle / "Resources" / "Snapshot.png") << "png";
    }
    // One bundle from the middle of the folder. Admitting it once before the timing makes sure the
    // figures below measure an accepted path and not an early refusal.
    const std::string checked = (vst3 / "Plugin500.vst3").string();
    if (! store::validate_vst3_path (checked, config))
    {
        std::fprintf (stderr, "the checked bundle was refused\n");
        return 1;
    }
    // Taken once outside the timing, so that the figure for the bundle walk does not include the
    // cost of finding the roots.
    const auto roots = store::inventory (config).effectiveRoots;

    const double validate = micros_per_call (5000, [&] { (void) store::validate_vst3_path (checked, config); });
    const double inventory = micros_per_call (5000, [&] { (void) store::inventory (config); });
    const double links = micros_per_call (5000, [&] { (void) store::validate_bundle_links (checked, roots); });
    // Fewer calls than above, because one call covers the whole folder of 1,000 bundles.
    const double count = micros_per_call (200, [&] { (void) store::count_vst3_bundles (vst3); });

    std::printf ("standard folder with %d bundles (3 entries, 3 folders each)\n", BUNDLES);
    std::printf ("validate_vst3_path, one bundle:        %9.2f us per call\n", validate);
    std::printf ("  of which the inventory:              %9.2f us per call\n", inventory);
    std::printf ("  of which the bundle walk:            %9.2f us per call\n", links);
    // The last figure divides by the number of bundles: 2000 us per call prints as 2.000 us per
    // bundle.
    std::printf ("count_vst3_bundles over %d bundles:  %9.2f us per call (%.3f us per bundle)\n", BUNDLES, count,
                 count / BUNDLES);
    // An extra, untimed call whose result can be compared with BUNDLES to see that the timed calls
    // really found the bundles.
    std::printf ("count found %llu bundles\n", static_cast<unsigned long long> (store::count_vst3_bundles (vst3)));

    // With an error code, a failed clean-up does not throw and the figures already printed still
    // end in exit status 0.
    std::error_code ec;
    fs::remove_all (home, ec);
    return 0;
}
