// Start-up of the shared engine on a private JACK server (48 kHz, 256 frames): the time from
// starting `rackmond serve --multi` to its ready line (target 250 ms), and the time from a
// "t <id> load" of the test instrument to its "loaded" reply. Prints the median, fastest and
// slowest of several runs beside the target.
#include "test_support/ChildProcess.h"
#include "test_support/JackServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// With an odd count the median is a real sample: index 9 / 2 = 4 has four runs on either side.
constexpr int runs = 9;
constexpr double readyTargetMs = 250.0;

double msSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

// Sorts its own copy, so the caller's samples keep their run order. `values` must not be empty,
// because the middle, first and last elements are read unchecked.
void printFigures (const char* what, std::vector<double> values, double target)
{
    std::sort (values.begin(), values.end());
    std::printf ("%-34s median %7.1f ms   fastest %7.1f ms   slowest %7.1f ms", what, values[values.size() / 2],
                 values.front(), values.back());
    // A target of 0 means there is none, which also avoids the division. A median of 200 ms
    // against 250 prints 0.80.
    if (target > 0.0)
        std::printf ("   (median / target %.2f)", values[values.size() / 2] / target);
    std::printf ("\n");
}

// Drops lines until one begins with `prefix`. The 30 s limit is given to each read, not to the
// whole search, and a read that yields no line ends it.
bool lineStartingWith (tovel_test::ChildProcess& engine, const std::string& prefix)
{
    while (auto line = engine.readLine (30s))
        if (line->rfind (prefix, 0) == 0)
            return true;
    return false;
}
} // namespace

int main()
{
    tovel_test::JackServer jack (48000, 256);
    if (! jack.running())
    {
        std::fprintf (stderr, "the JACK server did not start\n");
        return 1;
    }
    const std::string rackmond = std::string (TOVEL_BIN_DIR) + "/rackmond";
    const std::string synth = std::string (TOVEL_TEST_PLUGIN_DIR) + "/TovelTestSynth.vst3";

    std::vector<double> ready, firstLoad, secondLoad;
    for (int run = 0; run < runs; ++run)
    {
        // Taken before the child exists, so creating the process counts towards start-up.
        const auto start = Clock::now();
        tovel_test::ChildProcess engine ({ rackmond, "serve", "--multi", "--sample-rate", "48000" }, { jack.envEntry() });
        // The first line the engine prints counts as the ready line, whatever its text.
        if (! engine.readLine (30s))
        {
            std::fprintf (stderr, "no ready line: %s\n", engine.stderrText().c_str());
            return 1;
        }
        ready.push_back (msSince (start));

        // Track b loads into the same process while a is still there, so the second figure leaves
        // out whatever the first load did once for both.
        for (auto* figures : { &firstLoad, &secondLoad })
        {
            const std::string id = figures == &firstLoad ? "a" : "b";
            const auto loadStart = Clock::now();
            engine.writeLine ("t " + id + " load " + synth);
            if (! lineStartingWith (engine, "loaded " + id + " {\"plugin_name\""))
            {
                std::fprintf (stderr, "the load failed: %s\n", engine.stderrText().c_str());
                return 1;
            }
            figures->push_back (msSince (loadStart));
        }
        // The engine is told to quit and waited for before the next run starts another on the same
        // JACK server.
        engine.writeLine ("quit");
        engine.wait (30s);
    }

    std::printf ("shared engine on JACK (48 kHz, 256 frames), %d runs\n", runs);
    printFigures ("start to ready line", ready, readyTargetMs);
    printFigures ("load of the test instrument", firstLoad, 0.0);
    printFigures ("load of a second one", secondLoad, 0.0);
    return 0;
}
