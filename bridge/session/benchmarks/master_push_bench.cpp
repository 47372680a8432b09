// master_push at 48 kHz stereo into the fake shared engine: sustained throughput as a multiple of
// real time, and the time from a push until its bytes reach the engine's end of the master-input
// connection, against the 10 ms that one 480-frame frame lasts. Prints figures; asserts nothing.
// The engine's own jitter buffer (a 20 ms lead) comes on top of the second figure.

#include "bridge/session/engines/engine_mode.h"
#include "bridge/session/engines/native_master.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace vh = tovel_session_lib::vst3_host;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{
constexpr double RATE = 48000.0;
constexpr uint32_t FRAMES = 480;

std::string frame (int64_t position)
{
    std::string bytes (32 + FRAMES * 8, '\0');
    std::memcpy (bytes.data(), "TVM2", 4);
    const uint32_t version = 514, session = 1;
    std::memcpy (bytes.data() + 4, &version, 4);
    std::memcpy (bytes.data() + 8, &position, 8);
    std::memcpy (bytes.data() + 16, &FRAMES, 4);
    std::memcpy (bytes.data() + 20, &session, 4);
    return bytes;
}

long long logged (const std::string& path)
{
    struct stat info {};
    return ::stat (path.c_str(), &info) == 0 ? static_cast<long long> (info.st_size) : 0;
}

bool wait_for_size (const std::string& path, long long size, std::chrono::seconds limit)
{
    const auto until = Clock::now() + limit;
    while (logged (path) < size)
        if (Clock::now() > until)
            return false;
    return true;
}
} // namespace

int main()
{
    const fs::path dir = fs::temp_directory_path() / ("master-push-bench-" + std::to_string (::getpid()));
    fs::create_directories (dir);
    const std::string log = (dir / "master.bin").string();
    ::setenv ("TOVEL_FAKE_MASTER_LOG", log.c_str(), 1);

    const std::string engine = TOVEL_TEST_PROGRAM_DIR "/fake_serve_engine";
    if (auto started = vh::master_start (engine, std::nullopt, RATE, true); ! started)
    {
        std::printf ("master_start failed: %s\n", started.error().c_str());
        return 1;
    }
    for (int i = 0; i < 400; ++i)
    {
        {
            std::lock_guard<std::mutex> hold (vh::MASTER_CONN.lock);
            if (vh::MASTER_CONN.connection)
                break;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    // Throughput: ten seconds of audio pushed as fast as the caller can.
    const int frames = static_cast<int> (10 * RATE / FRAMES);
    const long long bytes = static_cast<long long> (frames) * static_cast<long long> (frame (0).size());
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i)
        (void) vh::master_push (frame (static_cast<int64_t> (i) * FRAMES));
    const std::chrono::duration<double> pushed = Clock::now() - start;
    const bool arrived = wait_for_size (log, bytes, std::chrono::seconds (30));
    const std::chrono::duration<double> delivered = Clock::now() - start;
    std::printf ("master_push 48 kHz stereo, %u-frame TVM2 frames\n", FRAMES);
    std::printf ("  throughput: 10 s of audio queued in %.4f s (%.0f x real time), delivered in %.4f s (%.0f x real time)%s\n",
                 pushed.count(), 10.0 / pushed.count(), delivered.count(), 10.0 / delivered.count(), arrived ? "" : " [incomplete]");

    // Added latency: one frame every 10 ms, each timed until its last byte reached the engine.
    std::vector<double> delays;
    long long expected = logged (log);
    for (int i = 0; i < 300; ++i)
    {
        const auto at = Clock::now();
        const std::string bytesOut = frame (static_cast<int64_t> (frames + i) * FRAMES);
        (void) vh::master_push (bytesOut);
        expected += static_cast<long long> (bytesOut.size());
        if (! wait_for_size (log, expected, std::chrono::seconds (2)))
            break;
        delays.push_back (std::chrono::duration<double, std::milli> (Clock::now() - at).count());
        std::this_thread::sleep_until (at + std::chrono::milliseconds (10));
    }
    std::sort (delays.begin(), delays.end());
    if (! delays.empty())
    {
        const auto pick = [&delays] (double q) { return delays[static_cast<size_t> (q * static_cast<double> (delays.size() - 1))]; };
        const double budget = 1000.0 * FRAMES / RATE;
        std::printf ("  push to engine socket: median %.3f ms (%.3f of a frame), p99 %.3f ms (%.3f), max %.3f ms (%.3f)\n",
                     pick (0.5), pick (0.5) / budget, pick (0.99), pick (0.99) / budget, delays.back(), delays.back() / budget);
    }

    vh::master_stop();
    vh::shutdown_all();
    std::error_code ignored;
    fs::remove_all (dir, ignored);
    return 0;
}
