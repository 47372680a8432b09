// Figures for the Studio engine at 48 kHz in 256-frame blocks: time per block as a share of the
// block's real-time budget, beside a plain reference of the same work measured in the same run
// (ours / reference as a ratio), the target, and evidence that the work was done (segments cut,
// frames placed, mixed and metered, output level, stages active). Each figure is the best of
// three runs (20 s of audio each, 10 s for the whole engine), so that other programs on the
// machine weigh on it less. The whole engine (NativeStudioDriver::process) is timed on the device
// thread's wall clock, mean and p99.9, with its lanes on the render pool; its reference is the
// same graph rendered lane after lane on the device thread alone, whose CPU time also gives each
// rack device's cost a lane. The last engine stage records every lane through the take recorder
// into sinks that keep nothing. Exits 1 when an engine row's output is silent, a stage it claims
// did nothing, or the pooled and one-thread engines disagree. Last, source loading: a 10-minute
// stereo 44.1 kHz WAV decoded and converted to 48 kHz, as a multiple of real time, with the
// process's peak memory beside the size of the result. --quick (CI): one short run, 1 and 8
// lanes, no source loading. --realtime: everything runs SCHED_FIFO, as a realtime device thread
// does (the workers take on its class). Sections are functions returning rows; add one for each
// new part.
#include "test_support/NativeRackFixtures.h"
#include "rackmond/studio/NativePcmTimeline.h"
#include "rackmond/studio/NativeRecordingTimeline.h"
#include "rackmond/studio/NativeSendEffects.h"
#include "rackmond/studio/NativeSendProcessors.h"
#include "rackmond/studio/NativeSourceLoader.h"
#include "rackmond/studio/NativeStereoMeter.h"
#include "rackmond/studio/NativeStudioDriverSession.h"
#include "rackmond/studio/benchmarks/DiscardTakeLanes.h"
#include "rackmond/studio/NativeTransport.h"
#include "test_support/NativeSourceTestFiles.h"
#include "test_support/CpuModel.h"
#include "test_support/MachineLoad.h"
#include "test_support/RealtimeThread.h"
#include "test_support/CpuTime.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <numeric>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
// With the block size this sets the budget: 256 / 48,000 s is about 5.33 ms.
constexpr double g_rate = 48000.0;
constexpr uint32_t g_block = 256;
// 20 s of audio per run, 10 s for the whole engine; --quick (CI) plays 0.5 s.
int g_blocks = (int) (20 * g_rate / g_block);
int g_engineBlocks = (int) (10 * g_rate / g_block);
// Sums that build up over all runs, as in runEngine, must be divided by this; those cleared before
// each run must not.
int g_runs = 3;
// Used by the meter and clip sections only, whose row texts spell out 64 and must change with it.
// The engine section takes its lane counts from main.
constexpr int g_lanes = 64;
using Clock = std::chrono::steady_clock;

// One printed line of a section. Both times are seconds per block, already divided by the lanes
// where the name says so, and the reference must be above zero because the printer divides by it.
// An empty target prints as a blank column.
struct Row
{
    std::string name;
    double secondsPerBlock = 0;
    std::string evidence;
    std::string target;
    /** The plain reference of the same work, and what it is. */
    double referencePerBlock = 0;
    std::string reference;
};

// Returns a fraction, which the printers multiply by 100: 53.3 microseconds out of 5.33 ms gives
// 0.01, shown as 1 %.
double budgetShare (double secondsPerBlock)
{
    return secondsPerBlock / (g_block / g_rate);
}

/** Runs `body` for every block three times (after `setUp` each time); the best run's mean time
    per block. `body` times its own work and returns the seconds spent. */
double bestOfThree (const std::function<void()>& setUp, const std::function<double (int)>& body)
{
    double best = 1e30;
    // The run count is g_runs, so a quick run makes a single pass. The set-up clears the callers'
    // counters before each run and not after, which leaves them holding the last run's evidence,
    // even when an earlier run was the fastest.
    for (int run = 0; run < g_runs; ++run)
    {
        setUp();
        double seconds = 0;
        for (int b = 0; b < g_blocks; ++b)
            seconds += body (b);
        best = std::min (best, seconds / g_blocks);
    }
    return best;
}

// Wall-clock time on a clock that never steps back. Time lost to other programs is counted too,
// which is why the smallest mean of several runs is kept.
template <typename Work>
double timed (Work&& work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double> (Clock::now() - start).count();
}

// Takes doubles only, so callers cast their counts. A pattern with one conversion ignores the
// second value, which printf allows, and text beyond 159 characters is cut.
std::string format (const char* pattern, double a, double b = 0)
{
    char text[160];
    std::snprintf (text, sizeof text, pattern, a, b);
    return text;
}

/** Noise at about -12 dBFS, different on each channel. */
std::vector<float> noise (size_t frames, unsigned seed)
{
    // The seed fixes the sequence, so both sides of a comparison can be fed the same samples. A
    // uniform spread over ±0.43 has an RMS of 0.43 / √3 = 0.248, which is -12.1 dBFS.
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> uniform (-0.43f, 0.43f);
    std::vector<float> x (frames);
    for (auto& v : x)
        v = uniform (random);
    return x;
}

