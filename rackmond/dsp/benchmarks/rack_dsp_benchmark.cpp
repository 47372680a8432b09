// Figures for the rack's DSP at 48 kHz stereo: our pitch shifter's CPU share, pitch accuracy,
// non-harmonic energy and worst single call, and the compressor's CPU share beside the
// frame-by-frame form the tests keep (best of five runs each, in turns). Targets are printed beside
// each figure; the program exits 1 when the compressor's output is silent or it never reduced.
#include "rackmond/dsp/NativeCompressor.h"
#include "rackmond/dsp/NativePitchShifter.h"
#include "rackmond/dsp/NativeRealFft.h"
#include "rackmond/dsp/tests/FrequencyScan.h"
#include "rackmond/dsp/tests/ScalarCompressor.h"
#include "test_support/CpuModel.h"
#include "test_support/CpuTime.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace
{
constexpr double g_pi = 3.14159265358979323846;
constexpr double g_rate = 48000;
constexpr double g_fundamental = 220;
using Clock = std::chrono::steady_clock;

// Partial h has amplitude 0.3 / h, so the sum can't pass 0.3 * (1 + 1/2 + ... + 1/10), about 0.88,
// and stays below full scale. The 0.7 * h phase offset keeps the partials from all crossing zero
// together at the first sample.
std::vector<float> harmonicTone (std::size_t frames)
{
    std::vector<float> x (frames);
    for (std::size_t i = 0; i < frames; ++i)
    {
        double v = 0;
        for (int h = 1; h <= 10; ++h)
            v += 0.3 / h * std::sin (2 * g_pi * g_fundamental * h * static_cast<double> (i) / g_rate + 0.7 * h);
        x[i] = static_cast<float> (v);
    }
    return x;
}

struct Run
{
    std::vector<float> left, right;
    // Wall-clock time summed over every call, the first second included.
    double seconds = 0;             // time spent in process
    // Stays empty unless the run was asked to time its calls.
    std::vector<double> callTimes;  // seconds per call, after the first second
};

// Each run builds its own shifter, so no state carries over and runs with equal arguments make the
// same sequence of calls. Both channels are fed the same tone.
Run runShifter (const std::vector<float>& in, int blockMs, double semitones, bool compensate, int block, bool timeCalls)
{
    NativePitchShifter shifter;
    // Milliseconds become frames: 64 ms gives 3072 and 120 ms gives 5760.
    shifter.configure (2, static_cast<int> (std::lround (blockMs / 1000.0 * g_rate)), 384, true);
    shifter.setTransposeFactor (std::pow (2.0, semitones / 12));
    shifter.setFormantFactor (1.0, compensate);
    // The base is passed in cycles per sample, 220 / 48000 or about 0.0046, not in Hz.
    shifter.setFormantBase (g_fundamental / g_rate);
    Run run;
    run.left.assign (in.size(), 0.0f);
    run.right.assign (in.size(), 0.0f);
    const auto warmup = static_cast<std::size_t> (g_rate); // first second untimed for the worst call
    // Only whole blocks are processed. With 480000 frames and 512-frame blocks that is 937 calls,
    // and the last 256 output samples keep the zeros assigned above; 32-frame blocks divide the
    // tone exactly.
    for (std::size_t pos = 0; pos + static_cast<std::size_t> (block) <= in.size(); pos += static_cast<std::size_t> (block))
    {
        const float* inputs[2] = { in.data() + pos, in.data() + pos };
        float* outputs[2] = { run.left.data() + pos, run.right.data() + pos };
        // The clock is read right around process, so setting up the pointers and storing the times
        // stay out of the figure.
        const auto start = Clock::now();
        shifter.process (inputs, block, outputs, block);
        const double elapsed = std::chrono::duration<double> (Clock::now() - start).count();
        run.seconds += elapsed;
        if (timeCalls && pos >= warmup)
            run.callTimes.push_back (elapsed);
    }
    return run;
}

// Power spectrum of a Blackman-Harris-windowed stretch of 65536 samples.
std::vector<double> powerSpectrum (const std::vector<float>& x, std::size_t from)
{
    // At 48 kHz this makes bins about 0.73 Hz apart. The caller must leave at least this many
    // samples after `from`, since the loop below reads them unchecked.
    constexpr int n = 65536;
    NativeRealFft fft;
    fft.configure (n);
    auto time = NativeRealFft::allocateReal (n);
    auto bins = NativeRealFft::allocateComplex (n / 2 + 1);
    for (int i = 0; i < n; ++i)
    {
        const double t = 2 * g_pi * i / n;
        // The window's very low side lobes keep leakage from strong harmonics from being counted
        // as noise far away from them. Its main lobe reaches about 4 bins, or 3 Hz, to each side,
        // well within the 15 Hz that nonHarmonicDb allows.
        const double w = 0.35875 - 0.48829 * std::cos (t) + 0.14128 * std::cos (2 * t) - 0.01168 * std::cos (3 * t);
        time[static_cast<std::size_t> (i)] = static_cast<float> (w * x[from + static_cast<std::size_t> (i)]);
    }
    fft.forward (time.get(), bins.get());
    std::vector<double> power (n / 2 + 1);
    for (std::size_t k = 0; k < power.size(); ++k)
        power[k] = std::norm (std::complex<double> (bins[k]));
    return power;
}

// Energy outside +-15 Hz of the expected harmonics, relative to all energy, in dB.
double nonHarmonicDb (const std::vector<float>& x, std::size_t from, double fundamental)
{
    const auto power = powerSpectrum (x, from);
    const double binHz = g_rate / 65536;
    double total = 0, outside = 0;
    // Starts at bin 1, so a DC offset counts neither as noise nor as signal.
    for (std::size_t k = 1; k < power.size(); ++k)
    {
        const double hz = static_cast<double> (k) * binHz;
        // Any whole multiple of the fundamental counts as expected, not just the first ten. With
        // 220 Hz, 450 Hz rounds to harmonic 2 (440) and is 10 Hz off, so it is inside; 50 Hz would
        // round to 0, is raised to harmonic 1 and counts as outside.
        const double nearest = std::max (1.0, std::round (hz / fundamental)) * fundamental;
        total += power[k];
        if (std::abs (hz - nearest) > 15.0)
            outside += power[k];
    }
    // The tiny term keeps the logarithm finite when nothing lies outside; the result is then -300
    // dB.
    return 10 * std::log10 (outside / total + 1e-30);
}

// Compares processing time with the duration of the audio: 0.3 s spent on 480000 frames (10 s) is
// 3 %.
double cpuPercent (double seconds, std::size_t frames)
{
    return 100.0 * seconds / (static_cast<double> (frames) / g_rate);
}
} // namespace

