// Figures for Studio takes of 64 stereo float lanes at 48 kHz (24.6 MB/s of audio): first the
// 64-lane take_start through `rackmond serve --multi` on a private JACK server, from the request
// to its reply, beside a plain reference of its file work (the same 128 files created in the take
// folder and their headers written in one loop), as a ratio (targets at most 1.5 and 100 ms), the
// first take apart (it also makes the lane queues that later takes reuse), and how soon the engine
// answers a word sent right after the take_start; then the sustained take throughput into real
// files on this machine's disk and on a tmpfs, as a multiple of real time (target at least 4), the
// audio thread's cost of the recorder hook for all 64 lanes per 256-frame block, as a share of the
// block's budget (target at most 0.02), and the 64-lane engine's block playing and recording all
// its lanes. Evidence: lanes recorded, frames written, bytes on disk, lanes complete. Nothing is
// asserted but that evidence: the program exits 1 when a take recorded nothing on a lane.
//
//   take_benchmark [disk folder] [tmpfs folder] [--takes N]
//     (defaults: the temporary folder, /dev/shm and 10 takes)
#include "rackmond/studio/benchmarks/DiscardTakeLanes.h"
#include "rackmond/studio/NativeStudioDriverSession.h"
#include "rackmond/studio/NativeStudioRecorder.h"
#include "rackmond/studio/NativeStudioTakeFiles.h"
#include "rackmond/studio/NativeTakeSink.h"
#include "test_support/ChildProcess.h"
#include "test_support/CpuModel.h"
#include "test_support/JackServer.h"
#include "test_support/MachineLoad.h"
#include "test_support/TempHome.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fcntl.h>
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
    const auto load = tovel_test::load_averages();
    char text[64];
    std::snprintf (text, sizeof text, "%.2f %.2f %.2f", load.one, load.five, load.fifteen);
    return text;
}

double median (std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort (values.begin(), values.end());
    return values[values.size() / 2];
}

/** The shared engine with a 64-lane Studio engine recording device input 0 on every lane, its
    input lease kept by heartbeats, as a client drives it. */