// Builds three rows. The transport and the recording timeline run in one loop, because the
// timeline needs the transport's blocks, but are timed apart; the meters then run on their own.
std::vector<Row> transportAndMeters()
{
    std::vector<Row> rows;

    // The engine renders the transport, appends the chunk to the recording timeline and looks up
    // every frame's placement one block of delay ago; here a one-second loop wraps every 187 blocks.
    NativeTransport transport;
    NativeRecordingTimeline timeline;
    // A block carries 2,048 segments of 16 bytes, 32 KiB in all, so it is kept off the stack.
    auto block = std::make_unique<NativeTransport::Block>();
    uint64_t segments = 0, placed = 0, frame = 0;
    double timelineSeconds = 0;
    const auto setUp = [&] {
        transport.prepare (g_rate);
        timeline.prepare (g_rate, 0);
        timeline.setDelay (g_block);
        // Revision 1 is accepted again in every run because prepare sets the last published
        // revision back to 0.
        NativeTransport::Command loop { .revision = 1, .playing = true, .locate = true, .loop = true,
                                        .position = 0, .loopStart = 0, .loopEnd = (int64_t) g_rate };
        transport.publish (loop);
        segments = placed = frame = 0;
        timelineSeconds = 0;
    };
    double bestTimeline = 1e30;
    const double transportTime = bestOfThree (
        [&] {
            // bestOfThree sees only the transport's time, so the timeline's best mean is kept by
            // hand. The finished run must be noted before setUp clears its total; `frame` is 0
            // only before the first run. The last run has no set-up after it and is noted once
            // bestOfThree has returned.
            if (frame > 0)
                bestTimeline = std::min (bestTimeline, timelineSeconds / g_blocks);
            setUp();
        },
        [&] (int) {
            const double seconds = timed ([&] { transport.render (g_block, *block); });
            timelineSeconds += timed ([&] {
                timeline.append (*block, 0);
                for (uint32_t i = 0; i < g_block; ++i)
                    placed += timeline.lookup (frame + i) != nullptr;
            });
            // A loop of 48,000 frames is 187.5 blocks, so every second wrap falls inside a block
            // and splits it. A full run of 3,750 blocks holds 10 such wraps and cuts 3,760
            // segments; the plain reference should count the same.
            segments += block->segmentCount;
            frame += g_block;
            return seconds;
        });
    bestTimeline = std::min (bestTimeline, timelineSeconds / g_blocks);

    // Plain references: a position that wraps at the loop end, cut into segments; a ring of
    // positions, one per device frame, written and read back one block later.
    int64_t position = 0;
    uint64_t plainSegments = 0;
    const double plainTransport = bestOfThree ([&] { position = 0; plainSegments = 0; },
                                               [&] (int) {
                                                   return timed ([&] {
                                                       for (uint32_t left = g_block; left > 0;)
                                                       {
                                                           // Takes whichever ends first, the block or the loop.
                                                           // From position 47,872 that is 128 frames up to the
                                                           // wrap, then another 128 from 0.
                                                           const auto n = (uint32_t) std::min<int64_t> (left, (int64_t) g_rate - position);
                                                           position += n;
                                                           if (position == (int64_t) g_rate)
                                                               position = 0;
                                                           left -= n;
                                                           ++plainSegments;
                                                       }
                                                   });
                                               });
    // The size is a power of two, so `& 0xffff` wraps the index. It is far larger than the 256
    // frames between write and read-back, so no position is overwritten before it is read.
    std::vector<int64_t> ring (1 << 16);
    uint64_t plainPlaced = 0;
    const double plainTimeline = bestOfThree ([&] { std::fill (ring.begin(), ring.end(), -1); plainPlaced = 0; },
                                              [&] (int b) {
                                                  return timed ([&] {
                                                      const uint64_t first = (uint64_t) b * g_block;
                                                      for (uint32_t i = 0; i < g_block; ++i)
                                                          ring[(first + i) & 0xffff] = (int64_t) ((first + i) % (uint64_t) g_rate);
                                                      // The first block has nothing one block before it;
                                                      // without the test, `first - g_block` would wrap
                                                      // below zero. A full run therefore reads back 3,749
                                                      // x 256 = 959,744 positions.
                                                      for (uint32_t i = 0; i < g_block && first >= g_block; ++i)
                                                          plainPlaced += ring[(first - g_block + i) & 0xffff] >= 0;
                                                  });
                                              });
    rows.push_back ({ "transport (per engine)", transportTime, format ("%.0f segments cut", (double) segments),
                      "<= 0.02 %", plainTransport, format ("a wrapping position, %.0f segments", (double) plainSegments) });
    rows.push_back ({ "recording timeline, every frame placed", bestTimeline,
                      format ("%.0f frames placed", (double) placed), "", plainTimeline,
                      format ("a ring of positions, %.0f read back", (double) plainPlaced) });

    // One meter per lane, read as a status reply would read it, every 50 blocks (not timed).
    const auto left = noise (g_block, 1), right = noise (g_block, 2);
    std::vector<std::unique_ptr<NativeStereoMeter>> meters;
    for (int l = 0; l < g_lanes; ++l)
        meters.push_back (std::make_unique<NativeStereoMeter>());
    uint64_t metered = 0;
    float peak = 0;
    const double meterTime = bestOfThree (
        [&] {
            for (auto& m : meters)
                m->reset();
            metered = 0;
        },
        [&] (int b) {
            // The frame just past this block, handed to both publish and read so that they share
            // one clock: block 0 ends at 256.
            const uint64_t end = (uint64_t) (b + 1) * g_block;
            const double seconds = timed ([&] {
                for (auto& m : meters)
                    m->publish (left.data(), right.data(), (int) g_block, 1, end);
            });
            if (b % 50 == 49)
                for (auto& m : meters)
                {
                    // Read after blocks 49, 99 and so on, so a quick run of 93 blocks reads each
                    // meter once. `metered` starts again with each run, while `peak` keeps the
                    // largest value of all runs.
                    const auto f = m->read (1, end, (uint64_t) g_rate);
                    metered += f.frames;
                    peak = std::max (peak, f.pkL);
                }
            return seconds;
        });
    // Plain reference: the peak and the sum of squares of each channel, nothing stored.
    double plainSum = 0;
    const double plainMeter = bestOfThree ([&] { plainSum = 0; },
                                           [&] (int) {
                                               return timed ([&] {
                                                   for (int l = 0; l < g_lanes; ++l)
                                                       for (const float* x : { left.data(), right.data() })
                                                       {
                                                           float pk = 0;
                                                           double sum = 0;
                                                           for (uint32_t i = 0; i < g_block; ++i)
                                                           {
                                                               pk = std::max (pk, std::abs (x[i]));
                                                               sum += (double) x[i] * x[i];
                                                           }
                                                           // Both results go into a total that is printed
                                                           // later; if nothing used them, the compiler could
                                                           // drop the loops and the reference would cost
                                                           // nothing.
                                                           plainSum += sum + pk;
                                                       }
                                               });
                                           });
    // Both times cover all 64 meters and are brought down to one, to match a target set per lane.
    rows.push_back ({ "meter (per lane)", meterTime / g_lanes,
                      format ("%.0f frames metered over 64 lanes, peak %.3f", (double) metered, peak), "<= 0.02 %",
                      plainMeter / g_lanes, format ("a peak and a sum of squares (%.0f)", plainSum) });
    return rows;
}

