// The shared engine as the bridge runs it: `rackmond serve --multi` on a private JACK server
// (dummy backend, 48 kHz, 256 frames) with 8, 16, 32 and 64 loaded tracks of the test synth
// (a held note through EQ, compressor and reverb, both sends up), master input streaming in and
// the master recorder writing, all set up through the line protocol. For each count, over the
// measured window (60 s by default), it prints the CPU of the engine's device thread and of the
// whole engine (in cores), JACK's DSP load (mean and max) and the xruns JACK reported. It checks
// the engine's output on a capture client and each track's meters and exits 1 when the output is
// silent, a track is silent or its compressor did nothing.
// An engine without tracks runs first, as the reference of what the server shows on its own: the
// xruns at each count are set beside its xruns. After each count, the same tracks run in this
// process through the engine's device callback, paced like the device and rendered on its thread
// alone: the work itself, without waiting, waking or JACK. The engine's CPU is printed as a ratio
// to that work.
// Then, unless --quiet-only, the 0-track engine and the largest count again with every core kept
// busy by ordinary background work: on the same server, and on a server without -R with an engine
// that may not make its device thread real-time (no rtprio limit, no privilege, no system bus), the
// ordinary-thread reference of the same load. Each run prints the device thread's and the render
// workers' scheduling classes, each thread's share of the engine's CPU and the machine's load.
// Arguments: track counts (default 0 8 16 32 64), --seconds S; --quick: 0 and 8 tracks for 2.5 s;
// The server runs realtime (jackd -R), as JACK does unless told otherwise, so its clients' process
// threads are SCHED_FIFO; --no-realtime runs it as the tests' servers run, without, where the
// scheduler may hold the engine's device thread up behind any other thread.
#include "rackmond/host/benchmarks/LoadedSession.h"
#include "test_support/ChildProcess.h"
#include "test_support/JackServer.h"
#include "test_support/LoopbackListener.h"
#include "test_support/RealtimeThread.h"

#include <jack/jack.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace loaded_session;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/** CPU ticks (user + system) of every thread of a process, by thread id, with its name. */
struct ThreadTicks
{
    std::string name;
    long long ticks = 0;
};

std::map<int, ThreadTicks> threadTicks (pid_t pid)
{
    std::map<int, ThreadTicks> out;
    const auto dir = "/proc/" + std::to_string (pid) + "/task";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator (dir, ec))
    {
        std::ifstream stat (entry.path() / "stat");
        std::string text ((std::istreambuf_iterator<char> (stat)), std::istreambuf_iterator<char>());
        const auto open = text.find ('('), close = text.rfind (')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest (text.substr (close + 2));
        std::string field;
        long long utime = 0, stime = 0;
        // Fields after the name: state is field 3, utime 14, stime 15.
        for (int i = 3; i <= 15 && rest >> field; ++i)
        {
            if (i == 14)
                utime = std::atoll (field.c_str());
            if (i == 15)
                stime = std::atoll (field.c_str());
        }
        out[std::atoi (entry.path().filename().c_str())] = { text.substr (open + 1, close - open - 1), utime + stime };
    }
    return out;
}

/** A JACK client that only watches: xruns and the server's DSP load. */
class JackWatch
{
public:
    explicit JackWatch (const std::string& server)
    {
        jack_status_t status {};
        client = jack_client_open ("tovel-bench-watch", (jack_options_t) (JackNoStartServer | JackServerName), &status,
                                   server.c_str());
        if (client == nullptr)
            return;
        jack_set_xrun_callback (client, [] (void* self) { ++static_cast<JackWatch*> (self)->xruns; return 0; }, this);
        jack_activate (client);
    }
    ~JackWatch()
    {
        if (client != nullptr)
            jack_client_close (client);
    }
    bool ok() const { return client != nullptr; }
    float load() const { return jack_cpu_load (client); }
    std::atomic<int> xruns { 0 };

private:
    jack_client_t* client = nullptr;
};

bool awaitLine (tovel_test::ChildProcess& engine, const std::string& prefix, std::string* line = nullptr)
{
    while (auto next = engine.readLine (30s))
        if (next->rfind (prefix, 0) == 0)
        {
            if (line != nullptr)
                *line = *next;
            return true;
        }
    return false;
}

