// The shared engine's device callback as a user runs it, at 48 kHz / 256 frames, for 8, 16, 32 and
// 64 tracks of the test synth: every track holds a note (sent after the device start, which
// silences what came before) through EQ, compressor and reverb with both sends up, master input
// streaming in over loopback and the master recorder writing. Blocks run paced like a device (one
// every 5.33 ms, so caches go cold in between) and back to back. Prints the device thread's time
// per block as a fraction of the budget (mean, p99.9, max), the per-track cost, the process's CPU,
// the output RMS and, from a probe track fed the same words, each stage's share of one track's
// render. Exits 1 when the output is silent or a stage it claims to run did nothing.
// Arguments: track counts (default 8 16 32 64); --quick: 8 tracks, a few hundred blocks;
// --realtime: the blocks run on a SCHED_FIFO thread, as a realtime JACK's or ALSA's device thread
// does (the render workers take on its class), so other programs cannot preempt them;
// --workers N: N render workers instead of the engine's own choice (0: the device thread alone).
#include "rackmond/host/MasterInput.h"
#include "rackmond/host/MasterLimiter.h"
#include "rackmond/host/MasterRecorder.h"
#include "rackmond/host/MultiDeviceCallback.h"
#include "rackmond/host/ServeState.h"
#include "rackmond/host/TrackCommands.h"
#include "rackmond/host/benchmarks/LoadedSession.h"
#include "rackmond/host/tests/FakeAudioDevice.h"
#include "test_support/CpuTime.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace loaded_session;
using Clock = std::chrono::steady_clock;

using tovel_test::processCpuSeconds;
using tovel_test::threadCpuSeconds;

std::unique_ptr<ServeState> loadSynth (const juce::String& synth)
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

struct RunFigures
{
    BudgetFigures budget;
    double deviceCpu = 0.0;  // device thread CPU per block / budget
    double processCpu = 0.0; // process CPU / wall time, in cores
    double rms = 0.0;
};

/** Runs `blocks` device blocks; paced ones start every budget like a device's. */
RunFigures runBlocks (MultiDeviceCallback& callback, int blocks, bool paced)
{
    std::vector<float> left (block), right (block), input (block, 0.0f);
    float* outputs[2] = { left.data(), right.data() };
    const float* inputs[1] = { input.data() };
    std::vector<double> seconds;
    seconds.reserve ((size_t) blocks);
    double sumSquares = 0.0;
    const double cpuStart = processCpuSeconds(), threadStart = threadCpuSeconds();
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
        callback.audioDeviceIOCallbackWithContext (inputs, 1, outputs, 2, block, {});
        seconds.push_back (std::chrono::duration<double> (Clock::now() - start).count());
        for (int f = 0; f < block; ++f)
            sumSquares += (double) left[(size_t) f] * left[(size_t) f] + (double) right[(size_t) f] * right[(size_t) f];
    }
    RunFigures r;
    const double wall = std::chrono::duration<double> (Clock::now() - wallStart).count();
    r.budget = budgetFigures (seconds);
    r.deviceCpu = (threadCpuSeconds() - threadStart) / blocks / budgetSeconds;
    r.processCpu = (processCpuSeconds() - cpuStart) / wall;
    r.rms = std::sqrt (sumSquares / (2.0 * blocks * block));
    return r;
}