// Runs bus 0, bus 1 and then both, each time through the engine's effects and then through the
// plain counterparts on the same noise. Each row must be built before the next runs, since their
// set-up clears the sums its evidence is read from.
std::vector<Row> sendEffects()
{
    std::vector<Row> rows;
    // Long enough for one whole run, so each block gets noise of its own and every run hears the
    // same input from the start.
    const auto sourceLeft = noise ((size_t) g_blocks * g_block, 3), sourceRight = noise ((size_t) g_blocks * g_block, 4);
    std::vector<float> left (g_block), right (g_block);
    std::unique_ptr<NativeSendEffects> fx;
    NativeSendSettings settings;
    settings.revision = 1;
    settings.delayFeedback = 0.6f;

    double sumSquares[2] = { 0, 0 };
    const auto runBuses = [&] (std::vector<uint32_t> buses) {
        return bestOfThree (
            [&] {
                // A new instance for each run, so no reverb or echo tail carries over from the one
                // before.
                fx = createNativeSendProcessors();
                fx->prepare (g_rate);
                fx->update (settings);
                sumSquares[0] = sumSquares[1] = 0;
            },
            [&] (int b) {
                double seconds = 0;
                for (uint32_t bus : buses)
                {
                    // The effect works in place and leaves its output in these buffers, so the
                    // input is copied in again for every bus, outside the timed call.
                    std::copy_n (sourceLeft.begin() + (ptrdiff_t) b * g_block, g_block, left.begin());
                    std::copy_n (sourceRight.begin() + (ptrdiff_t) b * g_block, g_block, right.begin());
                    seconds += timed ([&] { fx->process (bus, left.data(), right.data(), g_block); });
                    // Adds the mean power of the two channels, kept apart for bus 0 and bus 1, so
                    // that one bus falling silent shows even when both run.
                    for (uint32_t i = 0; i < g_block; ++i)
                        sumSquares[bus == 0 ? 0 : 1] += 0.5 * ((double) left[i] * left[i] + (double) right[i] * right[i]);
                }
                return seconds;
            });
    };
    // Divides by the frames of a single run because the sums restart with each. The 1e-30 keeps
    // the logarithm finite, so silence reads as -600 dB.
    const auto rmsDb = [] (double sum) {
        return 20 * std::log10 (std::sqrt (sum / ((double) g_blocks * g_block)) + 1e-30);
    };
    // Plain references: JUCE's reverb with the same parameters, and a feedback delay of the same
    // length with neither the loop's low-pass nor the time glide.
    juce::Reverb plainReverb;
    std::vector<float> lineLeft, lineRight;
    uint32_t writeIndex = 0;
    double plainSquares[2] = { 0, 0 };
    const auto runPlain = [&] (std::vector<uint32_t> buses) {
        return bestOfThree (
            [&] {
                juce::Reverb::Parameters p;
                // Folds size and decay into JUCE's single room size. For settings from 0 to 1 the
                // result runs from 0.083 to 0.883, inside the 0..1 that JUCE expects.
                p.roomSize = 0.5f * settings.reverbSize + 0.3f * settings.reverbDecay + 0.0833333358f;
                p.damping = settings.reverbDamping;
                p.wetLevel = 1.0f;
                p.dryLevel = 0.0f;
                p.width = settings.reverbWidth;
                plainReverb.setParameters (p);
                plainReverb.setSampleRate (g_rate);
                plainReverb.reset();
                // One frame more than a second, so that even a delay of 48,000 frames reads a slot
                // other than the one about to be written. A longer delay would not fit this line.
                lineLeft.assign ((size_t) g_rate + 1, 0.0f);
                lineRight.assign ((size_t) g_rate + 1, 0.0f);
                writeIndex = 0;
                plainSquares[0] = plainSquares[1] = 0;
            },
            [&] (int b) {
                double seconds = 0;
                const auto length = (uint32_t) lineLeft.size();
                const auto delayFrames = (uint32_t) std::lround (settings.delayTime * g_rate);
                for (uint32_t bus : buses)
                {
                    std::copy_n (sourceLeft.begin() + (ptrdiff_t) b * g_block, g_block, left.begin());
                    std::copy_n (sourceRight.begin() + (ptrdiff_t) b * g_block, g_block, right.begin());
                    seconds += timed ([&] {
                        if (bus == 0)
                            plainReverb.processStereo (left.data(), right.data(), (int) g_block);
                        else
                            for (uint32_t i = 0; i < g_block; ++i)
                            {
                                // Steps back around the line without going below zero: at index
                                // 100 with a delay of 18,000 frames it reads slot 100 + 48,001 -
                                // 18,000 = 30,101.
                                const uint32_t read = writeIndex >= delayFrames ? writeIndex - delayFrames
                                                                                : writeIndex + length - delayFrames;
                                // The delayed pair is taken before the line is written. The output
                                // is that pair alone, while the line stores the input plus the
                                // pair times the feedback, so with 0.6 a click returns at 1, 0.6,
                                // 0.36 and so on.
                                const float l = lineLeft[read], r = lineRight[read];
                                lineLeft[writeIndex] = left[i] + l * settings.delayFeedback;
                                lineRight[writeIndex] = right[i] + r * settings.delayFeedback;
                                left[i] = l;
                                right[i] = r;
                                writeIndex = writeIndex + 1 == length ? 0 : writeIndex + 1;
                            }
                    });
                    for (uint32_t i = 0; i < g_block; ++i)
                        plainSquares[bus == 0 ? 0 : 1] += 0.5 * ((double) left[i] * left[i] + (double) right[i] * right[i]);
                }
                return seconds;
            });
    };
    const double reverb = runBuses ({ 0 });
    const double plainA = runPlain ({ 0 });
    rows.push_back ({ "send A reverb", reverb, format ("output RMS %.1f dBFS", rmsDb (sumSquares[0])), "", plainA,
                      format ("juce::Reverb, RMS %.1f dBFS", rmsDb (plainSquares[0])) });
    const double delay = runBuses ({ 1 });
    const double plainB = runPlain ({ 1 });
    rows.push_back ({ "send B delay", delay, format ("output RMS %.1f dBFS", rmsDb (sumSquares[1])), "", plainB,
                      format ("a plain feedback delay, RMS %.1f dBFS", rmsDb (plainSquares[1])) });
    // Measured again and not added up from the two rows above, since running both buses in turn
    // can cost a different amount per block.
    const double both = runBuses ({ 0, 1 });
    const double plainBoth = runPlain ({ 0, 1 });
    rows.push_back ({ "both send effects", both,
                      format ("output RMS A %.1f dBFS, B %.1f dBFS", rmsDb (sumSquares[0]), rmsDb (sumSquares[1])),
                      "<= 0.5 %", plainBoth, "juce::Reverb + a plain delay" });
    return rows;
}