int main()
{
    const std::size_t frames = static_cast<std::size_t> (10 * g_rate);
    const auto tone = harmonicTone (frames);

    std::printf ("Pitch shifter, 48 kHz stereo, 512-frame blocks, 220 Hz ten-harmonic tone\n\n");
    std::printf ("CPU (share of one core over 10 s of audio)\n");
    for (int blockMs : { 64, 120 })
        for (bool compensate : { true, false })
        {
            const auto run = runShifter (tone, blockMs, 1.0, compensate, 512, false);
            std::printf ("  %-8s formants %-5s  %6.2f %%   (target <= %d %%)\n", blockMs == 64 ? "standard" : "quality",
                         compensate ? "kept" : "moved", cpuPercent (run.seconds, frames), blockMs == 64 ? 3 : 6);
        }

    std::printf ("\nPitch error of the fundamental and non-harmonic energy (formants kept | moved)\n");
    for (double semitones : { 1.0, -1.0, 0.3, 12.0, -12.0 })
    {
        std::printf ("  %+5.1f semitones:", semitones);
        for (bool compensate : { true, false })
        {
            const auto run = runShifter (tone, 64, semitones, compensate, 512, false);
            const double expected = g_fundamental * std::pow (2.0, semitones / 12);
            // The scan and the spectrum both begin 3 s in, past the shifter's onset. The spectrum
            // then ends near 4.4 s, far from the unprocessed tail.
            const double found = strongestFrequencyNear (run.left, 3 * static_cast<std::size_t> (g_rate), 48000, g_rate,
                                                         expected, { 0.5, 0.02, 0.001 }, 30);
            // There are 1200 cents to an octave, so a frequency ratio of 1.001 reads as about 1.73
            // cents.
            const double cents = 1200 * std::log2 (found / expected);
            const double noise = nonHarmonicDb (run.left, 3 * static_cast<std::size_t> (g_rate), expected);
            std::printf ("   %+8.4f cents  %7.1f dB %s", cents, noise, compensate ? " |" : "");
        }
        std::printf ("%s\n", std::abs (semitones) == 1.0 ? "   (target <= 2 cents, <= -40 dB)" : "");
    }

    // Each call's work depends only on its place in the stream, so the least time a call took over
    // several runs is its own cost; the worst of those leaves out preemption by other programs.
    std::printf ("\nWorst single call, 32-frame blocks, +1 semitone, formants kept (after the first second)\n");
    for (int blockMs : { 64, 120 })
    {
        std::vector<double> least;
        double rawWorst = 0;
        for (int repeat = 0; repeat < 5; ++repeat)
        {
            const auto run = runShifter (tone, blockMs, 1.0, true, 32, true);
            // The first run seeds the minima. Later runs can be matched by index because each
            // makes the same 13500 timed calls: 15000 blocks less the 1500 of the first second.
            if (least.empty())
                least = run.callTimes;
            for (std::size_t i = 0; i < least.size(); ++i)
            {
                // If one call takes 0.10, 0.11 and 0.90 ms in three runs, its own cost is 0.10
                // while the raw worst rises to 0.90.
                least[i] = std::min (least[i], run.callTimes[i]);
                rawWorst = std::max (rawWorst, run.callTimes[i]);
            }
        }
        std::printf ("  %-8s %7.3f ms own cost, %7.3f ms as measured   (target <= 0.33 ms)\n",
                     blockMs == 64 ? "standard" : "quality", *std::max_element (least.begin(), least.end()) * 1000,
                     rawWorst * 1000);
    }

    std::printf ("\nCompressor, one stereo instance, 512-frame blocks, noise, 5 ms look-ahead, metering on\n");
    {
        // The fixed seed gives the same noise on every execution, and both compressors read the
        // same buffers.
        std::mt19937 random (1);
        std::normal_distribution<float> dist (0.0f, 0.3f);
        std::vector<float> left (frames), right (frames);
        for (std::size_t i = 0; i < frames; ++i)
        {
            left[i] = dist (random);
            right[i] = dist (random);
        }
        NativeCompressorSettings settings;
        settings.lookaheadMs = 5;
        // This thread's CPU time for ten seconds through one compressor; the output's RMS and the
        // largest gain reduction metered.
        struct Run
        {
            // The huge start value lets the first run's time replace it. Time keeps the minimum
            // and reduction the maximum over the runs, while rms is simply that of the last run.
            double seconds = 1e9, rms = 0, reduction = 0;
        };
        // `switched`: the compressor starts bypassed and is switched in as the timing starts, so
        // the ten seconds include the glide out of bypass.
        const auto timed = [&] (auto& compressor, Run& best, bool switched = false) {
            // A copy is changed, so `settings` stays unbypassed for the update below.
            auto start_settings = settings;
            start_settings.bypass = switched;
            compressor.prepare (g_rate, start_settings, true);
            std::uint64_t clock = 0;
            NativeCompressorMeterFrame frame;
            double squares = 0;
            // Read after prepare, so preparation isn't timed, but before update, so the cost of
            // switching in is.
            const double start = tovel_test::threadCpuSeconds();
            if (switched)
                compressor.update (settings);
            for (std::size_t pos = 0; pos + 512 <= frames; pos += 512)
            {
                // Advanced before the call, so process receives the stream position at the block's
                // end.
                clock += 512;
                compressor.process (left.data() + pos, right.data() + pos, 512, nullptr, nullptr, true, 1, 1, clock);
                // Samples just the last left output of each block, which keeps the check cheap
                // inside the timed stretch. It is enough to tell sound from silence, and the
                // divisor below is the matching count of 937 blocks.
                squares += static_cast<double> (compressor.outputLeft()[511]) * compressor.outputLeft()[511];
                // Emptied after every block; this cost falls inside the timing for both
                // compressors alike.
                while (compressor.popMeterFrame (frame))
                    best.reduction = std::max (best.reduction, frame.gainReductionLeft);
            }
            best.seconds = std::min (best.seconds, tovel_test::threadCpuSeconds() - start);
            best.rms = std::sqrt (squares / static_cast<double> (frames / 512));
        };
        Run ours, scalar, oursSwitched, scalarSwitched;
        // Alternating the four cases within each round spreads slow changes in machine speed over
        // all of them, and a new object each time means no run inherits state.
        for (int run = 0; run < 5; ++run)
        {
            auto compressor = std::make_unique<NativeCompressor>();
            timed (*compressor, ours);
            auto reference = std::make_unique<compressor_scalar::ScalarCompressor>();
            timed (*reference, scalar);
            compressor = std::make_unique<NativeCompressor>();
            timed (*compressor, oursSwitched, true);
            reference = std::make_unique<compressor_scalar::ScalarCompressor>();
            timed (*reference, scalarSwitched, true);
        }
        std::printf ("  %s\n", tovel_test::cpu_model().c_str());
        std::printf ("  ours %6.3f %% of one core, frame by frame %6.3f %%: ours / frame by frame %.2f\n",
                     cpuPercent (ours.seconds, frames), cpuPercent (scalar.seconds, frames), ours.seconds / scalar.seconds);
        std::printf ("  output RMS %.3f, gain reduction up to %.1f dB\n", ours.rms, ours.reduction);
        std::printf ("  switched in from bypass as the ten seconds start: ours %6.3f %%, frame by frame %6.3f %%: %.2f\n"
                     "  output RMS %.3f, gain reduction up to %.1f dB\n",
                     cpuPercent (oursSwitched.seconds, frames), cpuPercent (scalarSwitched.seconds, frames),
                     oursSwitched.seconds / scalarSwitched.seconds, oursSwitched.rms, oursSwitched.reduction);
        // The comparisons are negated so that a NaN RMS fails too: NaN > 1e-3 is false, which
        // makes the condition true. Only our compressor's figures decide the exit code, not the
        // reference's or the printed targets.
        if (! (ours.rms > 1e-3) || ! (ours.reduction > 1) || ! (oursSwitched.rms > 1e-3) || ! (oursSwitched.reduction > 1))
        {
            std::printf ("  FAIL: the compressor's output is silent or it never reduced\n");
            return 1;
        }
    }
    return 0;
}
