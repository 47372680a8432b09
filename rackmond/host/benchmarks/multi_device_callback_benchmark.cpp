// The shared engine's device callback as a user runs it, at 48 kHz / 256 frames, for 8, 16, 32 and
// 64 tracks of the test synth: every track holds a note (sent after the device start, which
// silences what came before) through EQ, compressor and reverb with both sends up, master input
// streaming in over loopback and the master recorder writing. Blocks run paced like a device (one
// every 5.33 ms, so caches go cold in between) and back to back, with the render workers and, as
// the reference, on the device thread alone: the speed-up over one thread is their ratio. Prints
// the device thread's time per block as a fraction of the budget (mean, p99.9, max), the per-track
// cost, the process's CPU, the output RMS and how many threads rendered a block on average (the
// engine wakes only the workers a block's work pays for), and sets the paced mean beside one
// thread's shared out over those threads.
// First, on one track's own synth blocks, each built-in stage and the whole chain (meter, EQ,
// compressor, reverb) against the same stages as first written (plain biquads, log10 and pow at
// every sample, juce::Reverb, one meter band after another): thread CPU a block, best of five,
// ours beside the plain one as a ratio, each stage's share of one track's render, and the largest
// difference between their outputs.
// Exits 1 when the output is silent or a stage it claims to run did nothing.
// Arguments: track counts (default 8 16 32 64); --quick: 8 tracks, a few hundred blocks;
// The blocks run on a thread of their own that the engine hands to its real-time helper, as it
// does a device's thread (SCHED_FIFO where the system allows it; the render workers take its
// class); each count then runs paced again with every core busy with ordinary background work,
// on that real-time thread and on an ordinary one, and prints the three side by side
// (--quiet-only leaves the busy runs out). The device thread's and the workers' classes are
// printed with each run, and the machine's load. --workers N: N render workers instead of the engine's own choice (0: the device thread alone).
#include "rackmond/host/benchmarks/LoadedSession.h"
#include "rackmond/host/stages/StageOrder.h"
#include "rackmond/host/tests/PlainStages.h"
#include "test_support/RealtimeThread.h"

#include <thread>

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace
{
using namespace loaded_session;
using tovel_test::threadCpuSeconds;

constexpr int timingPasses = 5;

/** Thread CPU seconds a block for `run` over every block of `input`, copied into `work` first. */
template <typename Run>
double secondsPerBlock (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& work, Run&& run)
{
    work.makeCopyOf (input);
    const int blocks = input.getNumSamples() / block;
    const double start = threadCpuSeconds();
    for (int b = 0; b < blocks; ++b)
    {
        juce::AudioBuffer<float> view (work.getArrayOfWritePointers(), 2, b * block, block);
        run (view);
    }
    return (threadCpuSeconds() - start) / blocks;
}

/** Ours and the plain form, passes taken in turn so that both see the same machine: the best of
    each, in seconds a block. */
struct Timed
{
    double ours = 1e9, plain = 1e9;
    double ratio() const { return ours / plain; }
};

template <typename Ours, typename Plain>
Timed timeBoth (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& oursOut, juce::AudioBuffer<float>& plainOut,
                Ours&& ours, Plain&& plain)
{
    Timed t;
    for (int pass = 0; pass < timingPasses; ++pass)
    {
        t.ours = std::min (t.ours, secondsPerBlock (input, oursOut, ours));
        t.plain = std::min (t.plain, secondsPerBlock (input, plainOut, plain));
    }
    return t;
}

float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    float most = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
            most = std::max (most, std::abs (a.getSample (ch, i) - b.getSample (ch, i)));
    return most;
}

/** One track fed the benchmark's words: its stages, fresh and set as the track's are, against the
    plain forms on the synth's own blocks, then the track's whole render. False (after printing
    why) when a stage did nothing. */