// Times only the timeline's render, once with steady gains and once with a new gain for every clip
// at intervals. The transport supplies the blocks but is not timed here, since it has a row of its
// own.
std::vector<Row> clipTimeline()
{
    // 64 lanes, each playing its own one-second clip (panned about) under a one-second loop.
    std::vector<uint64_t> laneIds;
    std::vector<std::shared_ptr<const NativePcmAsset>> assets;
    for (int lane = 0; lane < g_lanes; ++lane)
    {
        laneIds.push_back ((uint64_t) lane + 1);
        auto left = noise ((size_t) g_rate, 10 + (unsigned) lane), right = noise ((size_t) g_rate, 100 + (unsigned) lane);
        // Built once and used by both passes and by the reference, so a new plan changes the
        // clips' settings and not their audio.
        assets.push_back (NativePcmAsset::create (g_rate, std::move (left), std::move (right)));
    }
    // Even steps give every clip a gain of 1 and odd steps 0.5. The pan runs from -1 to 1 in steps
    // of 0.25 over nine lanes and then repeats: lane 0 gets -1, lane 4 gets 0 and lane 8 gets 1.
    const auto plan = [&] (int step) {
        std::vector<NativePcmTimeline::Clip> clips;
        for (int lane = 0; lane < g_lanes; ++lane)
            clips.push_back ({ .clipId = (uint64_t) lane + 1, .laneId = (uint64_t) lane + 1, .start = 0,
                               .sourceOffset = 0, .length = (uint64_t) g_rate, .gain = step % 2 == 0 ? 1.0f : 0.5f,
                               .pan = (float) (lane % 9 - 4) / 4.0f, .asset = assets[(size_t) lane] });
        return clips;
    };

    std::vector<Row> rows;
    for (const bool gliding : { false, true })
    {
        NativeTransport transport;
        NativePcmTimeline timeline;
        auto block = std::make_unique<NativeTransport::Block>();
        uint64_t revision = 1, mixed = 0;
        double sumSquares = 0;
        const double seconds = bestOfThree (
            [&] {
                transport.prepare (g_rate);
                timeline.prepare (g_rate, laneIds);
                transport.publish ({ .revision = 1, .playing = true, .locate = true, .loop = true, .position = 0,
                                     .loopStart = 0, .loopEnd = (int64_t) g_rate });
                revision = 1;
                timeline.publish (revision, plan (0));
                mixed = 0;
                sumSquares = 0;
            },
            [&] (int b) {
                // A new gain for every clip every 6 blocks keeps all 64 glides (1,440 frames) running.
                if (gliding && b % 6 == 0)
                    timeline.publish (++revision, plan (b / 6));
                transport.render (g_block, *block);
                const double s = timed ([&] { timeline.render (*block); });
                // Adds up the segments and not the block size, so frames count only where the
                // transport was playing.
                for (uint32_t i = 0; i < block->segmentCount; ++i)
                    mixed += (uint64_t) block->segments[i].frames * g_lanes;
                // Only the left channel is summed, here and in the reference, so the two RMS
                // figures in the row compare directly; a lane that went missing would show as a
                // gap between them.
                for (const auto& lane : timeline.lanes())
                    for (uint32_t i = 0; i < g_block; ++i)
                        sumSquares += (double) lane.left[i] * lane.left[i];
                return s;
            });
        const double rms = std::sqrt (sumSquares / ((double) g_blocks * g_block * g_lanes));

        // Plain reference: each lane reads its clip through a pan matrix at a gain that glides
        // linearly to each new value over the same 1,440 frames.
        struct PlainLane
        {
            double gain = 1, target = 1;
            // Frames left in the running glide; 0 means that the gain holds still.
            uint32_t steps = 0;
            std::array<double, 4> m {};
            std::vector<float> left = std::vector<float> (g_block), right = std::vector<float> (g_block);
        };
        std::vector<PlainLane> plainLanes ((size_t) g_lanes);
        double plainSquares = 0;
        const double plain = bestOfThree (
            [&] {
                for (int lane = 0; lane < g_lanes; ++lane)
                {
                    auto& p = plainLanes[(size_t) lane];
                    p.gain = p.target = 1;
                    p.steps = 0;
                    // Taken at a gain of 1, so that the gliding gain can be multiplied in frame by
                    // frame. Entries 0 and 1 mix the left output from the left and right input,
                    // entries 2 and 3 the right output.
                    const auto m = NativePcmTimeline::gainMatrix (1.0f, (float) (lane % 9 - 4) / 4.0f, 0);
                    p.m = { m[0], m[1], m[2], m[3] };
                }
                plainSquares = 0;
            },
            [&] (int b) {
                if (gliding && b % 6 == 0)
                    for (auto& p : plainLanes)
                    {
                        // Follows the same even and odd pattern as `plan`. At block 0 the target
                        // equals the gain already set, so no glide starts until block 6.
                        p.target = (b / 6) % 2 == 0 ? 1.0 : 0.5;
                        p.steps = p.target != p.gain ? 1440 : 0;
                    }
                const double s = timed ([&] {
                    const uint64_t first = (uint64_t) b * g_block;
                    for (int lane = 0; lane < g_lanes; ++lane)
                    {
                        auto& p = plainLanes[(size_t) lane];
                        const auto& asset = *assets[(size_t) lane];
                        for (uint32_t i = 0; i < g_block; ++i)
                        {
                            // Dividing the distance left by the frames left makes a straight line:
                            // from 1 to 0.5 each frame moves 0.5 / 1,440. The division uses the
                            // count before it is lowered, so the last frame divides by 1 and
                            // covers whatever distance remains.
                            if (p.steps > 0)
                                p.gain += (p.target - p.gain) / p.steps--;
                            // Each asset is exactly one second long, so the modulo plays it as the
                            // same one-second loop that the transport runs.
                            const size_t at = (size_t) ((first + i) % (uint64_t) g_rate);
                            const double l = asset.left[at], r = asset.right[at];
                            p.left[i] = (float) (p.gain * (p.m[0] * l + p.m[1] * r));
                            p.right[i] = (float) (p.gain * (p.m[2] * l + p.m[3] * r));
                        }
                    }
                });
                for (const auto& p : plainLanes)
                    for (uint32_t i = 0; i < g_block; ++i)
                        plainSquares += (double) p.left[i] * p.left[i];
                return s;
            });
        rows.push_back ({ gliding ? "64 lanes of clips, every gain gliding" : "64 lanes of clips, steady gains", seconds,
                          format ("%.0f clip frames mixed, left RMS %.3f", (double) mixed, rms), "<= 5 %", plain,
                          format ("a pan matrix and a linear gain glide per lane, left RMS %.3f",
                                  std::sqrt (plainSquares / ((double) g_blocks * g_block * g_lanes))) });
    }
    return rows;
}

using tovel_test::peakResidentMegabytes;
using tovel_test::threadCpuSeconds;

