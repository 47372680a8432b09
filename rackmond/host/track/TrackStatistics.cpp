// The statistics objects of a track's renderer: "sched_stats" and "track_meters". Counters are
// atomics the render and lead threads update; values that reset on read are taken by exchange.
#include "rackmond/host/track/TrackStatistics.h"

#include "rackmond/base/HostJsonWriter.h"
#include "rackmond/host/core/HostSampleGuard.h"
#include "rackmond/host/track/PluginAudioCallback.h"

#include <cmath>
#include <cstdio>

std::atomic<uint64_t> g_leadLoopLastUs { 0 };
std::atomic<uint64_t> g_leadLoopMaxUs { 0 };
std::atomic<uint64_t> g_leadLoopSumUs { 0 };
std::atomic<uint64_t> g_leadLoopCount { 0 };
std::atomic<uint32_t> g_leadLoopTracks { 0 };

namespace
{
double rms (double sum, int64_t frames)
{
    return frames > 0 ? std::sqrt (juce::jmax (0.0, sum) / (double) frames) : 0.0;
}

long long msSince (int64_t ticks)
{
    const auto perSecond = juce::Time::getHighResolutionTicksPerSecond();
    if (perSecond <= 0)
        return -1;
    return (long long) ((juce::Time::getHighResolutionTicks() - ticks) * 1000 / perSecond);
}
} // namespace

std::string PluginAudioCallback::causeArrayJson (const std::atomic<uint64_t>* counters)
{
    HostJsonWriter w;
    w.beginArray();
    for (int c = 0; c < 6; ++c)
        w.integer (counters[c].load());
    w.endArray();
    return w.str();
}

std::string PluginAudioCallback::missTraceJson() const
{
    const uint32_t count = missTraceCount.load();
    const uint32_t shown = juce::jmin<uint32_t> (count, (uint32_t) missTraceSize);
    HostJsonWriter w;
    w.beginArray();
    for (uint32_t i = 0; i < shown; ++i)
    {
        const auto& entry = missTrace[(size_t) ((count - shown + i) % missTraceSize)];
        w.beginObject();
        w.key ("msAgo").integer (msSince (entry.ticks.load()));
        w.key ("pos").integer (entry.pos.load());
        w.key ("built").integer (entry.built.load());
        w.key ("frames").integer (entry.frames.load());
        w.key ("cause").integer (entry.cause.load());
        w.key ("seam").fixed (finiteOrZero<double> (entry.seam.load()), 4);
        w.endObject();
    }
    w.endArray();
    return w.str();
}

std::string PluginAudioCallback::schedStatsJson()
{
    const long long position = head.position.load();
    const uint64_t misses = leadMiss.load();
    const uint64_t loopCount = g_leadLoopCount.load();
    const uint64_t loopSum = g_leadLoopSumUs.load();
    const auto flag = [] (bool on) { return on ? 1 : 0; };
    const auto fixed4 = [] (float value) { return finiteOrZero<double> (value); };
    HostJsonWriter w;
    w.beginObject();
    w.key ("queued").integer (queued.load());
    w.key ("dispatched").integer (dispatched.load());
    w.key ("late").integer (late.load());
    w.key ("dropped").integer (dropped.load());
    w.key ("flushed").integer (flushed.load());
    w.key ("gen").integer (generation.load());
    w.key ("midiDropped").integer (midiDropped.load());
    w.key ("pos").integer (position);
    w.key ("leadOn").integer (flag (leadOn.load()));
    w.key ("leadBuilt").integer (leadBuilt.load() - position);
    w.key ("leadMiss").integer (misses);
    w.key ("leadMissFrames").integer (leadMissFrames.load());
    w.key ("leadMissEngage").integer (leadMissEngage.load());
    w.key ("leadMissSteady").integer (leadMissSteady.load());
    w.key ("leadMissMaxFrames").integer (leadMissMaxFrames.load());
    w.key ("leadMissMaxSeam").fixed (fixed4 (leadMissMaxSeam.load()), 4);
    w.key ("lastMissMsAgo").integer (misses == 0 ? -1LL : msSince (lastMissTicks.load()));
    w.key ("lastMissPos").integer (lastMissPos.load());
    w.key ("lastMissBuilt").integer (lastMissBuilt.load());
    w.key ("lastMissFrames").integer (lastMissFrames.load());
    w.key ("lastMissEngage").integer (lastMissEngage.load());
    w.key ("lastMissCause").integer (lastMissCause.load());
    w.key ("lastMissSeam").fixed (fixed4 (lastMissSeam.load()), 4);
    w.key ("leadResetGen").integer (leadResetGen.load());
    w.key ("leadReadyGen").integer (leadReadyGen.load());
    w.key ("resetByCause").raw (causeArrayJson (resetByCause.data()));
    w.key ("leadMissCause").raw (causeArrayJson (leadMissByCause.data()));
    w.key ("leadMissCauseFrames").raw (causeArrayJson (leadMissFramesByCause.data()));
    w.key ("missTrace").raw (missTraceJson());
    w.key ("leadLoopLastUs").integer (g_leadLoopLastUs.load());
    w.key ("leadLoopMaxUs").integer (g_leadLoopMaxUs.exchange (0));
    w.key ("leadLoopAvgUs").integer (loopCount == 0 ? (uint64_t) 0 : loopSum / loopCount);
    w.key ("leadLoopCount").integer (loopCount);
    w.key ("leadLoopSumUs").integer (loopSum);
    w.key ("leadLoopTracks").integer (g_leadLoopTracks.load());
    w.key ("bcast").integer (flag (broadcast.isBroadcasting()));
    w.key ("bcastDropFull").integer (broadcast.droppedFull());
    w.key ("bcastDropNeg").integer (broadcast.droppedNegative());
    w.key ("renderMaxUs").integer (renderMaxUs.exchange (0));
    w.key ("renderOverruns").integer (renderOverruns.load());
    w.key ("playing").integer (flag (head.playing.load()));
    w.endObject();
    return w.str();
}

std::string PluginAudioCallback::metersJson()
{
    const float peakL = pkL.exchange (0.0f), peakR = pkR.exchange (0.0f);
    const double sumL = sumSqL.exchange (0.0), sumR = sumSqR.exchange (0.0);
    const int64_t frames = meterFrames.exchange (0);
    const float peakIn = inPk.exchange (0.0f), peakOut = outPk.exchange (0.0f);
    const double sumIn = inSum.exchange (0.0), sumOut = outSum.exchange (0.0);
    const int64_t stageFrames = stageMeterFrames.exchange (0);
    const float reduction = hostComp.takeGainReductionPeak();
    float levels[SpectrumBank::numBands] {};
    spec.takeLevels (levels);

    HostJsonWriter w;
    const auto meter = [&w] (const char* name, double value, int decimals) {
        w.key (name).fixed (finiteOrZero (value), decimals);
    };
    w.beginObject();
    meter ("pkL", peakL, 4);
    meter ("pkR", peakR, 4);
    meter ("rmsL", rms (sumL, frames), 4);
    meter ("rmsR", rms (sumR, frames), 4);
    meter ("inPk", peakIn, 4);
    meter ("inRms", rms (sumIn, stageFrames), 4);
    meter ("outPk", peakOut, 4);
    meter ("outRms", rms (sumOut, stageFrames), 4);
    meter ("gr", reduction, 2);
    w.key ("spec").beginArray();
    for (int b = 0; b < SpectrumBank::numBands; ++b)
        w.fixed (finiteOrZero<double> (levels[b]), 4);
    w.endArray().endObject();
    return w.str();
}
