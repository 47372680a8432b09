#pragma once
// What the device-callback benchmarks share: the track counts they sweep, the bridge's side of
// master input and the figures they print.
#include "rackmond/host/tests/LoadedTrackWords.h"
#include "test_support/LoopbackListener.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace loaded_session
{
using host_test::trackWords;
constexpr double rate = 48000.0;
constexpr int block = 256;
constexpr double budgetSeconds = block / rate;
const std::vector<int> trackCounts { 8, 16, 32, 64 };

/** Mean, p99.9 and max of per-block times, as fractions of the block's budget. */
struct BudgetFigures
{
    double mean = 0.0, p999 = 0.0, max = 0.0;
};

inline BudgetFigures budgetFigures (std::vector<double> seconds)
{
    BudgetFigures f;
    if (seconds.empty())
        return f;
    double sum = 0.0;
    for (double s : seconds)
        sum += s;
    std::sort (seconds.begin(), seconds.end());
    f.mean = sum / (double) seconds.size() / budgetSeconds;
    f.p999 = seconds[(size_t) std::ceil ((double) (seconds.size() - 1) * 0.999)] / budgetSeconds;
    f.max = seconds.back() / budgetSeconds;
    return f;
}

/** The bridge's side of master input: legacy frames (position, count, interleaved stereo) of a
    quiet 220 Hz tone, written at real time on a connected socket, which it closes at the end. */
class MasterFeeder
{
public:
    explicit MasterFeeder (int connectedSocket) : peer (connectedSocket)
    {
        if (peer >= 0)
            thread = std::thread ([this] { run(); });
    }
    ~MasterFeeder()
    {
        running.store (false);
        if (thread.joinable())
            thread.join();
        if (peer >= 0)
            ::close (peer);
    }
    bool connected() const { return peer >= 0; }

private:
    void run()
    {
        int64_t position = 0;
        auto next = std::chrono::steady_clock::now();
        std::string frame (12 + block * 8, '\0');
        while (running.load())
        {
            const uint32_t frames = block;
            std::memcpy (frame.data(), &position, 8);
            std::memcpy (frame.data() + 8, &frames, 4);
            for (int i = 0; i < block; ++i)
            {
                const float s = 0.1f * (float) std::sin (2.0 * 3.14159265 * 220.0 * (double) (position + i) / rate);
                std::memcpy (frame.data() + 12 + i * 8, &s, 4);
                std::memcpy (frame.data() + 16 + i * 8, &s, 4);
            }
            if (! tovel_test::writeAll (peer, frame))
                return;
            position += block;
            next += std::chrono::microseconds ((int64_t) (budgetSeconds * 1e6));
            std::this_thread::sleep_until (next);
        }
    }

    int peer = -1;
    std::atomic<bool> running { true };
    std::thread thread;
};

/** A number after `"key":` in a JSON text, or -1. */
inline double jsonNumber (const std::string& json, const std::string& key)
{
    const auto at = json.find ("\"" + key + "\":");
    return at == std::string::npos ? -1.0 : std::atof (json.c_str() + at + key.size() + 3);
}

inline const char* targetsLine()
{
    return "targets at 64 tracks: mean <= 0.15, p99.9 <= 0.40 of the budget; no xruns; engine CPU <= 1 core";
}
} // namespace loaded_session
