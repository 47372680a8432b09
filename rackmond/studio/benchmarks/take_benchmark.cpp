// Figures for Studio takes of 64 stereo float lanes at 48 kHz (24.6 MB/s of audio): the sustained
// take throughput into real files on this machine's disk and on a tmpfs, as a multiple of real
// time (target at least 4), the audio thread's cost of the recorder hook for all 64 lanes per
// 256-frame block, as a share of the block's budget (target at most 0.02), and the 64-lane
// engine's block playing and recording all its lanes. Evidence: frames written, bytes on disk,
// lanes complete. Nothing is asserted.
//
//   take_benchmark [disk folder] [tmpfs folder]   (defaults: the temporary folder and /dev/shm)
#include "rackmond/studio/benchmarks/DiscardTakeLanes.h"
#include "rackmond/studio/NativeStudioDriver.h"
#include "rackmond/studio/NativeStudioRecorder.h"
#include "rackmond/studio/NativeStudioTakeFiles.h"
#include "rackmond/studio/NativeTakeSink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr unsigned g_rate = 48000;
constexpr uint32_t g_block = 256;
constexpr uint64_t g_lanes = 64;
constexpr double g_budget = (double) g_block / g_rate;

double seconds (Clock::time_point from)
{
    return std::chrono::duration<double> (Clock::now() - from).count();
}

/** Noise-like samples within ±0.5, different per lane and channel, for one block. */
struct LaneSignal
{
    std::vector<float> left, right;
    explicit LaneSignal (uint64_t lane) : left (g_block), right (g_block)
    {
        uint32_t x = (uint32_t) lane * 2654435761u + 1;
        for (uint32_t i = 0; i < g_block; ++i)
        {
            x = x * 1664525u + 1013904223u;
            left[i] = (float) (x >> 8) / 16777216.0f - 0.5f;
            right[i] = -left[i];
        }
    }
};

/** Pushes `blocks` blocks to every lane through the hook, as the engine does; waits (untimed)
    whenever a lane's writer is far behind, so the figure is what the writers sustain. Returns the
    seconds the hook calls themselves took, per block. */
struct HookTimes
{
    double total = 0;
    std::vector<double> perBlock;

    double percentile (double p) const
    {
        auto sorted = perBlock;
        std::sort (sorted.begin(), sorted.end());
        return sorted.empty() ? 0.0 : sorted[std::min (sorted.size() - 1, (size_t) (p * (double) sorted.size()))];
    }
};

HookTimes pushBlocks (NativeStudioRecorder& recorder, uint64_t blocks, const std::vector<LaneSignal>& signals)
{
    const auto hook = recorder.endpoint();
    HookTimes times;
    times.perBlock.reserve (blocks);
    for (uint64_t b = 0; b < blocks; ++b)
    {
        // A quarter of a lane's queue (1,024 blocks of 256 frames).
        for (const auto& lane : *recorder.owned)
            while (lane.writer->unreadBlocks() > 256)
                std::this_thread::sleep_for (std::chrono::microseconds (200));
        const auto start = Clock::now();
        for (uint64_t lane = 1; lane <= g_lanes; ++lane)
        {
            const auto& s = signals[lane - 1];
            const NativeStudioEngine::RawBlock raw { lane, 1, 1, b * g_block, (int64_t) (b * g_block), s.left.data(),
                                                     s.right.data(), g_block };
            hook.callback (hook.context, raw);
        }
        const double spent = seconds (start);
        times.total += spent;
        times.perBlock.push_back (spent);
    }
    return times;
}

std::vector<LaneSignal> signals()
{
    std::vector<LaneSignal> s;
    for (uint64_t lane = 1; lane <= g_lanes; ++lane)
        s.emplace_back (lane);
    return s;
}

