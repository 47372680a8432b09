#pragma once
// What the device-callback benchmarks share: the track counts they sweep, the bridge's side of
// master input, a session of loaded tracks run in process, the machine line and the figures they
// print.
#include "rackmond/host/device/MultiDeviceCallback.h"
#include "rackmond/host/master/MasterInput.h"
#include "rackmond/host/master/MasterLimiter.h"
#include "rackmond/host/master/MasterRecorder.h"
#include "rackmond/host/protocol/TrackCommands.h"
#include "rackmond/host/tests/FakeAudioDevice.h"
#include "rackmond/host/tests/LoadedTrackWords.h"
#include "rackmond/host/track/ServeState.h"
#include "test_support/CpuModel.h"
#include "test_support/CpuTime.h"
#include "test_support/LoopbackListener.h"
#include "test_support/MachineLoad.h"

#include "rackmond/base/NativeRealtime.h"
#include "test_support/RealtimeThread.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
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

/** A busy desktop: one ordinary (SCHED_OTHER, nice 0) process a core, each walking 8 MiB of its
    own memory and summing it as a compile or a browser's script keeps a core and the caches busy,
    until destroyed. */
class BusyMachine
{
public:
    BusyMachine()
    {
        const int cores = (int) std::max (1u, std::thread::hardware_concurrency());
        for (int i = 0; i < cores; ++i)
        {
            const pid_t pid = ::fork();
            if (pid == 0)
                work();
            if (pid > 0)
                children.push_back (pid);
        }
    }
    ~BusyMachine()
    {
        for (pid_t pid : children)
            ::kill (pid, SIGKILL);
        for (pid_t pid : children)
            ::waitpid (pid, nullptr, 0);
    }
    int processes() const { return (int) children.size(); }

private:
    [[noreturn]] static void work()
    {
        // Only what is safe after a fork in a threaded process: no allocation, no locks.
        static uint64_t memory[(8 << 20) / sizeof (uint64_t)];
        uint64_t sum = 1;
        for (;;)
            for (size_t i = 0; i < std::size (memory); i += 8)
            {
                memory[i] += sum;
                sum = sum * 6364136223846793005ull + memory[i];
            }
    }

    std::vector<pid_t> children;
};

/** The scheduling class of the threads whose names begin with `prefix` in this process, as
    "SCHED_FIFO 20 x4", or "none". */
inline std::string classesOf (const std::string& prefix)
{
    std::vector<std::string> texts;
    for (const auto& t : tovel_test::threads_named (tovel_test::thread_classes(), prefix))
        texts.push_back (tovel_test::class_text (t));
    if (texts.empty())
        return "none";
    std::sort (texts.begin(), texts.end());
    std::string out;
    for (size_t i = 0; i < texts.size();)
    {
        size_t j = i;
        while (j < texts.size() && texts[j] == texts[i])
            ++j;
        out += (out.empty() ? "" : ", ") + texts[i] + " x" + std::to_string (j - i);
        i = j;
    }
    return out;
}

/** The machine's load averages, as "load 1.20 0.80 0.50". */
inline std::string loadLine()
{
    const auto load = tovel_test::load_averages();
    char text[64];
    std::snprintf (text, sizeof text, "load %.2f %.2f %.2f", load.one, load.five, load.fifteen);
    return text;
}

/** A number after `"key":` in a JSON text, or -1. */
inline double jsonNumber (const std::string& json, const std::string& key)
{
    const auto at = json.find ("\"" + key + "\":");
    return at == std::string::npos ? -1.0 : std::atof (json.c_str() + at + key.size() + 3);
}

/** The CPU model and clock (from /proc/cpuinfo) and the machine's load: the figures move with both. */
inline std::string machineLine()
{
    return tovel_test::cpu_model() + ", " + std::to_string (std::thread::hardware_concurrency()) + " cores, " + loadLine();
}

/** A track of the synth, loaded and prepared at the benchmarks' rate and block; null (after saying
    why) when the load failed. */
inline std::unique_ptr<ServeState> loadSynth (const juce::String& synth)
{
    auto state = std::make_unique<ServeState>();
    state->formatManager.addDefaultFormats();
    state->sampleRate = rate;
    state->blockSize = block;
    state->renderer.prepare (rate, block);
    LoadedInfo info;
    if (const auto error = loadInstrumentInto (*state, synth, rate, block, info); error.isNotEmpty())
    {
        std::fprintf (stderr, "cannot load %s: %s\n", synth.toRawUTF8(), error.toRawUTF8());
        return nullptr;
    }
    return state;
}