bool probeStages (const juce::String& synth, int blocks)
{
    auto state = loadSynth (synth);
    if (state == nullptr)
        return false;
    for (const auto& word : trackWords (0))
        handleCommand (*state, word);
    auto& r = state->renderer;
    r.stageOrder.store (nfxOrderCode (3, 3, 3)); // the synth alone first
    juce::AudioBuffer<float> synthBlocks (2, block * blocks), ours (2, block * blocks), plain (2, block * blocks);
    for (int b = 0; b < blocks; ++b)
    {
        juce::AudioBuffer<float> view (synthBlocks.getArrayOfWritePointers(), 2, b * block, block);
        r.renderInto (view, -1);
    }

    HostEq eq;
    eq.prepare (rate);
    eq.setEnabled (true);
    plain_stages::PlainEq plainEq;
    for (int b = 0; b < HostEq::numBands; ++b)
    {
        eq.setBand (b, r.hostEq.bandFrequency (b), r.hostEq.bandGain (b));
        plainEq.setBand (b, HostEq::peakingBand (r.hostEq.bandFrequency (b), r.hostEq.bandGain (b), rate));
    }
    HostComp comp;
    comp.prepare (rate);
    comp.setEnabled (true);
    comp.setParameters (r.hostComp.threshold(), r.hostComp.ratio(), r.hostComp.attack(), r.hostComp.release(), r.hostComp.makeup());
    plain_stages::PlainComp plainComp;
    plainComp.sampleRate = rate;
    const auto verbSettings = r.hostVerb.settings();
    HostVerb verb;
    verb.setParameters (verbSettings.size, verbSettings.secondSize, verbSettings.mix, verbSettings.decaySeconds,
                        verbSettings.damping, verbSettings.width);
    verb.setEnabled (true);
    verb.prepare (rate);
    plain_stages::PlainReverb plainVerb;
    plainVerb.prepare (rate, verbSettings);
    BandLevelMeter meter;
    meter.prepare (rate);
    plain_stages::PlainSpectrum plainMeter;
    plainMeter.prepare (rate);

    const auto runComp = [&] (auto& v) { comp.process (v); };
    const auto runPlainComp = [&] (auto& v) {
        plainComp.process (v, comp.threshold(), comp.ratio(), comp.attack(), comp.release(), comp.makeup());
    };
    const auto runMeter = [&] (auto& v) { meter.processBlock (v.getReadPointer (0), v.getReadPointer (1), v.getNumSamples()); };
    const auto runPlainMeter = [&] (auto& v) {
        plainMeter.processBlock (v.getReadPointer (0), v.getReadPointer (1), v.getNumSamples());
    };

    const Timed eqTime = timeBoth (
        synthBlocks, ours, plain, [&] (auto& v) { eq.process (v); }, [&] (auto& v) { plainEq.process (v); });
    const float eqChange = largestDifference (ours, synthBlocks), eqOff = largestDifference (ours, plain);
    const Timed compTime = timeBoth (synthBlocks, ours, plain, runComp, runPlainComp);
    const float compChange = largestDifference (ours, synthBlocks), compOff = largestDifference (ours, plain);
    const Timed verbTime = timeBoth (
        synthBlocks, ours, plain, [&] (auto& v) { verb.process (v); }, [&] (auto& v) { plainVerb.process (v); });
    const float verbChange = largestDifference (ours, synthBlocks), verbOff = largestDifference (ours, plain);
    const Timed meterTime = timeBoth (synthBlocks, ours, plain, runMeter, runPlainMeter);
    float levels[BandLevelMeter::numBands] {};
    meter.takeLevels (levels);
    float meterOff = 0.0f;
    for (int k = 0; k < BandLevelMeter::numBands; ++k)
        meterOff = std::max (meterOff, std::abs (levels[k] - plainMeter.levels[(size_t) k]));
    const float meterPeak = *std::max_element (levels, levels + BandLevelMeter::numBands);
    // The chain in the render's order: the meter sees the instrument, then EQ, compressor, reverb.
    const Timed chainTime = timeBoth (
        synthBlocks, ours, plain,
        [&] (auto& v) {
            runMeter (v);
            eq.process (v);
            comp.process (v);
            verb.process (v);
        },
        [&] (auto& v) {
            runPlainMeter (v);
            plainEq.process (v);
            runPlainComp (v);
            plainVerb.process (v);
        });
    const float chainOff = largestDifference (ours, plain);

    // The compressor's input above its threshold: what its shortcuts for quiet input never see.
    const float threshold = std::pow (10.0f, comp.threshold() / 20.0f);
    int above = 0;
    for (int i = 0; i < synthBlocks.getNumSamples(); ++i)
        above += std::max (std::abs (synthBlocks.getSample (0, i)), std::abs (synthBlocks.getSample (1, i))) > threshold;

    r.stageOrder.store (defaultStageOrder);
    double whole = 1e9;
    for (int pass = 0; pass < 2; ++pass)
        whole = std::min (whole, secondsPerBlock (synthBlocks, ours, [&] (auto& v) { r.renderInto (v, -1); }));
    teardownTrack (*state);

    std::printf ("built-in stages on one track's synth blocks, thread CPU a block, best of %d: ours against the plain form\n",
                 timingPasses);
    const auto line = [] (const char* name, const Timed& t, const char* target, const std::string& evidence) {
        std::printf ("  %-12s ours %6.2f us, plain %6.2f us: %.3f x%s; %s\n", name, t.ours * 1e6, t.plain * 1e6, t.ratio(),
                     target, evidence.c_str());
    };
    char text[160];
    std::snprintf (text, sizeof text, "largest change %.3f, largest difference from the plain one %.3g", eqChange, eqOff);
    line ("EQ", eqTime, "", text);
    std::snprintf (text, sizeof text, "%.0f %% of its input above the threshold, largest change %.3f, largest difference %.3g",
                   100.0 * above / synthBlocks.getNumSamples(), compChange, compOff);
    line ("compressor", compTime, " (target <= 0.35)", text);
    std::snprintf (text, sizeof text, "largest change %.3f, largest difference %.3g", verbChange, verbOff);
    line ("reverb", verbTime, "", text);
    std::snprintf (text, sizeof text, "largest band level %.3f, largest level difference %.3g", meterPeak, meterOff);
    line ("meter", meterTime, "", text);
    std::snprintf (text, sizeof text, "largest difference %.3g", chainOff);
    line ("whole chain", chainTime, " (target <= 0.25)", text);
    const auto share = [whole] (double s) { return 100.0 * s / whole; };
    std::printf ("one track's render: %.1f us a block (%.4f of the budget): EQ %.1f %%, compressor %.1f %%, reverb %.1f %%, "
                 "spectrum meter %.1f %%, synth and the rest %.1f %%\n",
                 whole * 1e6, whole / budgetSeconds, share (eqTime.ours), share (compTime.ours), share (verbTime.ours),
                 share (meterTime.ours), share (whole - eqTime.ours - compTime.ours - verbTime.ours - meterTime.ours));
    if (eqChange > 1e-3f && compChange > 1e-3f && verbChange > 1e-3f && meterPeak > 1e-3f && above > 0)
        return true;
    std::printf ("FAILED: a stage did nothing\n");
    return false;
}