void throughput (const char* name, const fs::path& where, double audioSeconds)
{
    std::error_code error;
    const fs::path folder = where / ("tovel-take-benchmark-" + std::to_string (::getpid()));
    fs::create_directories (folder, error);
    if (error)
    {
        std::printf ("  %-24s skipped: cannot create %s\n", name, folder.c_str());
        return;
    }
    std::vector<NativeStudioTakeFiles::Path> paths;
    for (uint64_t lane = 1; lane <= g_lanes; ++lane)
        paths.push_back ({ lane, folder / (std::to_string (lane) + ".wav"), folder / (std::to_string (lane) + ".tvq") });

    const auto prepareStart = Clock::now();
    NativeStudioTakeFiles files (paths);
    NativeStudioRecorder recorder;
    if (! files.prepare (g_rate, 1, 512, (1ULL << 63) | 512) || ! recorder.start (std::move (files.lanes)))
    {
        std::printf ("  %-24s skipped: the take could not be prepared in %s\n", name, folder.c_str());
        return;
    }
    files.markHandedOver();
    const double prepareTime = seconds (prepareStart);

    const auto s = signals();
    const uint64_t blocks = (uint64_t) (audioSeconds * g_rate / g_block);
    const auto start = Clock::now();
    pushBlocks (recorder, blocks, s);
    const auto finalizeStart = Clock::now();
    recorder.deactivate();
    std::vector<NativeStudioRecorder::Completed> done;
    recorder.collect (done);
    const double finalizeTime = seconds (finalizeStart);
    const double total = seconds (start);

    uint64_t written = 0, bytes = 0;
    size_t complete = 0;
    for (const auto& c : done)
    {
        written += c.writtenFrames;
        complete += c.complete ? 1 : 0;
    }
    for (const auto& p : paths)
        bytes += fs::file_size (p.audio, error) + fs::file_size (p.journal, error);
    std::printf ("  %-24s %6.1f x real time  (>= 4 x)  %.1f s of audio in %.2f s, %.1f MB/s; %zu/%zu lanes complete,"
                 " %llu frames written, %.1f MB on disk; take start %.0f ms, final headers and syncs %.0f ms\n",
                 name, audioSeconds / total, audioSeconds, total, (double) bytes / total / 1e6, complete, done.size(),
                 (unsigned long long) written, (double) bytes / 1e6, 1000 * prepareTime, 1000 * finalizeTime);
    fs::remove_all (folder, error);
}

std::vector<NativeStudioRecorder::Lane> discardLanes (std::vector<uint64_t>& counts, int delay, uint64_t key)
{
    return take_bench::discardLanes (counts, g_lanes, g_rate, delay, key);
}

void hookCost (double audioSeconds)
{
    const auto s = signals();
    const uint64_t blocks = (uint64_t) (audioSeconds * g_rate / g_block);
    double best = 1e30, p99 = 0, worst = 0;
    uint64_t written = 0, sunk = 0;
    for (int run = 0; run < 3; ++run)
    {
        std::vector<uint64_t> counts;
        NativeStudioRecorder recorder;
        recorder.start (discardLanes (counts, -1, 0));
        const auto times = pushBlocks (recorder, blocks, s);
        recorder.deactivate();
        std::vector<NativeStudioRecorder::Completed> done;
        recorder.collect (done);
        if (times.total / (double) blocks < best)
        {
            best = times.total / (double) blocks;
            p99 = times.percentile (0.99);
            worst = times.percentile (1.0);
        }
        written = 0;
        for (const auto& c : done)
            written += c.writtenFrames;
        sunk = 0;
        for (const auto n : counts)
            sunk += n;
    }
    std::printf ("  %-24s %8.2f us per block  %.4f of the budget (<= 0.02)  99th percentile %.4f, worst %.4f;"
                 " %llu frames written, %.1f MB through the writers\n",
                 "recorder hook, 64 lanes", 1e6 * best, best / g_budget, p99 / g_budget, worst / g_budget,
                 (unsigned long long) written, (double) sunk / 1e6);
}

/** The 64-lane engine's device block, every lane armed on its own input, playing and then
    recording all lanes into the take recorder. */