class TakeEngine
{
public:
    TakeEngine (const tovel_test::JackServer& jack, const fs::path& home)
        : engine ({ std::string (TOVEL_BIN_DIR) + "/rackmond", "serve", "--multi", "--sample-rate", "48000" },
                  { jack.envEntry(), "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string() })
    {
    }

    /** Opens the input, configures, activates and plays; false when a step failed. */
    bool ready()
    {
        if (! engine.readLine (std::chrono::seconds (30)))
            return false;
        std::string ids, routes = "routes 1 64";
        for (uint64_t lane = 1; lane <= g_lanes; ++lane)
        {
            ids += ' ';
            ids += std::to_string (lane);
            routes += " 0 -1 1 0";
        }
        if (error (monitor ("open")) != "")
            return false;
        for (const auto& step : { std::string ("output 0"), std::string ("configure 64") + ids, std::string ("activate"), routes })
            if (error (studio (step)) != "")
                return false;
        if (error (monitor ("enable")) != "" || error (studio ("transport 1 1 0 0 0 0 0 120 4 4 0")) != "")
            return false;
        laneIds = ids;
        for (int i = 0; i < 500; ++i)
        {
            const auto status = studio ("status");
            if (status.is_object() && status["recordingTiming"]["settled"] == true)
                return true;
            monitor ("heartbeat");
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        return false;
    }

    struct Take
    {
        double startSeconds = 0;   // take_start to its reply
        double answerSeconds = -1; // take_start to the reply of the word sent after it
        bool answeredFirst = false; // that word was answered before the take's reply
        size_t lanesRecorded = 0;
        std::string error;
    };

    /** One take: started, recorded for 0.3 s, stopped and collected; its files removed. */
    Take take (uint64_t number)
    {
        Take t;
        char id[33];
        std::snprintf (id, sizeof id, "%032llx", (unsigned long long) number);
        const auto requestId = ++request;
        const auto monitorId = ++request;
        const auto sent = Clock::now();
        engine.writeLine ("studio_engine " + std::to_string (requestId) + " take_start " + id + " 64" + laneIds + " "
                          + std::to_string (++revision) + " 1 0 0 0 0 0 120 4 4 1");
        engine.writeLine ("input_monitor status 0 " + std::to_string (monitorId));
        nlohmann::json reply;
        while (reply.is_null())
        {
            const auto line = engine.readLine (std::chrono::seconds (60));
            if (! line)
            {
                t.error = "no reply";
                return t;
            }
            if (line->rfind ("input_monitor ", 0) == 0 && t.answerSeconds < 0)
            {
                t.answerSeconds = seconds (sent);
                t.answeredFirst = true;
            }
            else if (line->rfind ("studio_engine ", 0) == 0)
                reply = nlohmann::json::parse (line->substr (14), nullptr, false);
        }
        t.startSeconds = seconds (sent);
        if (t.answerSeconds < 0)
        {
            t.answeredFirst = false;
            for (auto line = engine.readLine (std::chrono::seconds (10)); line; line = engine.readLine (std::chrono::seconds (10)))
                if (line->rfind ("input_monitor ", 0) == 0)
                {
                    t.answerSeconds = seconds (sent);
                    break;
                }
        }
        t.error = reply.is_object() ? reply.value ("error", "unreadable reply") : "unreadable reply";
        for (int i = 0; i < 3; ++i)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            monitor ("heartbeat");
        }
        studio ("transport " + std::to_string (++revision) + " 1 0 0 0 0 0 120 4 4 0");
        for (int i = 0; i < 1000; ++i)
        {
            const auto status = studio ("status");
            if (status.is_object() && status["take"]["pending"] == false)
            {
                for (const auto& lane : status["take"]["lanes"])
                {
                    t.lanesRecorded += lane.value ("writtenFrames", 0) > 0 ? 1 : 0;
                    std::error_code ignored;
                    fs::remove (lane.value ("audioPath", ""), ignored);
                    fs::remove (lane.value ("journalPath", ""), ignored);
                }
                break;
            }
            monitor ("heartbeat");
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        return t;
    }

    void quit()
    {
        engine.writeLine ("quit");
        engine.wait (std::chrono::seconds (30));
    }

private:
    nlohmann::json answer (const std::string& line, const std::string& keyword)
    {
        engine.writeLine (line);
        for (auto reply = engine.readLine (std::chrono::seconds (30)); reply; reply = engine.readLine (std::chrono::seconds (30)))
            if (reply->rfind (keyword + " ", 0) == 0)
                return nlohmann::json::parse (reply->substr (keyword.size() + 1), nullptr, false);
        return {};
    }
    nlohmann::json studio (const std::string& action)
    {
        return answer ("studio_engine " + std::to_string (++request) + " " + action, "studio_engine");
    }
    nlohmann::json monitor (const std::string& action)
    {
        return answer ("input_monitor " + action + " 0 " + std::to_string (++request), "input_monitor");
    }
    static std::string error (const nlohmann::json& reply)
    {
        return reply.is_object() ? reply.value ("error", "no error member") : "no reply";
    }

    tovel_test::ChildProcess engine;
    std::string laneIds;
    uint64_t request = 0;
    uint64_t revision = 1;
};

/** The reference: the take's 128 files created in the same folder, their headers written, in one
    loop; the seconds it took. The files are closed and removed after the clock stops. */
double referenceFiles (const fs::path& folder, uint64_t round)
{
    std::vector<int> descriptors;
    std::vector<fs::path> paths;
    unsigned char wav[58] = {}, journal[56] = {};
    std::memcpy (wav, "RIFF", 4);
    std::memcpy (journal, "TVQTAKE2", 8);
    const auto start = Clock::now();
    for (uint64_t lane = 1; lane <= g_lanes; ++lane)
        for (const char* kind : { ".wav", ".tvq" })
        {
            char name[64];
            std::snprintf (name, sizeof name, "ref%08llx%024llx%s", (unsigned long long) round, (unsigned long long) lane, kind);
            paths.push_back (folder / name);
            const int fd = ::open (paths.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            const bool isWav = kind[1] == 'w';
            if (fd >= 0 && ::write (fd, isWav ? wav : journal, isWav ? sizeof wav : sizeof journal) < 0)
                std::printf ("  reference: a header write failed\n");
            descriptors.push_back (fd);
        }
    const double took = seconds (start);
    for (const int fd : descriptors)
        if (fd >= 0)
            ::close (fd);
    std::error_code ignored;
    for (const auto& path : paths)
        fs::remove (path, ignored);
    return took;
}

/** The 64-lane take_start as a client runs it, beside the reference; false when a take failed to
    record on every lane. */
bool takeStart (int takes)
{
    tovel_test::JackServer jack (48000, 256);
    tovel_test::TempDir home;
    if (! jack.running())
    {
        std::printf ("  take start skipped: no JACK server\n");
        return true;
    }
    TakeEngine engine (jack, home.path());
    if (! engine.ready())
    {
        std::printf ("  take start skipped: the engine could not be made ready to record\n");
        return false;
    }
    const fs::path folder = home.path() / ".config" / "TovelSession" / "native-takes";
    std::vector<double> ours, reference, answers;
    double firstTake = -1;
    size_t answeredFirst = 0;
    bool recorded = true;
    for (int n = 1; n <= takes; ++n)
    {
        const auto t = engine.take ((uint64_t) n);
        if (! t.error.empty() || t.lanesRecorded != g_lanes)
        {
            std::printf ("  take %d: %s, %zu of %llu lanes recorded\n", n, t.error.empty() ? "started" : t.error.c_str(),
                         t.lanesRecorded, (unsigned long long) g_lanes);
            recorded = false;
            continue;
        }
        if (n == 1)
            firstTake = t.startSeconds;
        ours.push_back (t.startSeconds);
        answers.push_back (t.answerSeconds);
        answeredFirst += t.answeredFirst ? 1 : 0;
        reference.push_back (referenceFiles (folder, (uint64_t) n));
    }
    engine.quit();
    const double mine = median (ours), plain = median (reference);
    std::printf ("  %-24s %8.1f ms median over %zu takes (<= 100 ms), %.1f .. %.1f ms; reference, 128 files made and their"
                 " headers written in one loop: %.1f ms; ratio %.2f (<= 1.5); every lane recorded in each\n",
                 "take_start, 64 lanes", 1000 * mine, ours.size(), ours.empty() ? 0.0 : 1000 * *std::min_element (ours.begin(), ours.end()),
                 ours.empty() ? 0.0 : 1000 * *std::max_element (ours.begin(), ours.end()), 1000 * plain, plain > 0 ? mine / plain : 0.0);
    // The engine's first take also makes the lanes' queues that every later one reuses.
    std::printf ("  %-24s %8.1f ms, its 64 lane queues (2.4 MB each) made; the later takes reuse them\n", "the first take_start",
                 firstTake < 0 ? 0.0 : 1000 * firstTake);
    std::printf ("  %-24s %8.1f ms median from the take_start to the reply of an input_monitor status sent after it;"
                 " answered before the take's reply in %zu of %zu takes\n",
                 "the engine meanwhile", 1000 * median (answers), answeredFirst, answers.size());
    return recorded;
}
} // namespace

int main (int argc, char** argv)
{
    std::vector<std::string> folders;
    int takes = 10;
    for (int i = 1; i < argc; ++i)
    {
        if (std::string (argv[i]) == "--takes" && i + 1 < argc)
            takes = std::max (1, std::atoi (argv[++i]));
        else
            folders.push_back (argv[i]);
    }
    const fs::path disk = folders.size() > 0 ? fs::path (folders[0]) : fs::temp_directory_path();
    const fs::path tmpfs = folders.size() > 1 ? fs::path (folders[1]) : fs::path ("/dev/shm");
    std::printf ("Studio takes: %llu lanes of stereo float at %u Hz in %u-frame blocks (%.1f MB/s of audio)\n%s; load %s on %u cores\n",
                 (unsigned long long) g_lanes, g_rate, g_block, g_lanes * 8.0 * g_rate / 1e6, tovel_test::cpu_model().c_str(),
                 loadAverage().c_str(), std::thread::hardware_concurrency());
    std::printf ("\nTake start through rackmond serve --multi (JACK dummy, 48 kHz, 256 frames), files in a temporary HOME on %s\n",
                 fs::temp_directory_path().c_str());
    const bool recorded = takeStart (takes);
    std::printf ("\nSustained throughput, 10 s of audio (files written, finalized and synced)\n");
    throughput (("disk " + disk.string()).c_str(), disk, 10.0);
    throughput (("tmpfs " + tmpfs.string()).c_str(), tmpfs, 10.0);
    std::printf ("\nAudio thread, 20 s of audio, best of three runs\n");
    hookCost (20.0);
    engineRow (20.0);
    return recorded ? 0 : 1;
}