struct SessionFigures
{
    RunFigures paced, back;
    int threads = 1;
    std::string deviceClass, workerClass, load;
};

void printRun (const char* label, const RunFigures& f, int count)
{
    std::printf ("%-28s mean %.3f  p99.9 %.3f  max %.3f   per track %.4f   device thread CPU %.3f   process CPU %.2f cores\n", label,
                 f.budget.mean, f.budget.p999, f.budget.max, f.budget.mean / count, f.deviceCpu, f.processCpu);
}

/** Warm-up, paced and (unless none) back-to-back blocks of a started session on a thread of their
    own, as a device's thread; prints them with that thread's class and the workers'. */
SessionFigures runPhase (InProcessSession& session, const char* what, int count, int warmUp, int pacedBlocks,
                         int backToBackBlocks)
{
    SessionFigures f;
    std::thread device ([&] {
        session.runBlocks (warmUp, false); // caches, the reverb tails and the jitter buffer fill
        f.paced = session.runBlocks (pacedBlocks, true);
        if (backToBackBlocks > 0)
            f.back = session.runBlocks (backToBackBlocks, false);
        int policy = -1, priority = 0;
        NativeRealtime::readThisThread (policy, priority);
        f.deviceClass = tovel_test::class_text (policy, priority);
    });
    device.join();
    f.threads = session.threads();
    f.workerClass = session.threads() > 1 ? classesOf ("rackmond-rend") : "none";
    f.load = loadLine();
    std::printf ("           %s: device thread %s, render workers %s; %s\n", what, f.deviceClass.c_str(), f.workerClass.c_str(),
                 f.load.c_str());
    char label[64];
    std::snprintf (label, sizeof label, "%2d tracks, %d thread%s paced:", count, f.threads, f.threads == 1 ? "," : "s at most,");
    printRun (label, f.paced, count);
    if (backToBackBlocks > 0)
        printRun ("                 back to back:", f.back, count);
    std::printf ("           output RMS paced %.4f%s; render workers rendered %.0f %% of the tracks; threads that rendered a "
                 "block: paced %.2f",
                 f.paced.rms, backToBackBlocks > 0 ? (", back to back " + std::to_string (f.back.rms).substr (0, 6)).c_str() : "",
                 100.0 * session.workerShare(), f.paced.threadsInUse);
    if (backToBackBlocks > 0)
        std::printf (", back to back %.2f", f.back.threadsInUse);
    std::printf ("\n");
    // What a woken worker costs before it renders: on a machine whose idle cores are slow to wake,
    // the blocks' first stretch is the device thread's alone.
    if (f.paced.wakeMicroseconds > 0.0 || f.back.wakeMicroseconds > 0.0)
        std::printf ("           a woken worker began on its block %.1f us after the hand-out paced, %.1f us back to back\n",
                     f.paced.wakeMicroseconds, f.back.wakeMicroseconds);
    return f;
}

/** One session of `count` loaded tracks: with `workers` render workers on a device thread made
    real-time as the engine makes it, then (unless that is no workers) on the device thread alone,
    the reference; then, unless `busyRuns` is false, paced again while every core runs ordinary
    background work, once with the real-time device thread and once with an ordinary one. False
    (after printing why) when the output was silent or a stage did nothing. */