void engineRow (double audioSeconds)
{
    NativeStudioDriver driver;
    std::vector<uint64_t> ids;
    for (uint64_t lane = 1; lane <= g_lanes; ++lane)
        ids.push_back (lane);
    NativeStudioEngine::Routes routes;
    routes.revision = 1;
    for (size_t lane = 0; lane < g_lanes; ++lane)
        routes.lanes[lane] = { .left = (int32_t) lane, .armed = true, .monitor = 1 };
    if (! driver.configure (g_rate, 1, ids, 0, createNativeSendProcessors) || ! driver.owned->engine.publishRoutes (routes)
        || ! driver.activate())
    {
        std::printf ("  engine skipped: it could not be configured\n");
        return;
    }
    std::vector<LaneSignal> inputs = signals();
    std::vector<const float*> in;
    for (const auto& s : inputs)
        in.push_back (s.left.data());
    std::vector<float> left (g_block), right (g_block);
    float* out[2] = { left.data(), right.data() };
    NativeStudioRecorder recorder;
    const auto hook = recorder.endpoint();
    uint64_t frame = 0;
    // The median block: other programs on the machine weigh on it least.
    const auto run = [&] (uint64_t blocks) {
        HookTimes times;
        for (uint64_t b = 0; b < blocks; ++b)
        {
            if (recorder.owned != nullptr)
                for (const auto& lane : *recorder.owned)
                    while (lane.writer->unreadBlocks() > 256)
                        std::this_thread::sleep_for (std::chrono::microseconds (200));
            const auto start = Clock::now();
            driver.process (in.data(), (int) g_lanes, ~0ULL, out, 2, (int) g_block, g_rate, 1, frame, &hook);
            times.perBlock.push_back (seconds (start));
            frame += g_block;
        }
        return times.percentile (0.5);
    };
    const uint64_t blocks = (uint64_t) (audioSeconds * g_rate / g_block);
    NativeTransport::Command play;
    play.revision = 1;
    play.playing = play.locate = true;
    driver.owned->publishTransport (play);
    run (blocks / 4);
    const double playing = run (blocks);

    std::vector<uint64_t> counts;
    const uint64_t key = driver.owned->engine.mixer().recordingTimingWord() & ~NativeMixerGraph::timingSettledBit;
    recorder.start (discardLanes (counts, 512, key));
    auto record = play;
    record.revision = 2;
    record.recording = true;
    record.recordingDelayFrames = 512;
    record.recordingTimingKey = key;
    driver.owned->publishTransport (record);
    const double recording = run (blocks);
    const uint64_t lost = driver.owned->engine.lostLaneMask.load();
    recorder.deactivate();
    std::vector<NativeStudioRecorder::Completed> done;
    recorder.collect (done);
    driver.stop();
    uint64_t written = 0;
    for (const auto& c : done)
        written += c.writtenFrames;
    std::printf ("  %-24s %8.2f us per block  %.4f of the budget (median block)\n", "engine, 64 lanes playing", 1e6 * playing,
                 playing / g_budget);
    std::printf ("  %-24s %8.2f us per block  %.4f of the budget  (+%.4f for recording); %llu frames written over"
                 " %zu lanes, lost-lane mask %llx\n",
                 "engine, 64 lanes recording", 1e6 * recording, recording / g_budget, (recording - playing) / g_budget,
                 (unsigned long long) written, done.size(), (unsigned long long) lost);
}

std::string loadAverage()
{
    std::ifstream in ("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}
} // namespace

int main (int argc, char** argv)
{
    const fs::path disk = argc > 1 ? fs::path (argv[1]) : fs::temp_directory_path();
    const fs::path tmpfs = argc > 2 ? fs::path (argv[2]) : fs::path ("/dev/shm");
    std::printf ("Studio takes: %llu lanes of stereo float at %u Hz in %u-frame blocks (%.1f MB/s of audio); load %s on %u cores\n",
                 (unsigned long long) g_lanes, g_rate, g_block, g_lanes * 8.0 * g_rate / 1e6, loadAverage().c_str(),
                 std::thread::hardware_concurrency());
    std::printf ("\nSustained throughput, 10 s of audio (files written, finalized and synced)\n");
    throughput (("disk " + disk.string()).c_str(), disk, 10.0);
    throughput (("tmpfs " + tmpfs.string()).c_str(), tmpfs, 10.0);
    std::printf ("\nAudio thread, 20 s of audio, best of three runs\n");
    hookCost (20.0);
    engineRow (20.0);
    return 0;
}