/** What one count gave on JACK. */
struct CountFigures
{
    bool ok = false;
    double engineCores = 0.0;
    int xruns = 0;
};

/** How the engine runs: on which server, beside what, and whether it may make its device thread
    real-time (denied: no rtprio limit, no privilege beyond it, no system bus). */
struct Condition
{
    const char* name;
    bool realtimeServer;
    bool busy;
    bool denied;
};

const std::vector<std::string> deniedLauncher { "prlimit", "--rtprio=0", "--", "setpriv", "--bounding-set=-sys_nice",
                                                "--inh-caps=-sys_nice", "--" };

CountFigures runCount (int count, double seconds, const Condition& condition)
{
    CountFigures figures;
    // A server of the tests' own kind: named after a slot, so that one a run leaves behind does
    // not fill JACK's registry of eight, and tried again when one started at the same moment
    // elsewhere trips over it.
    tovel_test::JackServer jack (48000, block, { .realtime = condition.realtimeServer });
    JackWatch watch (jack.name());
    tovel_test::JackCapture capture (jack.name());
    if (! jack.running() || ! watch.ok() || ! capture.ok())
    {
        std::fprintf (stderr, "the JACK server or its clients did not start\n");
        return figures;
    }
    const std::string rackmond = std::string (TOVEL_BIN_DIR) + "/rackmond";
    const std::string synth = std::string (TOVEL_TEST_PLUGIN_DIR) + "/TovelTestSynth.vst3";
    std::vector<std::string> argv = condition.denied ? deniedLauncher : std::vector<std::string> {};
    argv.insert (argv.end(), { rackmond, "serve", "--multi", "--sample-rate", "48000" });
    std::vector<std::string> env { jack.envEntry() };
    if (condition.denied)
        env.push_back ("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/tovel-bench-bus");
    tovel_test::ChildProcess engine (argv, env);
    if (! awaitLine (engine, "{"))
    {
        std::fprintf (stderr, "no ready line: %s\n", engine.stderrText().c_str());
        return figures;
    }
    for (int i = 0; i < count; ++i)
    {
        engine.writeLine ("t t" + std::to_string (i) + " load " + synth);
        if (! awaitLine (engine, "loaded t" + std::to_string (i) + " "))
        {
            std::fprintf (stderr, "the load failed: %s\n", engine.stderrText().c_str());
            return figures;
        }
    }
    for (int i = 0; i < count; ++i)
        for (const auto& word : trackWords (i))
            engine.writeLine ("t t" + std::to_string (i) + " " + word);
    tovel_test::LoopbackListener listener;
    engine.writeLine ("master_input " + std::to_string (listener.port()));
    MasterFeeder feeder (listener.accept());
    engine.writeLine ("master 1");
    const auto recording = std::filesystem::temp_directory_path() / ("tovel-bench-master-" + std::to_string (::getpid()) + ".wav");
    engine.writeLine ("master_record " + recording.string());
    capture.connectSources();
    std::this_thread::sleep_for (2s);

    capture.clear();
    watch.xruns.store (0);
    const auto before = threadTicks (engine.pid());
    const auto start = Clock::now();
    double loadSum = 0.0, loadMax = 0.0;
    int loadSamples = 0;
    while (Clock::now() - start < std::chrono::duration<double> (seconds))
    {
        std::this_thread::sleep_for (100ms);
        const double l = watch.load();
        loadSum += l;
        loadMax = std::max (loadMax, l);
        ++loadSamples;
    }
    const auto after = threadTicks (engine.pid());
    const auto classes = tovel_test::thread_classes (engine.pid());
    const double wall = std::chrono::duration<double> (Clock::now() - start).count();
    const int xruns = watch.xruns.load();
    const float outputPeak = capture.peak();

    // The engine names its device thread at its first block.
    const double tick = (double) ::sysconf (_SC_CLK_TCK);
    double engineCores = 0.0, deviceCores = 0.0, otherRender = 0.0;
    std::map<std::string, double> byName;
    for (const auto& [tid, now] : after)
    {
        const auto was = before.find (tid);
        const double cores = (double) (now.ticks - (was != before.end() ? was->second.ticks : 0)) / tick / wall;
        engineCores += cores;
        // The message thread carries the process's name, as do the reader and JACK's other threads.
        byName[tid == engine.pid()                           ? "main"
               : now.name.rfind ("rackmond-rend", 0) == 0 ? "rackmond-rend"
                                                          : now.name] += cores;
        if (now.name.rfind ("rackmond-rend", 0) == 0)
            otherRender += cores;
        else if (now.name == "rackmond-audio")
            deviceCores += cores;
    }
    std::string deviceClass = "none", workerClasses;
    std::map<std::string, int> workerCounts;
    for (const auto& t : classes)
    {
        if (t.name == "rackmond-audio")
            deviceClass = tovel_test::class_text (t);
        if (t.name.rfind ("rackmond-rend", 0) == 0)
            ++workerCounts[tovel_test::class_text (t)];
    }
    for (const auto& [text, n] : workerCounts)
        workerClasses += (workerClasses.empty() ? "" : ", ") + text + " x" + std::to_string (n);

    int silent = 0, uncompressed = 0;
    for (int i = 0; i < count; ++i)
    {
        const std::string id = std::string ("t").append (std::to_string (i));
        engine.writeLine ("t " + id + " track_meters");
        std::string line;
        if (! awaitLine (engine, "track_meters " + id + " ", &line))
            return figures;
        silent += jsonNumber (line, "rmsL") > 0.0 ? 0 : 1;
        uncompressed += jsonNumber (line, "gr") > 1.0 ? 0 : 1;
    }
    engine.writeLine ("master_record_stop");
    engine.writeLine ("quit");
    engine.wait (30s);
    std::error_code ec;
    const auto recorded = std::filesystem::file_size (recording, ec);
    std::filesystem::remove (recording, ec);

    std::printf ("%2d tracks, %.0f s: device thread %.3f cores, render workers %.3f, engine %.3f cores; JACK DSP load mean %.1f %%, "
                 "max %.1f %%; xruns %d; output peak %.3f; master recording %llu bytes\n",
                 count, wall, deviceCores, otherRender, engineCores, loadSum / std::max (1, loadSamples), loadMax, xruns,
                 outputPeak, (unsigned long long) recorded);
    std::printf ("           device thread %s, render workers %s; %s\n           the engine's threads in cores:", deviceClass.c_str(),
                 workerClasses.empty() ? "none" : workerClasses.c_str(), loadLine().c_str());
    for (const auto& [name, cores] : byName)
        if (cores >= 0.0005)
            std::printf (" %s %.4f", name.c_str(), cores);
    std::printf ("\n");
    bool ok = true;
    if (count > 0 && ! (outputPeak > 1e-3f))
    {
        std::printf ("FAILED: the engine's output is silent\n");
        ok = false;
    }
    if (count > 0 && (silent > 0 || uncompressed > 0))
    {
        std::printf ("FAILED: %d tracks silent, %d compressors idle\n", silent, uncompressed);
        ok = false;
    }
    if (! feeder.connected() || ec || recorded <= 44)
    {
        std::printf ("FAILED: no master input connection or an empty master recording\n");
        ok = false;
    }
    figures.ok = ok;
    figures.engineCores = engineCores;
    figures.xruns = xruns;
    return figures;
}