// Writes a temporary WAV, loads it once between readings of time and memory, and prints the
// figures. A failure is only printed: nothing is returned, so it does not reach the exit code.
void sourceLoading()
{
    std::printf ("\nSource loading: a 10-minute stereo 44.1 kHz WAV to 48 kHz\n");
    // The name is one not yet taken, so the recursive delete later removes nothing that was there
    // before.
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getNonexistentChildFile ("studio-benchmark-source", "");
    folder.createDirectory();
    const auto file = folder.getChildFile ("ten-minutes.wav");
    constexpr double sourceRate = 44100.0;
    // 26,460,000 frames. The same 600 s at 48 kHz make 28,800,000 frames, or about 220 MB as two
    // channels of floats.
    constexpr int64_t frames = (int64_t) (600 * sourceRate);
    juce::WavAudioFormat wav;
    const bool written = native_source_test::writeAudioFile (
        wav, file.getFullPathName().toStdString(), sourceRate, 2, 16, frames,
        [] (int channel, int64_t i) { return native_source_test::sine (channel == 0 ? 440.0 : 660.0, sourceRate, i); });
    if (! written)
    {
        folder.deleteRecursively();
        std::printf ("  the source file could not be written\n");
        return;
    }

    // A peak can only rise, so the load shows in the second reading only as far as it goes beyond
    // what the earlier sections had already reached.
    const double residentBefore = peakResidentMegabytes();
    const std::atomic<bool> cancel { false };
    const double cpuStart = threadCpuSeconds();
    NativeSourceLoader::Result result;
    const double seconds = timed ([&] { result = NativeSourceLoader::load (file, g_rate, 33554432, cancel); });
    const double cpuSeconds = threadCpuSeconds() - cpuStart;
    const double residentAfter = peakResidentMegabytes();
    // Deleted before the result is examined, so that a failed load leaves no file behind either.
    folder.deleteRecursively();
    if (result.asset == nullptr)
    {
        std::printf ("  the load failed: %s\n", result.error.c_str());
        return;
    }
    const auto& asset = *result.asset;
    double sumLeft = 0, sumRight = 0;
    for (size_t i = 0; i < asset.left.size(); ++i)
    {
        sumLeft += (double) asset.left[i] * asset.left[i];
        sumRight += (double) asset.right[i] * asset.right[i];
    }
    // The real-time factor is the audio's 600 s over the wall time, so a load of 6 s is 100 x. The
    // frame rate counts input and output together, 26.46 M decoded plus 28.8 M converted.
    std::printf ("  %.1f x real time (target >= 50): %.2f s, %.2f M frames/s decoded + converted\n", 600.0 / seconds,
                 seconds, ((double) frames + (double) asset.frames()) / seconds / 1e6);
    std::printf ("  %.1f x real time in the loading thread's own CPU time (%.2f s)\n", 600.0 / cpuSeconds, cpuSeconds);
    std::printf ("  peak memory of the process: %.0f MB before, %.0f MB after, for a result of %.0f MB\n",
                 residentBefore, residentAfter, (double) asset.frames() * 2 * sizeof (float) / (1024.0 * 1024.0));
    // The expected 0.3536 is 0.5 / √2, the RMS of a sine with an amplitude of 0.5.
    std::printf ("  evidence: %.0f frames decoded, %.0f frames at %.0f Hz, RMS left %.4f right %.4f (0.3536 expected)\n",
                 (double) frames, (double) asset.frames(), asset.sampleRate,
                 std::sqrt (sumLeft / (double) asset.frames()), std::sqrt (sumRight / (double) asset.frames()));
}

// Silence gives -600 dB and not minus infinity, so it can still be printed and compared with a
// threshold.
double decibels (double linear)
{
    return 20 * std::log10 (linear + 1e-30);
}

// The order matters: runEngine compares with >=, so a later stage keeps the compressor and the
// sends of the earlier ones. Tune and record are tested by equality, so the record stage has no
// tune devices. A new stage must be placed with these comparisons in mind.
enum class Stage
{
    empty,
    eq,
    compressor,
    sends,
    tune,
    record
};

const char* stageName (Stage stage)
{
    // There is no default case, so a compiler can warn when a new stage has no name here.
    switch (stage)
    {
        case Stage::empty: return "lanes, empty racks";
        case Stage::eq: return "each lane an EQ rack";
        case Stage::compressor: return "EQ + compressor";
        case Stage::sends: return "+ both sends, limiter";
        case Stage::tune: return "+ tune on 4 lanes";
        case Stage::record: return "sends row, all recording";
    }
    return "";
}

// What one stage and lane count produced, with times in seconds per block. runEngine fills the
// measured fields, and wholeEngine then copies the reference fields from a second run without
// workers. A fault that is not empty counts towards a failing exit code.
struct EngineRow
{
    Stage stage = Stage::empty;
    int lanes = 0;
    int workers = 0;
    double mean = 0, p999 = 0;
    /** Mean of the device thread's own CPU time, which waits for nobody. */
    double cpuMean = 0;
    /** The same engine with every lane on the device thread. */
    double referenceMean = 0, referenceP999 = 0, referenceCpuMean = 0;
    /** Of every output sample's bits, to hold the two engines to the same output. */
    uint64_t outputHash = 0;
    uint64_t lanesOnWorkers = 0;
    std::string evidence;
    /** Lane 1's post-fader RMS, to show the compressor at work. */
    double laneRmsDb = 0;
    std::string fault;
};

// Counts from the steady clock's own starting point, so only the difference between two readings
// means anything.
double wallSeconds()
{
    return std::chrono::duration<double> (Clock::now().time_since_epoch()).count();
}

/** Plays every lane's clip through the whole engine with its lanes on `workers` render workers
    (below 0: the engine's default); the best run's mean and p99.9 block time. */
