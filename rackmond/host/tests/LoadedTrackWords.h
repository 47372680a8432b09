#pragma once
// The words that make a track "loaded" as a user runs one, shared by the tests and benchmarks of
// the shared engine's device callback.
#include <string>
#include <vector>

namespace host_test
{
/** Track words (without the "t <id>" prefix) sent after the device has started: EQ, compressor and
    reverb on with settings that change the signal, both sends up, the transport playing and one
    held note. The compressor's threshold lies well below the synth's level, so it always works. */
inline std::vector<std::string> trackWords (int index)
{
    return { "eq_on",
             "eq_band 0 120 4",
             "eq_band 1 700 -5",
             "eq_band 2 3000 3",
             "eq_band 3 9000 -6",
             "comp_on 1",
             "comp_set -30 4 5 80 3",
             "verb_on 1",
             "verb_set 0.6 0.4 0.35 2.5 0.4 0.8",
             "send_a 0.3",
             "send_b 0.25",
             "pan " + std::to_string ((index % 9 - 4) / 5.0),
             "transport play",
             "on " + std::to_string (40 + (index * 7) % 40) + " 100" };
}
} // namespace host_test