bool runSession (const juce::String& synth, int count, int warmUp, int pacedBlocks, int backToBackBlocks, int referenceBlocks,
                 int workers, bool busyRuns)
{
    InProcessSession session (synth, count, workers);
    if (! session.ready())
        return false;
    session.restartWith (workers, true);
    const SessionFigures pool = runPhase (session, "quiet", count, warmUp, pacedBlocks, backToBackBlocks);
    SessionFigures alone = pool;
    if (pool.threads > 1)
    {
        session.restartWith (0, true);
        alone = runPhase (session, "quiet, the device thread alone", count, warmUp, referenceBlocks, referenceBlocks);
    }
    std::vector<SessionFigures> busy;
    if (busyRuns)
    {
        BusyMachine machine;
        std::printf ("           busy: %d ordinary processes, one a core, each walking 8 MiB\n", machine.processes());
        for (const bool realtime : { true, false })
        {
            session.restartWith (workers, realtime);
            busy.push_back (runPhase (session, realtime ? "busy, real-time device thread" : "busy, ordinary device thread", count,
                                      warmUp, pacedBlocks, 0));
        }
    }
    bool ok = session.finish();
    std::vector<const SessionFigures*> all { &pool, &alone };
    for (const auto& b : busy)
        all.push_back (&b);
    for (const SessionFigures* f : all)
        if (! (f->paced.rms > 1e-3 && (f->back.rms > 1e-3 || f->back.budget.mean == 0.0)))
        {
            std::printf ("FAILED: the output is silent\n");
            ok = false;
        }
    // The reference: one thread's mean shared out over the threads that did render.
    const double ideal = alone.paced.budget.mean / pool.paced.threadsInUse;
    std::printf ("           speed-up over one thread: paced %.2f x, back to back %.2f x with %.2f and %.2f threads rendering; "
                 "paced mean %.4f against one thread's %.4f / %.2f threads = %.4f: %.2f x (target <= 1.25)\n",
                 alone.paced.budget.mean / pool.paced.budget.mean, alone.back.budget.mean / pool.back.budget.mean,
                 pool.paced.threadsInUse, pool.back.threadsInUse, pool.paced.budget.mean, alone.paced.budget.mean,
                 pool.paced.threadsInUse, ideal, pool.paced.budget.mean / ideal);
    if (busy.size() == 2)
        std::printf ("           busy machine, paced p99.9: real-time device thread %.3f (%s), ordinary %.3f (%s): %.2f x; quiet %.3f "
                     "(target at 64 tracks: <= 0.5 on the real-time one)\n",
                     busy[0].paced.budget.p999, busy[0].deviceClass.c_str(), busy[1].paced.budget.p999, busy[1].deviceClass.c_str(),
                     busy[0].paced.budget.p999 / busy[1].paced.budget.p999, pool.paced.budget.p999);
    return ok;
}
} // namespace

int main (int argc, char** argv)
{
    bool quick = false, busyRuns = true;
    int workers = -1;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp (argv[i], "--workers") == 0 && i + 1 < argc)
            workers = std::atoi (argv[++i]);
        else if (std::strcmp (argv[i], "--quiet-only") == 0)
            busyRuns = false;
        else if (const int n = std::atoi (argv[i]); n >= 1 && n <= MultiDeviceCallback::slotCount)
            counts.push_back (n);
    }
    if (counts.empty())
        counts = quick ? std::vector<int> { 8 } : trackCounts;

    const juce::ScopedJuceInitialiser_GUI gui;
    const juce::String synth = juce::String (TOVEL_TEST_PLUGIN_DIR) + "/TovelTestSynth.vst3";
    const int warmUp = quick ? 100 : 200, paced = quick ? 120 : 3000, back = quick ? 120 : 3000;
    const int reference = quick ? 80 : 1500;
    std::printf ("MultiDeviceCallback, %.0f Hz, %d frames (budget %.3f ms): %d paced and %d back-to-back blocks on a device thread "
                 "made real-time as the engine makes it, then %d and %d on the device thread alone%s; times are fractions of "
                 "the budget\n%s\n"
                 "targets: stages as ratios to the plain forms; 64 tracks paced: mean <= 1.25 x one thread's mean / threads that "
                 "rendered, p99.9 <= 0.5 of the budget, also with every core busy\n",
                 rate, block, budgetSeconds * 1e3, paced, back, reference, reference,
                 busyRuns ? ", then paced with every core busy, on a real-time and on an ordinary device thread" : "",
                 machineLine().c_str());
    bool ok = probeStages (synth, quick ? 100 : 1000);
    for (int count : counts)
        ok = runSession (synth, count, warmUp, paced, back, reference, workers, busyRuns) && ok;
    return ok ? 0 : 1;
}