EngineRow runEngine (Stage stage, int lanes, const std::shared_ptr<const NativePcmAsset>& asset, int workers)
{
    using namespace rack_fixtures;
    // The steps below depend on their order: configure, choose the workers, publish clips,
    // transport, mix, racks, sends and routes, activate, warm up, start the take, measure, and
    // only then read the meters and takes. A refusal on the way returns at once with `fault` set
    // and the figures incomplete.
    EngineRow row;
    row.stage = stage;
    row.lanes = lanes;
    auto driver = std::make_unique<NativeStudioDriver>();
    std::vector<uint64_t> ids ((size_t) lanes);
    // Lane ids run from 1 to `lanes`, so the lane at index l has the id l + 1 in the clips, racks
    // and takes below.
    std::iota (ids.begin(), ids.end(), 1);
    if (! driver->configure (g_rate, 1, ids, 0, createNativeSendProcessors))
    {
        row.fault = "configure refused";
        return row;
    }
    auto& engine = driver->owned->engine;
    auto& mixer = engine.mixer();
    if (workers >= 0)
        mixer.setRenderWorkers (workers);
    // Read back from the mixer, because a negative argument leaves the number to the engine.
    row.workers = mixer.renderWorkers();

    // Each lane plays the noise from its own offset, so no two lanes are alike.
    std::vector<NativePcmTimeline::Clip> clips;
    for (int l = 0; l < lanes; ++l)
    {
        NativePcmTimeline::Clip c;
        c.clipId = c.laneId = (uint64_t) l + 1;
        c.sourceOffset = (uint64_t) l * 997;
        c.length = asset->frames() - c.sourceOffset;
        c.asset = asset;
        clips.push_back (c);
    }
    NativeTransport::Command play;
    play.revision = 1;
    play.playing = play.locate = play.loop = true;
    // The loop ends before the shortest clip does, so no lane falls silent. With 64 lanes it ends
    // at 480,000 - 63,808 = 416,192, while the last lane's clip still has 480,000 - 62,811 =
    // 417,189 frames.
    play.loopEnd = (int64_t) (asset->frames() - (uint64_t) lanes * 997);

    const bool sends = stage >= Stage::sends;
    NativeMixerGraph::Mix mix;
    mix.revision = 1;
    // The gain falls with the square root of the lane count, because unlike noises add in power:
    // one lane is capped at 1.5, 16 lanes get 0.5 and 64 get 0.25. The pan spreads the lanes
    // evenly from -1 to 1; a single lane is handled apart, as its spread would divide by zero.
    for (int l = 0; l < lanes; ++l)
        mix.strips[(size_t) l] = { .gain = (float) std::min (1.5, 2.0 / std::sqrt ((double) lanes)),
                                   .pan = lanes > 1 ? -1.0f + 2.0f * (float) l / (float) (lanes - 1) : 0.0f,
                                   .sendA = sends ? 0.3f : 0.0f, .sendB = sends ? 0.2f : 0.0f };
    // One flag gathers the publishes up to the activation. After the first refusal `&&` skips
    // those that follow, and the engine is not activated.
    bool published = engine.timeline().publish (1, clips) && engine.transport().publish (play) && mixer.publishMix (mix);
    for (int l = 0; l < lanes && stage != Stage::empty; ++l)
    {
        // Device ids start at 100, 200 and 300 for the three kinds, so with up to 64 lanes no two
        // devices share one.
        std::vector<NativeChainDevice> devices { eqDevice (100 + (uint64_t) l, 6.0) };
        if (stage >= Stage::compressor)
        {
            auto comp = compressorDevice (200 + (uint64_t) l);
            // The clips' noise lies near -12 dBFS, well above this threshold, so the compressor
            // has to act. wholeEngine relies on that when it expects lane 1 to come out at least 1
            // dB lower than with the EQ alone.
            comp.compressor.thresholdDb = -24;
            devices.push_back (comp);
        }
        if (stage == Stage::tune && l < 4)
            devices.push_back (tuneDevice (300 + (uint64_t) l));
        published = published && mixer.setTrackChain ((uint64_t) l + 1, rack (1, devices));
    }
    if (sends)
    {
        NativeSendSettings settings;
        settings.revision = 1;
        published = published && mixer.publishSends (settings);
    }
    // Recording: every lane armed on its own input channel, its mix still the clips.
    const bool recording = stage == Stage::record;
    if (recording)
    {
        NativeStudioEngine::Routes routes;
        routes.revision = 1;
        for (int l = 0; l < lanes; ++l)
            routes.lanes[(size_t) l] = { .left = l, .armed = true, .monitor = 0 };
        published = published && engine.publishRoutes (routes);
    }
    if (! published || ! driver->activate())
    {
        row.fault = "a publish was refused";
        return row;
    }

    std::vector<float> left (g_block), right (g_block);
    float* outputs[2] = { left.data(), right.data() };
    // `inputs` points into these vectors while the outer one grows. Growing moves the inner
    // vectors, and a moved vector keeps its heap storage, so the pointers stay valid.
    std::vector<std::vector<float>> inputNoise;
    std::vector<const float*> inputs;
    for (int l = 0; l < (recording ? lanes : 0); ++l)
        inputs.push_back (inputNoise.emplace_back (noise (g_block, 1000 + (unsigned) l)).data());
    // Shifting a 64-bit value by 64 is undefined, so the full mask is written out; 8 lanes give
    // 0xff.
    const uint64_t inputMask = lanes >= 64 ? ~0ULL : (1ULL << lanes) - 1;
    NativeStudioRecorder recorder;
    const auto hook = recorder.endpoint();
    uint64_t frame = 0;
    double sumSquares = 0, outputPeak = 0;
    // Every block goes through here, warm-up included, so the device frame handed to the driver
    // moves on by exactly one block each time, without a gap or a repeat.
    const auto block = [&] {
        const int32_t result = recording ? driver->process (inputs.data(), lanes, inputMask, outputs, 2, (int) g_block,
                                                            g_rate, 1, frame, &hook)
                                         : driver->process (nullptr, 0, 0, outputs, 2, (int) g_block, g_rate, 1, frame, nullptr);
        frame += g_block;
        return result;
    };
    // Half a second first: racks install behind their fades, detectors and the tune warm up.
    for (int b = 0; b < (int) (0.5 * g_rate / g_block); ++b)
        block();

    constexpr int recordingDelay = 512;
    std::vector<uint64_t> takeBytes;
    if (recording)
    {
        // Taken after the warm-up, with the settled bit masked off. The same key goes into the
        // transport command and to every take writer, so both sides name the same timing.
        const uint64_t key = mixer.recordingTimingWord() & ~NativeMixerGraph::timingSettledBit;
        auto record = play;
        // The transport accepts only a revision above the last one, and 1 was used by `play`.
        // Without locate the song carries on from where the warm-up left it.
        record.revision = 2;
        record.locate = false;
        record.recording = true;
        record.recordingDelayFrames = recordingDelay;
        record.recordingTimingKey = key;
        // The recorder gets its lanes before the command is queued, so the writers exist by the
        // time the transport reports recording. No block can run in between, because this thread
        // also drives the engine.
        if (! recorder.start (take_bench::discardLanes (takeBytes, (uint64_t) lanes, (unsigned) g_rate, recordingDelay, key))
            || ! engine.transport().publish (record))
        {
            row.fault = "the take did not start";
            return row;
        }
    }

    std::vector<double> times ((size_t) g_engineBlocks);
    row.mean = row.p999 = row.cpuMean = 1e30;
    // Carried on through all runs. Only its equality between the pooled and the one-thread engine
    // matters, not the value it starts from.
    uint64_t hash = 1469598103934665603ULL;
    for (int run = 0; run < g_runs; ++run)
    {
        double total = 0;
        // This span also takes in the evidence loops below, which the wall-clock times leave out.
        // They do the same work in every stage, so they drop out where printEngine subtracts one
        // stage from another.
        const double cpuStart = threadCpuSeconds();
        for (int b = 0; b < g_engineBlocks; ++b)
        {
            const double start = wallSeconds();
            const int32_t result = block();
            times[(size_t) b] = wallSeconds() - start;
            total += times[(size_t) b];
            if (result != 1)
            {
                row.fault = "a block was not rendered";
                return row;
            }
            for (uint32_t i = 0; i < g_block; ++i)
            {
                sumSquares += 0.5 * ((double) left[i] * left[i] + (double) right[i] * right[i]);
                outputPeak = std::max<double> (outputPeak, std::max (std::abs (left[i]), std::abs (right[i])));
                // The raw bits are hashed and not the values, so even 0.0 and -0.0 count as
                // different. Each word is mixed into the result of all before it, which makes the
                // order of samples and channels count too.
                uint32_t bits[2];
                std::memcpy (&bits[0], &left[i], 4);
                std::memcpy (&bits[1], &right[i], 4);
                hash = (hash ^ bits[0]) * 1099511628211ULL;
                hash = (hash ^ bits[1]) * 1099511628211ULL;
            }
        }
        row.cpuMean = std::min (row.cpuMean, (threadCpuSeconds() - cpuStart) / g_engineBlocks);
        // Sorting loses the block order, but the total is already summed and the next run
        // overwrites every entry.
        std::sort (times.begin(), times.end());
        // The CPU mean, wall mean and p99.9 each keep their own minimum, so they may come from
        // different runs.
        row.mean = std::min (row.mean, total / g_engineBlocks);
        // For 1,875 blocks, 0.999 x 1,875 = 1,873.1 rounds up to 1,874, so index 1,873 is read:
        // the second-longest block. In a quick run of 93 blocks it is the longest.
        row.p999 = std::min (row.p999, times[(size_t) std::ceil (0.999 * g_engineBlocks) - 1]);
    }
    row.outputHash = hash;
    row.lanesOnWorkers = mixer.lanesRenderedOnWorkers();

    char takeText[120] = "";
    bool takeFault = false;
    if (recording)
    {
        const uint64_t lost = engine.lostLaneMask.load();
        recorder.deactivate();
        std::vector<NativeStudioRecorder::Completed> done;
        recorder.collect (done);
        // What the runs recorded, less the delay and a block at either end.
        const uint64_t expected = (uint64_t) g_runs * g_engineBlocks * g_block - recordingDelay - 2 * g_block;
        // A full measurement is 3 x 1,875 x 256 = 1,440,000 frames, so each lane must hold at
        // least 1,440,000 - 512 - 512 = 1,438,976. `fewest` starts at the largest value so that
        // the first take replaces it; with no takes at all, the check on their number sets the
        // fault.
        uint64_t written = 0, fewest = ~0ULL;
        for (const auto& c : done)
        {
            written += c.writtenFrames;
            fewest = std::min (fewest, c.writtenFrames);
            takeFault = takeFault || c.failure != 0;
        }
        takeFault = takeFault || lost != 0 || done.size() != (size_t) lanes || fewest < expected;
        std::snprintf (takeText, sizeof takeText, ", %.0f frames taken over %zu lanes, lost mask %llx", (double) written,
                       done.size(), (unsigned long long) lost);
    }

    // Averages the power of the two channels before converting: 0.3 on the left and nothing on the
    // right gives 0.212, or -13.5 dB.
    const auto meterRms = [&] (NativeStereoMeter& meter) {
        const auto m = meter.read (1, frame, frame);
        return decibels (std::sqrt (0.5 * ((double) m.rmsL * m.rmsL + (double) m.rmsR * m.rmsR)));
    };
    // `sumSquares` is never cleared between runs, so the divisor includes the number of runs. The
    // warm-up blocks are not in it.
    const double outputRms = decibels (std::sqrt (sumSquares / ((double) g_runs * g_engineBlocks * g_block)));
    row.laneRmsDb = meterRms (mixer.track (0).meter);
    const double sendA = meterRms (mixer.sendA().meter), sendB = meterRms (mixer.sendB().meter);
    // The master before the limiter and the engine's output after it, over the same newest blocks.
    const auto master = mixer.master().meter.read (1, frame, frame);
    const auto output = engine.outputMeter().read (1, frame, frame);
    const double masterPeak = std::max (master.pkL, master.pkR), limitedPeak = std::max (output.pkL, output.pkR);
    // Counts the racks that run revision 1 and were installed exactly once. One that is still
    // waiting, or was installed again, leaves the count below the number of lanes, which is a
    // fault in every stage with racks.
    int racks = 0;
    for (size_t l = 0; l < mixer.trackCount(); ++l)
        racks += mixer.track (l).rack.runningRevision() == 1 && mixer.track (l).rack.installs() == 1;
    const uint32_t latency = mixer.processingLatency();

    char sendText[80] = "sends off";
    if (sends)
        std::snprintf (sendText, sizeof sendText, "sends A %.0f / B %.0f dBFS", sendA, sendB);
    char text[400];
    std::snprintf (text, sizeof text, "out %.1f dBFS, lane 1 %.1f dBFS, racks %d, %s, limiter peak %.2f -> %.2f, latency %u%s",
                   outputRms, row.laneRmsDb, racks, sendText, masterPeak, limitedPeak, latency, takeText);
    row.evidence = text;
    // Turns the limiter's ceiling into a sample value: -1 dB would be 0.891. The check below
    // allows 0.001 above it for rounding.
    const double ceiling = std::pow (10.0, engine.limiter().ceilingDb() / 20.0);
    // Only the first fault found is kept. Silence comes first, since it can be the cause of
    // several of the others.
    if (outputRms < -60)
        row.fault = "the output is silent";
    else if (stage != Stage::empty && racks != lanes)
        row.fault = "not every rack is running";
    else if (sends && (sendA < -60 || sendB < -60))
        row.fault = "a send return is silent";
    else if (outputPeak > ceiling + 1e-3)
        row.fault = "the limiter let a peak through";
    else if (stage == Stage::tune && latency < 2000)
        row.fault = "the tune device adds no latency";
    else if (takeFault)
        row.fault = "a lane did not record every block";
    return row;
}