/** One session of `count` loaded tracks; false (after printing why) when a stage did nothing. */
bool runSession (const juce::String& synth, int count, int pacedBlocks, int backToBackBlocks, int workers)
{
    MultiDeviceCallback callback;
    callback.renderWorkers.store (workers);
    MasterInput masterInput;
    MasterLimiter masterLimiter;
    masterLimiter.prepare (rate);
    masterLimiter.setSettings (-0.3, 0.05, 2);
    MasterRecorder masterRecorder;
    callback.masterInput = &masterInput;
    callback.masterLimiter = &masterLimiter;
    callback.masterRecorder = &masterRecorder;
    callback.busVerb.storeBusDefaults();

    std::vector<std::unique_ptr<ServeState>> tracks;
    for (int i = 0; i < count; ++i)
    {
        auto state = loadSynth (synth);
        if (state == nullptr || ! callback.publish (&state->renderer))
            return false;
        tracks.push_back (std::move (state));
    }
    host_test::FakeAudioDevice device (host_test::fixedFormat ("JACK", rate, block, block, block));
    callback.audioDeviceAboutToStart (&device);
    for (int i = 0; i < count; ++i)
        for (const auto& word : trackWords (i))
            handleCommand (*tracks[(size_t) i], word);
    const auto recording = juce::File::createTempFile (".wav");
    masterRecorder.start (recording.getFullPathName());
    tovel_test::LoopbackListener listener;
    masterInput.start (listener.port());
    MasterFeeder feeder (listener.accept());
    masterInput.setMode (1);

    runBlocks (callback, 200, false); // warm-up: caches, the reverb tails and the jitter buffer fill
    const auto paced = runBlocks (callback, pacedBlocks, true);
    const auto back = runBlocks (callback, backToBackBlocks, false);

    std::printf ("%2d tracks  paced:        mean %.3f  p99.9 %.3f  max %.3f   per track %.4f   device thread CPU %.3f   process CPU %.2f cores\n",
                 count, paced.budget.mean, paced.budget.p999, paced.budget.max, paced.budget.mean / count, paced.deviceCpu,
                 paced.processCpu);
    std::printf ("           back to back: mean %.3f  p99.9 %.3f  max %.3f   per track %.4f   device thread CPU %.3f   process CPU %.2f cores\n",
                 back.budget.mean, back.budget.p999, back.budget.max, back.budget.mean / count, back.deviceCpu, back.processCpu);

    // Evidence from the tracks' own meters, gathered before they go.
    int silentTracks = 0, uncompressed = 0, unchanged = 0, unmetered = 0;
    for (auto& t : tracks)
    {
        auto& r = t->renderer;
        if (! (r.sumSqL.load() + r.sumSqR.load() > 0.0))
            ++silentTracks;
        if (! (r.hostComp.takeGainReductionPeak() > 1.0f))
            ++uncompressed;
        const double in = r.inSum.load(), out = r.outSum.load();
        if (! (std::abs (in - out) > 1e-3 * in))
            ++unchanged;
        float spec[SpectrumBank::numBands] {};
        r.spec.takeLevels (spec);
        if (! (*std::max_element (spec, spec + SpectrumBank::numBands) > 0.0f))
            ++unmetered;
    }
    const auto inputStats = masterInput.statsJson();
    const double onWorkers = (double) callback.tracksRenderedOnWorkers();
    const int workersRan = callback.renderWorkerCount();
    const double consumed = jsonNumber (inputStats, "consumed");
    for (auto& t : tracks)
        callback.unpublish (&t->renderer);
    callback.audioDeviceStopped();
    masterRecorder.stop();
    const auto recorded = recording.getSize();
    recording.deleteFile();
    for (auto& t : tracks)
        teardownTrack (*t);

    std::printf ("           output RMS paced %.4f, back to back %.4f; master input frames mixed %.0f; master recording %lld bytes; "
                 "%d render workers rendered %.0f %% of the tracks\n",
                 paced.rms, back.rms, consumed, (long long) recorded, workersRan,
                 100.0 * onWorkers / ((200.0 + pacedBlocks + backToBackBlocks) * count));
    bool ok = true;
    const auto fail = [&ok] (bool bad, const char* what, int n) {
        if (bad)
        {
            std::printf ("FAILED: %s (%d)\n", what, n);
            ok = false;
        }
    };
    fail (! (paced.rms > 1e-3 && back.rms > 1e-3), "the output is silent", 0);
    fail (silentTracks > 0, "tracks rendered silence", silentTracks);
    fail (uncompressed > 0, "tracks' compressors reduced no gain", uncompressed);
    fail (unchanged > 0, "tracks' built-in stages left the signal as it was", unchanged);
    fail (unmetered > 0, "tracks' spectrum meters saw nothing", unmetered);
    fail (! feeder.connected() || ! (consumed > 0), "no master input was mixed", 0);
    fail (recorded <= 44 + 6 * block, "the master recording is empty", 0);
    return ok;
}

/** One track fed the same words, its stages run one by one on the synth's own blocks: each stage's
    share of the track's render, and proof that each one changed (or, the meter, measured) its input. */