/** What one run of device blocks gave. */
struct RunFigures
{
    BudgetFigures budget;
    double deviceCpu = 0.0;  // device thread CPU per block / budget
    double callbackCores = 0.0; // device thread CPU inside the callbacks / wall time: the work itself
    double processCpu = 0.0; // process CPU / wall time, in cores
    double rms = 0.0;
    double threadsInUse = 1.0; // threads that rendered tracks, on average over the blocks
    double wakeMicroseconds = 0.0; // from a block's hand-out to a woken worker beginning on it, mean
};

/** `count` loaded tracks through the shared engine's device callback as `rackmond serve --multi`
    runs them on a device: master input streaming in over loopback, the limiter on and the master
    recorder writing; `workers` render workers (-1: the engine's own choice). */
class InProcessSession
{
public:
    InProcessSession (const juce::String& synth, int count, int workers)
    {
        callback.renderWorkers.store (workers);
        masterLimiter.prepare (rate);
        masterLimiter.setSettings (-0.3, 0.05, 2);
        callback.masterInput = &masterInput;
        callback.masterLimiter = &masterLimiter;
        callback.masterRecorder = &masterRecorder;
        callback.busVerb.storeBusDefaults();
        for (int i = 0; i < count; ++i)
        {
            auto state = loadSynth (synth);
            if (state == nullptr || ! callback.publish (&state->renderer))
                return;
            tracks.push_back (std::move (state));
        }
        callback.audioDeviceAboutToStart (&device);
        sendTrackWords();
        masterRecorder.start (recording.getFullPathName());
        masterInput.start (listener.port());
        feeder.emplace (listener.accept());
        masterInput.setMode (1);
        loaded = true;
    }

    ~InProcessSession()
    {
        if (! finished)
            finish();
    }

    bool ready() const { return loaded; }

    /** Stops the device and starts it again with `workers` render workers, as a device change
        does: the tracks are prepared again and get their words again (a start silences their
        notes). `realtime`: the next device thread is handed to the real-time helper at its first
        block, as `rackmond serve --multi` does; otherwise it stays as it is. */
    void restartWith (int workers, bool realtime = false)
    {
        callback.audioDeviceStopped();
        callback.realtimeDeviceThread.store (realtime);
        if (realtime)
            NativeRealtime::start();
        callback.renderWorkers.store (workers);
        callback.audioDeviceAboutToStart (&device);
        sendTrackWords();
        blocksRun = 0;
        workerJobsBefore = callback.tracksRenderedOnWorkers();
    }

    /** The share of the track renders the render workers took since the last start. */
    double workerShare() const
    {
        const double onWorkers = (double) (callback.tracksRenderedOnWorkers() - workerJobsBefore);
        return blocksRun > 0 && ! tracks.empty() ? onWorkers / ((double) blocksRun * (double) tracks.size()) : 0.0;
    }
    /** Device thread plus the render workers that run (not all of them need render each block). */
    int threads() const { return 1 + callback.renderWorkerCount(); }

    /** Runs `blocks` device blocks on the calling thread; paced ones start every budget as a
        device's do (so caches go cold in between), the others back to back. */
    RunFigures runBlocks (int blocks, bool paced)
    {
        using Clock = std::chrono::steady_clock;
        std::vector<float> left (block), right (block), input (block, 0.0f);
        float* outputs[2] = { left.data(), right.data() };
        const float* inputs[1] = { input.data() };
        std::vector<double> seconds;
        seconds.reserve ((size_t) blocks);
        double sumSquares = 0.0, callbackSeconds = 0.0;
        const uint64_t pooledBefore = callback.pooledBlocks(), renderingBefore = callback.threadsThatRendered();
        const uint64_t wakesBefore = callback.workerWakes();
        const int64_t wakeDelaysBefore = callback.workerWakeDelays();
        const double cpuStart = tovel_test::processCpuSeconds(), threadStart = tovel_test::threadCpuSeconds();
        const auto wallStart = Clock::now();
        auto next = wallStart;
        for (int i = 0; i < blocks; ++i)
        {
            if (paced)
            {
                next += std::chrono::nanoseconds ((int64_t) (budgetSeconds * 1e9));
                std::this_thread::sleep_until (next);
            }
            const auto start = Clock::now();
            const double cpuBefore = tovel_test::threadCpuSeconds();
            callback.audioDeviceIOCallbackWithContext (inputs, 1, outputs, 2, block, {});
            callbackSeconds += tovel_test::threadCpuSeconds() - cpuBefore;
            seconds.push_back (std::chrono::duration<double> (Clock::now() - start).count());
            for (int f = 0; f < block; ++f)
                sumSquares += (double) left[(size_t) f] * left[(size_t) f] + (double) right[(size_t) f] * right[(size_t) f];
        }
        RunFigures r;
        const double wall = std::chrono::duration<double> (Clock::now() - wallStart).count();
        const double deviceSeconds = tovel_test::threadCpuSeconds() - threadStart;
        r.budget = budgetFigures (seconds);
        r.deviceCpu = deviceSeconds / blocks / budgetSeconds;
        r.callbackCores = callbackSeconds / wall;
        r.processCpu = (tovel_test::processCpuSeconds() - cpuStart) / wall;
        r.rms = std::sqrt (sumSquares / (2.0 * blocks * block));
        // Blocks the pool did not run rendered on the device thread alone.
        const uint64_t pooled = callback.pooledBlocks() - pooledBefore;
        r.threadsInUse = blocks > 0 ? (double) (callback.threadsThatRendered() - renderingBefore + ((uint64_t) blocks - pooled)) / blocks
                                    : 1.0;
        if (const uint64_t wakes = callback.workerWakes() - wakesBefore; wakes > 0)
            r.wakeMicroseconds = (double) (callback.workerWakeDelays() - wakeDelaysBefore) / 1e3 / (double) wakes;
        blocksRun += blocks;
        return r;
    }