/** The same tracks in this process on the device thread alone, paced like the device: the cores
    its callbacks take, or -1 (after saying why) when a stage did nothing. */
double inProcessWork (int count, int blocks)
{
    const juce::String synth = juce::String (TOVEL_TEST_PLUGIN_DIR) + "/TovelTestSynth.vst3";
    InProcessSession session (synth, count, 0);
    if (! session.ready())
        return -1.0;
    session.runBlocks (200, false);
    const auto run = session.runBlocks (blocks, true);
    const bool ok = session.finish() && run.rms > 1e-3;
    if (! ok)
        std::printf ("FAILED: the in-process reference of %d tracks did not render them\n", count);
    return ok ? run.callbackCores : -1.0;
}
} // namespace

int main (int argc, char** argv)
{
    bool quick = false, realtime = true, busyRuns = true;
    double seconds = 60.0;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg (argv[i]);
        if (arg == "--quick")
            quick = true;
        else if (arg == "--no-realtime")
            realtime = false;
        else if (arg == "--realtime")
            realtime = true;
        else if (arg == "--quiet-only")
            busyRuns = false;
        else if (arg == "--seconds" && i + 1 < argc)
            seconds = std::atof (argv[++i]);
        else if (const int n = std::atoi (argv[i]); (n >= 1 && n <= 64) || arg == "0")
            counts.push_back (n);
    }
    if (quick)
        seconds = 2.5;
    if (counts.empty())
    {
        // An engine without tracks first: the xruns and load the server shows on its own.
        counts = { 0 };
        if (quick)
            counts.push_back (8);
        else
            counts.insert (counts.end(), trackCounts.begin(), trackCounts.end());
    }
    // The busy runs: the 0-track engine and the largest count, each with a real-time device thread
    // and with an ordinary one.
    std::vector<int> busyCounts;
    if (counts.front() == 0)
        busyCounts.push_back (0);
    if (counts.back() > 0)
        busyCounts.push_back (counts.back());
    const juce::ScopedJuceInitialiser_GUI gui;
    std::printf ("rackmond serve --multi on JACK (dummy, %s, 48 kHz, %d frames, budget %.3f ms)\n%s\n"
                 "targets at 64 tracks: xruns <= the 0-track engine's + 2, also with every core busy on a real-time device "
                 "thread; engine CPU <= 1.2 x the work rendered in process\n",
                 realtime ? "realtime" : "not realtime", block, budgetSeconds * 1e3, machineLine().c_str());
    std::vector<Condition> conditions { { realtime ? "quiet, realtime JACK" : "quiet, JACK without -R", realtime, false, false } };
    if (busyRuns)
    {
        conditions.push_back ({ realtime ? "busy, realtime JACK" : "busy, JACK without -R", realtime, true, false });
        if (! quick) // --quick stays brief: the ordinary-thread reference needs the full run
            conditions.push_back ({ "busy, JACK without -R and an engine that may not run real-time", false, true, true });
    }
    bool ok = true;
    const int referenceBlocks = quick ? 120 : 1500;
    std::vector<std::pair<std::string, std::string>> summary;
    for (const auto& condition : conditions)
    {
        std::optional<BusyMachine> machine;
        if (condition.busy)
            machine.emplace();
        std::printf ("\n%s%s\n", condition.name,
                     machine ? (": " + std::to_string (machine->processes()) + " ordinary processes, one a core, each walking 8 MiB").c_str()
                             : "");
        std::optional<CountFigures> baseline;
        for (int count : condition.busy ? busyCounts : counts)
        {
            const auto f = runCount (count, seconds, condition);
            ok = f.ok && ok;
            if (count == 0)
            {
                baseline = f;
                continue;
            }
            if (baseline && baseline->ok && f.ok)
            {
                char text[160];
                std::snprintf (text, sizeof text, "%d tracks: xruns %d against the 0-track engine's %d (%+d; target <= +2)", count,
                               f.xruns, baseline->xruns, f.xruns - baseline->xruns);
                summary.emplace_back (condition.name, text);
            }
            if (condition.busy)
                continue;
            const double work = inProcessWork (count, referenceBlocks);
            if (work <= 0.0)
            {
                ok = false;
                continue;
            }
            std::printf ("           in process, the device thread alone: %.3f cores in its callbacks; the engine %.2f x that", work,
                         f.engineCores / work);
            if (baseline && baseline->ok)
                std::printf (" (%.2f x above the 0-track engine); xruns %+d against the 0-track engine's %d\n",
                             (f.engineCores - baseline->engineCores) / work, f.xruns - baseline->xruns, baseline->xruns);
            else
                std::printf ("\n");
        }
    }
    std::printf ("\n");
    for (const auto& [name, text] : summary)
        std::printf ("%s, %s\n", name.c_str(), text.c_str());
    return ok ? 0 : 1;
}