// Runs each combination twice, with the engine's own number of workers and then with none, and
// takes the second run as the reference. The outputs can be compared bit for bit because both runs
// build a new driver from the same clips and settings and play the same number of blocks.
std::vector<EngineRow> wholeEngine (const std::vector<int>& laneCounts)
{
    // Ten seconds of noise at -12 dBFS, one asset that every lane's clip reads.
    const size_t frames = (size_t) (10 * g_rate);
    auto asset = NativePcmAsset::create (g_rate, noise (frames, 5), noise (frames, 6));
    std::vector<EngineRow> rows;
    for (const Stage stage : { Stage::empty, Stage::eq, Stage::compressor, Stage::sends, Stage::tune, Stage::record })
        for (const int lanes : laneCounts)
        {
            auto row = runEngine (stage, lanes, asset, -1);
            const auto alone = runEngine (stage, lanes, asset, 0);
            row.referenceMean = alone.mean;
            row.referenceP999 = alone.p999;
            row.referenceCpuMean = alone.cpuMean;
            // A row keeps its own fault, then the reference's, then a difference between the
            // outputs. Work on the pool is demanded only with 64 lanes, from the compressor stage
            // up and when there are workers, so a light load or a machine without workers is not
            // faulted.
            if (row.fault.empty() && ! alone.fault.empty())
                row.fault = "one thread: " + alone.fault;
            else if (row.fault.empty() && alone.outputHash != row.outputHash)
                row.fault = "the pooled output differs from one thread's";
            else if (row.fault.empty() && lanes == 64 && stage >= Stage::compressor && row.workers > 0
                     && row.lanesOnWorkers == 0)
                row.fault = "no lane rendered on a worker";
            rows.push_back (row);
        }
    // The compressor rows must have turned lane 1 down against the EQ-only rows.
    for (const auto& r : rows)
        if (r.stage == Stage::compressor && r.fault.empty())
            for (const auto& eqOnly : rows)
                if (eqOnly.stage == Stage::eq && eqOnly.lanes == r.lanes && r.laneRmsDb > eqOnly.laneRmsDb - 1.0)
                    const_cast<EngineRow&> (r).fault = "the compressor did not reduce";
    return rows;
}

