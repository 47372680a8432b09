// Figures for the Studio engine's clips and sources. Clip mixing: 64 lanes each playing its own
// clip at 48 kHz in 256-frame blocks, time per block as a share of the block's real-time budget
// (mean and p99.9 of the best of three runs over 20 s of audio), with and without gain glides.
// Source loading: a 10-minute stereo 44.1 kHz WAV decoded and converted to 48 kHz, as a multiple of
// real time, with the peak memory of the process beside the size of the result. Evidence of the
// work: frames mixed and decoded, output RMS. Nothing is asserted.
#include "rackmond/studio/NativePcmTimeline.h"
#include "rackmond/studio/NativeSourceLoader.h"
#include "rackmond/studio/NativeTransport.h"
#include "rackmond/studio/tests/NativeSourceTestFiles.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace
{
constexpr double g_rate = 48000.0;
constexpr uint32_t g_block = 256;
// 20 s of audio is 20 * 48000 / 256 = 3,750 blocks.
constexpr int g_blocks = (int) (20 * g_rate / g_block);
constexpr int g_lanes = 64;
using Clock = std::chrono::steady_clock;

// CPU time charged to the calling thread alone, so only the difference between two calls on the
// same thread means anything. Work handed to another thread would not show up in it.
double threadCpuSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1e-9;
}

// Linux reports ru_maxrss in KiB, hence the single division by 1024. It is a high-water mark that
// does not fall when memory is freed, so a later reading can only be equal or higher.
double peakResidentMegabytes()
{
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    return (double) usage.ru_maxrss / 1024.0;
}

void loadSource()
{
    // A name not yet in use means the recursive delete below removes only what this run created.
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getNonexistentChildFile ("studio-sources-benchmark", "");
    folder.createDirectory();
    const auto file = folder.getChildFile ("ten-minutes.wav");
    constexpr double sourceRate = 44100.0;
    // 600 * 44100 = 26,460,000 frames per channel.
    constexpr int64_t frames = (int64_t) (600 * sourceRate);
    juce::WavAudioFormat wav;
    if (! native_source_test::writeAudioFile (wav, file.getFullPathName().toStdString(), sourceRate, 2, 16, frames,
                                              [] (int channel, int64_t i) {
                                                  return native_source_test::sine (channel == 0 ? 440.0 : 660.0,
                                                                                   sourceRate, i);
                                              }))
    {
        std::printf ("source loading: the test file could not be written\n");
        return;
    }

    const double residentBefore = peakResidentMegabytes();
    const std::atomic<bool> cancel { false };
    // The wall clock starts before the CPU clock and is read after it, so the CPU interval lies
    // inside the wall interval.
    const auto start = Clock::now();
    const double cpuStart = threadCpuSeconds();
    const auto result = NativeSourceLoader::load (file, g_rate, 33554432, cancel);
    const double cpuSeconds = threadCpuSeconds() - cpuStart;
    const double seconds = std::chrono::duration<double> (Clock::now() - start).count();
    // Read while the result is still held and before the checking loop below, so the figure
    // belongs to the load.
    const double residentAfter = peakResidentMegabytes();
    // Removed before the result is checked, so a failed load leaves no large WAV behind either.
    folder.deleteRecursively();
    if (result.asset == nullptr)
    {
        std::printf ("source loading: failed: %s\n", result.error.c_str());
        return;
    }
    const auto& asset = *result.asset;
    // Summed in double: over millions of samples a float total would grow so large that small
    // squares were rounded away. The loop indexes both channels by the left one's size, so it
    // relies on their being equally long.
    double sumLeft = 0, sumRight = 0;
    for (size_t i = 0; i < asset.left.size(); ++i)
    {
        sumLeft += (double) asset.left[i] * asset.left[i];
        sumRight += (double) asset.right[i] * asset.right[i];
    }
    // Two channels of 4-byte floats: 28,800,000 frames, which is 600 s at 48 kHz, come to about
    // 220 MB.
    const double resultMegabytes = (double) asset.frames() * 2 * sizeof (float) / (1024.0 * 1024.0);
    std::printf ("source loading: 10 min stereo 44.1 kHz WAV to 48 kHz\n");
    // The frame rate counts input and output frames together, and 50 x real time means finishing
    // within 12 s.
    std::printf ("  %.1f x real time (target >= 50)  %.2f s  %.2f M frames/s decoded + converted\n", 600.0 / seconds,
                 seconds, ((double) frames + (double) asset.frames()) / seconds / 1e6);
    std::printf ("  %.1f x real time in the loading thread's own CPU time (%.2f s), which other programs weigh on less\n",
                 600.0 / cpuSeconds, cpuSeconds);
    std::printf ("  peak memory of the process %.0f MB before, %.0f MB after; the result is %.0f MB\n", residentBefore,
                 residentAfter, resultMegabytes);
    std::printf ("  evidence: %lld frames decoded, %llu frames at %.0f Hz, RMS left %.4f right %.4f (0.3536 expected)\n",
                 (long long) frames, (unsigned long long) asset.frames(), asset.sampleRate,
                 std::sqrt (sumLeft / (double) asset.frames()), std::sqrt (sumRight / (double) asset.frames()));
}