    /** Stops the session and checks its evidence: every track heard, compressed, changed by its
        stages and metered, master input mixed and a recording written. False (after printing
        what failed) when something did nothing. */
    bool finish()
    {
        finished = true;
        if (! loaded)
            return false;
        int silentTracks = 0, uncompressed = 0, unchanged = 0, unmetered = 0;
        for (auto& t : tracks)
        {
            auto& r = t->renderer;
            if (! (r.meters.sumSqL.load() + r.meters.sumSqR.load() > 0.0))
                ++silentTracks;
            if (! (r.hostComp.takeGainReductionPeak() > 1.0f))
                ++uncompressed;
            const double in = r.meters.inSum.load(), out = r.meters.outSum.load();
            if (! (std::abs (in - out) > 1e-3 * in))
                ++unchanged;
            float spec[BandLevelMeter::numBands] {};
            r.spec.takeLevels (spec);
            if (! (*std::max_element (spec, spec + BandLevelMeter::numBands) > 0.0f))
                ++unmetered;
        }
        const double consumed = jsonNumber (masterInput.statsJson(), "consumed");
        for (auto& t : tracks)
            callback.unpublish (&t->renderer);
        callback.audioDeviceStopped();
        masterRecorder.stop();
        const auto recorded = recording.getSize();
        recording.deleteFile();
        for (auto& t : tracks)
            teardownTrack (*t);
        std::printf ("           master input frames mixed %.0f; master recording %lld bytes\n", consumed, (long long) recorded);
        bool ok = true;
        const auto fail = [&ok] (bool bad, const char* what, int n) {
            if (bad)
            {
                std::printf ("FAILED: %s (%d)\n", what, n);
                ok = false;
            }
        };
        fail (silentTracks > 0, "tracks rendered silence", silentTracks);
        fail (uncompressed > 0, "tracks' compressors reduced no gain", uncompressed);
        fail (unchanged > 0, "tracks' built-in stages left the signal as it was", unchanged);
        fail (unmetered > 0, "tracks' spectrum meters saw nothing", unmetered);
        fail (! feeder.has_value() || ! feeder->connected() || ! (consumed > 0), "no master input was mixed", 0);
        fail (recorded <= 44 + 6 * block, "the master recording is empty", 0);
        return ok;
    }

private:
    void sendTrackWords()
    {
        for (size_t i = 0; i < tracks.size(); ++i)
            for (const auto& word : trackWords ((int) i))
                handleCommand (*tracks[i], word);
    }

    MultiDeviceCallback callback;
    MasterInput masterInput;
    MasterLimiter masterLimiter;
    MasterRecorder masterRecorder;
    std::vector<std::unique_ptr<ServeState>> tracks;
    host_test::FakeAudioDevice device { host_test::fixedFormat ("JACK", rate, block, block, block) };
    juce::File recording = juce::File::createTempFile (".wav");
    tovel_test::LoopbackListener listener;
    std::optional<MasterFeeder> feeder;
    long long blocksRun = 0;
    uint64_t workerJobsBefore = 0;
    bool loaded = false, finished = false;
};
} // namespace loaded_session
