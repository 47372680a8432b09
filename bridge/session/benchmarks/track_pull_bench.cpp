// Pulled-audio throughput of one stereo track of the shared engine through pull_audio, as a
// multiple of real time, and the time from enable_broadcast to the first byte. Run it where a
// JACK server answers (scripts/with-jack.sh). Prints figures; asserts nothing.

#include "bridge/session/loopback_streams.h"
#include "bridge/session/track_commands.h"
#include "bridge/session/track_load.h"
#include "bridge/session/vst3_processes.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace vh = tovel_session_lib::vst3_host;
using namespace std::chrono_literals;

int main()
{
    const std::string rackmond = TOVEL_BIN_DIR "/rackmond";
    const std::string synth = TOVEL_TEST_PLUGIN_DIR "/TovelTestSynth.vst3";
    // A missing program or plug-in counts as a skipped run, so it exits 0; so do the other early
    // returns below.
    if (! std::filesystem::exists (rackmond) || ! std::filesystem::exists (synth))
    {
        std::printf ("track_pull_bench: rackmond and the test plug-ins are built only in a full build\n");
        return 0;
    }
    // Set before the load, so that the track is loaded with the shared engine already chosen.
    vh::set_engine_mode (true);
    const auto loaded = vh::load (rackmond, "bench", synth, std::nullopt, 48000);
    if (! loaded)
    {
        std::printf ("track_pull_bench: the shared engine did not load the track: %s\n", loaded.error().c_str());
        vh::shutdown_all();
        return 0;
    }
    // The engine's reported rate sets the yardstick for real time; the requested 48000 stands in
    // when it reports none, which also keeps the later division away from zero.
    const double rate = loaded->sample_rate > 0 ? loaded->sample_rate : 48000.0;
    vh::transport (true);
    (void) vh::note_on ("bench", 69, 100);

    // Taken before the call, so that the time enable_broadcast itself needs is part of the
    // latency.
    const auto enabled = std::chrono::steady_clock::now();
    if (auto on = vh::enable_broadcast ("bench", false); ! on)
    {
        std::printf ("track_pull_bench: enable_broadcast failed: %s\n", on.error().c_str());
        vh::shutdown_all();
        return 0;
    }
    uint64_t bytes = 0;
    std::chrono::steady_clock::time_point first {};
    // An empty pull means nothing has arrived yet. The 1 ms sleep limits how finely the first
    // arrival can be timed, and the 5 s limit ends the wait when no audio comes.
    while (std::chrono::steady_clock::now() - enabled < 5s)
    {
        const auto got = vh::pull_audio ("bench", 1 << 20).size();
        if (got > 0)
        {
            bytes = got;
            first = std::chrono::steady_clock::now();
            break;
        }
        std::this_thread::sleep_for (1ms);
    }
    if (bytes == 0)
    {
        std::printf ("track_pull_bench: no byte arrived within 5 s of enable_broadcast\n");
        vh::shutdown_all();
        return 0;
    }
    // Pages pull about every 20 ms; measure what comes through over 3 s.
    const auto window = 3s;
    // At 48 kHz, 20 ms of stereo float32 is 960 frames, or 7,680 bytes for one pull at real time.
    while (std::chrono::steady_clock::now() - first < window)
    {
        bytes += vh::pull_audio ("bench", 1 << 20).size();
        std::this_thread::sleep_for (20ms);
    }
    // Measured again and not taken as 3 s, because the last pull and sleep can run past the
    // window.
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - first).count();
    // The bytes real time would need: 48000 x 2 x 4 x 3 s is 1,152,000, so pulling that many in 3
    // s prints 1.00.
    const double realTimeBytes = rate * 2 * sizeof (float) * seconds;
    std::printf ("enable_broadcast to first byte: %.1f ms\n",
                 std::chrono::duration<double, std::milli> (first - enabled).count());
    std::printf ("pulled %llu bytes in %.2f s: %.2f x real time (stereo float32 at %.0f Hz)\n",
                 static_cast<unsigned long long> (bytes), seconds, static_cast<double> (bytes) / realTimeBytes, rate);
    (void) vh::disable_broadcast ("bench");
    vh::shutdown_all();
    return 0;
}