// Builds the audio once, then gives three runs the same work on a fresh transport and timeline, so
// no run inherits state from the one before.
void mixClips (bool gliding)
{
    std::vector<uint64_t> laneIds;
    std::vector<std::shared_ptr<const NativePcmAsset>> assets;
    for (int lane = 0; lane < g_lanes; ++lane)
    {
        laneIds.push_back ((uint64_t) lane + 1);
        std::vector<float> l ((size_t) g_rate), r ((size_t) g_rate);
        for (size_t i = 0; i < l.size(); ++i)
        {
            // Whole-hertz pitches, from 100 Hz on lane 0 to 730 Hz on lane 63, fit a whole number
            // of cycles into the one-second clip, so its end meets its start without a jump when
            // looped.
            l[i] = native_source_test::sine (100.0 + lane * 10.0, g_rate, (int64_t) i);
            r[i] = -l[i];
        }
        assets.push_back (NativePcmAsset::create (g_rate, std::move (l), std::move (r)));
    }
    // Ids, lengths and assets are the same for every step; only the gain alternates, 1.0 on even
    // steps and 0.5 on odd ones.
    const auto plan = [&] (int step) {
        std::vector<NativePcmTimeline::Clip> clips;
        for (int lane = 0; lane < g_lanes; ++lane)
        {
            NativePcmTimeline::Clip c;
            c.clipId = (uint64_t) lane + 1;
            c.laneId = (uint64_t) lane + 1;
            c.length = (uint64_t) g_rate;
            c.gain = step % 2 == 0 ? 1.0f : 0.5f;
            // Pans run from -1 to 1 in steps of 0.25 and repeat every nine lanes: lane 0 gives -1,
            // lane 4 gives 0, lane 8 gives 1.
            c.pan = (float) (lane % 9 - 4) / 4.0f;
            c.asset = assets[(size_t) lane];
            clips.push_back (c);
        }
        return clips;
    };

    double best = 1e30;
    std::vector<double> bestTimes;
    double rms = 0;
    uint64_t mixedFrames = 0;
    for (int run = 0; run < 3; ++run)
    {
        NativeTransport transport;
        NativePcmTimeline timeline;
        transport.prepare (g_rate);
        timeline.prepare (g_rate, laneIds);
        NativeTransport::Command play;
        play.revision = 1;
        play.playing = play.locate = play.loop = true;
        // The loop ends where the one-second clips end, so they keep sounding for the whole 20 s.
        play.loopEnd = (int64_t) g_rate;
        transport.publish (play);
        // Goes up with each later publish. When gliding, block 0 publishes plan (0) again with the
        // same gain, so the first real change comes at block 6.
        uint64_t revision = 1;
        timeline.publish (revision, plan (0));
        auto block = std::make_unique<NativeTransport::Block>();
        std::vector<double> times;
        // Reserved up front so that storing a time never reallocates in the middle of a run.
        times.reserve (g_blocks);
        double sum = 0, energy = 0;
        uint64_t frames = 0;
        for (int b = 0; b < g_blocks; ++b)
        {
            // A new gain for every clip every 6 blocks keeps all 64 glides (1,440 frames) running.
            if (gliding && b % 6 == 0)
                timeline.publish (++revision, plan (b / 6));
            // Fills the block that the timeline renders from, so it must come first; it stays
            // outside the clock because only clip mixing is measured.
            transport.render (g_block, *block);
            const auto start = Clock::now();
            timeline.render (*block);
            const double seconds = std::chrono::duration<double> (Clock::now() - start).count();
            times.push_back (seconds);
            sum += seconds;
            // Reading the output back happens after the clock has stopped and adds nothing to the
            // block's time.
            for (const auto& lane : timeline.lanes())
                for (uint32_t i = 0; i < g_block; ++i)
                    energy += (double) lane.left[i] * lane.left[i];
            // A loop of 48,000 frames is 187.5 blocks, so a wrap can fall inside a block; the
            // frames are therefore summed over its segments.
            for (uint32_t s = 0; s < block->segmentCount; ++s)
                frames += block->segments[s].frames * (uint64_t) g_lanes;
        }
        if (sum < best)
        {
            // Total, block times, RMS and frame count are replaced together, so the printed
            // figures all describe the same run.
            best = sum;
            bestTimes = times;
            rms = std::sqrt (energy / ((double) g_blocks * g_block * g_lanes));
            mixedFrames = frames;
        }
    }
    std::sort (bestTimes.begin(), bestTimes.end());
    // 256 / 48000 s is about 5.33 ms, so the 0.05 target allows about 0.27 ms per block.
    const double budget = g_block / g_rate;
    std::printf ("clip mixing: %d lanes, one clip each, %s\n", g_lanes, gliding ? "every gain gliding" : "steady gains");
    // With 3,750 sorted times the index is 3749 * 0.999, cut to 3745: the fifth slowest block.
    std::printf ("  mean %.4f  p99.9 %.4f of the %.3f ms budget (target: clips add <= 0.05)\n",
                 best / g_blocks / budget, bestTimes[(size_t) ((double) (bestTimes.size() - 1) * 0.999)] / budget,
                 budget * 1000.0);
    std::printf ("  evidence: %llu clip frames mixed, left RMS %.4f\n", (unsigned long long) mixedFrames, rms);
}
} // namespace

int main()
{
    // Loading goes first because peak memory never falls: buffers made by the mixing runs would
    // already be in the "before" figure.
    loadSource();
    mixClips (false);
    mixClips (true);
    return 0;
}