bool probeStages (const juce::String& synth, int blocks)
{
    auto state = loadSynth (synth);
    if (state == nullptr)
        return false;
    for (const auto& word : trackWords (0))
        handleCommand (*state, word);
    auto& r = state->renderer;
    r.stageOrder.store (nfxOrderCode (3, 3, 3)); // the synth alone first
    juce::AudioBuffer<float> synthBlocks (2, block * blocks), work (2, block * blocks);
    for (int b = 0; b < blocks; ++b)
    {
        juce::AudioBuffer<float> view (synthBlocks.getArrayOfWritePointers(), 2, b * block, block);
        r.renderInto (view, -1);
    }
    const auto timeStage = [&] (auto&& stage) {
        double seconds = 0.0;
        // The first pass touches the stage's memory for the first time; the second is timed.
        for (int pass = 0; pass < 2; ++pass)
        {
            work.makeCopyOf (synthBlocks);
            const double start = threadCpuSeconds();
            for (int b = 0; b < blocks; ++b)
            {
                juce::AudioBuffer<float> view (work.getArrayOfWritePointers(), 2, b * block, block);
                stage (view);
            }
            seconds = (threadCpuSeconds() - start) / blocks;
        }
        return seconds;
    };
    const auto changed = [&] {
        float most = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < work.getNumSamples(); ++i)
                most = std::max (most, std::abs (work.getSample (ch, i) - synthBlocks.getSample (ch, i)));
        return most;
    };
    const double eq = timeStage ([&] (auto& v) { r.hostEq.process (v); });
    const float eqChange = changed();
    const double comp = timeStage ([&] (auto& v) { r.hostComp.process (v); });
    const float compChange = changed();
    const double verb = timeStage ([&] (auto& v) { r.hostVerb.process (v); });
    const float verbChange = changed();
    const double spec = timeStage ([&] (auto& v) { r.spec.processBlock (v.getReadPointer (0), v.getReadPointer (1), block); });
    float levels[SpectrumBank::numBands] {};
    r.spec.takeLevels (levels);
    const float specPeak = *std::max_element (levels, levels + SpectrumBank::numBands);
    r.stageOrder.store (defaultStageOrder);
    const double whole = timeStage ([&] (auto& v) { r.renderInto (v, -1); });
    teardownTrack (*state);

    const auto share = [whole] (double s) { return 100.0 * s / whole; };
    std::printf ("one track's render: %.1f us a block (%.4f of the budget): EQ %.1f %%, compressor %.1f %%, reverb %.1f %%, "
                 "spectrum meter %.1f %%, synth and the rest %.1f %%\n",
                 whole * 1e6, whole / budgetSeconds, share (eq), share (comp), share (verb), share (spec),
                 share (whole - eq - comp - verb - spec));
    std::printf ("  evidence: largest change EQ %.3f, compressor %.3f, reverb %.3f; spectrum peak %.3f\n", eqChange,
                 compChange, verbChange, specPeak);
    if (eqChange > 1e-3f && compChange > 1e-3f && verbChange > 1e-3f && specPeak > 1e-3f)
        return true;
    std::printf ("FAILED: a stage did nothing\n");
    return false;
}
} // namespace

int main (int argc, char** argv)
{
    bool quick = false, realtime = false;
    int workers = -1;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp (argv[i], "--workers") == 0 && i + 1 < argc)
            workers = std::atoi (argv[++i]);
        else if (std::strcmp (argv[i], "--realtime") == 0)
        {
            sched_param param {};
            param.sched_priority = 70;
            if (pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) != 0)
            {
                std::fprintf (stderr, "--realtime: this thread may not run SCHED_FIFO\n");
                return 1;
            }
            realtime = true;
        }
        else if (const int n = std::atoi (argv[i]); n >= 1 && n <= MultiDeviceCallback::slotCount)
            counts.push_back (n);
    }
    if (counts.empty())
        counts = quick ? std::vector<int> { 8 } : trackCounts;

    const juce::ScopedJuceInitialiser_GUI gui;
    const juce::String synth = juce::String (TOVEL_TEST_PLUGIN_DIR) + "/TovelTestSynth.vst3";
    const int paced = quick ? 200 : 3000, back = quick ? 200 : 3000;
    std::printf ("MultiDeviceCallback, %.0f Hz, %d frames (budget %.3f ms): %d paced and %d back-to-back blocks on a %s "
                 "thread; times are fractions of the budget\n%s\n",
                 rate, block, budgetSeconds * 1e3, paced, back, realtime ? "SCHED_FIFO" : "normal", targetsLine());
    bool ok = probeStages (synth, quick ? 100 : 1000);
    for (int count : counts)
        ok = runSession (synth, count, paced, back, workers) && ok;
    return ok ? 0 : 1;
}