// Prints a line for each row and returns the number of rows with a fault, which decides the exit
// code. The targets are only printed: a figure that misses one changes nothing.
int printEngine (const std::vector<EngineRow>& rows)
{
    std::printf ("\nNativeStudioDriver::process (each lane plays a noise clip; share of the device thread's budget, wall "
                 "clock; lanes on the render pool, beside the same graph on one thread)\n");
    std::printf ("  %-24s %5s %7s %8s %8s %10s %9s %9s %8s %8s  %s\n", "stage", "lanes", "workers", "mean", "p99.9",
                 "mean/lane", "1t mean", "1t p99.9", "ratio", "p ratio", "evidence");
    int faults = 0;
    for (const auto& r : rows)
    {
        // The whole-engine target belongs to this one row, which a quick run does not have, since
        // it stops at 8 lanes.
        const bool headline = r.stage == Stage::sends && r.lanes == 64;
        std::printf ("  %-24s %5d %7d %7.2f%% %7.2f%% %9.3f%% %8.2f%% %8.2f%% %8.2f %8.2f  %s, %llu lanes on workers%s%s\n",
                     stageName (r.stage), r.lanes, r.workers, 100 * budgetShare (r.mean), 100 * budgetShare (r.p999),
                     100 * budgetShare (r.mean) / r.lanes, 100 * budgetShare (r.referenceMean),
                     100 * budgetShare (r.referenceP999), r.mean / r.referenceMean, r.p999 / r.referenceP999,
                     r.evidence.c_str(), (unsigned long long) r.lanesOnWorkers,
                     headline ? "  [target mean <= 35 %, p99.9 <= 50 %]" : "",
                     r.fault.empty() ? "" : ("  FAULT: " + r.fault).c_str());
        faults += ! r.fault.empty();
    }
    // What a lane's compressor costs beside its EQ, in the one-thread engine's CPU time: each stage
    // less the one before.
    const auto find = [&] (Stage stage, int lanes) -> const EngineRow* {
        for (const auto& r : rows)
            if (r.stage == stage && r.lanes == lanes)
                return &r;
        return nullptr;
    };
    // Uses the 64-lane rows where they exist and falls back to 8 lanes for a quick run; the break
    // keeps it to one line.
    for (const int lanes : { 64, 8 })
    {
        const auto *empty = find (Stage::empty, lanes), *eq = find (Stage::eq, lanes), *comp = find (Stage::compressor, lanes);
        if (empty == nullptr || eq == nullptr || comp == nullptr)
            continue;
        // For example, with 64 lanes taking 10 % of the budget empty, 14.8 % with EQ and 24.4 %
        // with the compressor, the EQ costs 4.8 / 64 = 0.075 % a lane and the compressor 9.6 / 64
        // = 0.15 %, a ratio of 2.
        const double eqShare = budgetShare (eq->referenceCpuMean - empty->referenceCpuMean) / lanes;
        const double compShare = budgetShare (comp->referenceCpuMean - eq->referenceCpuMean) / lanes;
        std::printf ("  per lane, one thread's CPU time (%d lanes): rack EQ %.3f %%, rack compressor %.3f %%, compressor / EQ %.2f "
                     "[target <= 2]\n",
                     lanes, 100 * eqShare, 100 * compShare, compShare / eqShare);
        break;
    }
    return faults;
}

/** The machine's one-minute load average: the pool's figures depend on free cores. */
std::string loadAverage()
{
    char text[32];
    std::snprintf (text, sizeof text, "%.2f", tovel_test::load_averages().one);
    return text;
}

// Shows times in microseconds and as a share of the budget. A ratio below 1 means that the
// engine's part took less time than its plain reference. Engine rows have other columns and go
// through printEngine.
void printSection (const char* title, const std::vector<Row>& rows)
{
    std::printf ("\n%s\n", title);
    std::printf ("  %-40s %11s %9s %11s %9s %7s  %-10s %s\n", "", "ours", "", "reference", "", "ratio", "target",
                 "evidence / reference");
    for (const auto& r : rows)
        std::printf ("  %-40s %8.3f us %7.4f%% %8.3f us %7.4f%% %7.2f  %-10s %s / %s\n", r.name.c_str(),
                     r.secondsPerBlock * 1e6, 100 * budgetShare (r.secondsPerBlock), r.referencePerBlock * 1e6,
                     100 * budgetShare (r.referencePerBlock), r.secondsPerBlock / r.referencePerBlock, r.target.c_str(),
                     r.evidence.c_str(), r.reference.c_str());
}
} // namespace

// Reads the options before anything is measured, then runs and prints the sections one after
// another. Arguments it does not know are ignored.
int main (int argc, char** argv)
{
    bool quick = false, realtime = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp (argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp (argv[i], "--realtime") == 0)
        {
            // Done before any engine exists, so that workers created later can take on this
            // thread's class. If the system refuses, the program ends here, since its figures
            // would be labelled with a scheduling they did not have.
            if (! tovel_test::make_thread_realtime())
                return 1;
            realtime = true;
        }
    if (quick)
    {
        // 93.75 blocks, cut to 93. The counts are set before the first section runs, because
        // buffers and divisors are derived from them.
        g_blocks = (int) (0.5 * g_rate / g_block);
        g_engineBlocks = g_blocks;
        g_runs = 1;
    }
    std::printf ("Studio engine, 48 kHz, 256-frame blocks (budget %.3f ms): time per block, share of the budget%s\n",
                 1000.0 * g_block / g_rate, quick ? " (quick run: figures are not meaningful)" : "");
    std::printf ("CPU: %s, %u hardware threads, load average %s, %s scheduling; ratio = ours / reference\n",
                 tovel_test::cpu_model().c_str(), std::thread::hardware_concurrency(), loadAverage().c_str(),
                 realtime ? "SCHED_FIFO" : "normal");
    printSection ("Transport and meters", transportAndMeters());
    printSection ("Send effects (input: stereo noise at -12 dBFS)", sendEffects());
    printSection ("Clip timeline (one-second clips of stereo noise at -12 dBFS)", clipTimeline());
    // The quick list keeps 8 lanes, which printEngine needs for its line on the cost per lane.
    const int faults = printEngine (wholeEngine (quick ? std::vector<int> { 1, 8 } : std::vector<int> { 1, 8, 16, 32, 64 }));
    if (! quick)
        sourceLoading();
    // Only faults in engine rows count here; a slow ratio, a missed target or a failed source load
    // still ends with 0.
    return faults == 0 ? 0 : 1;
}
