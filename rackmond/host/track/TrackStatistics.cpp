// The statistics objects of a track's renderer: "sched_stats" and "track_meters". Counters are
// atomics the render and lead threads update; values that reset on read are taken by exchange.
#include "rackmond/host/track/TrackStatistics.h"

#include "rackmond/base/HostJsonWriter.h"
#include "rackmond/host/core/HostSampleGuard.h"
#include "rackmond/host/track/PluginAudioCallback.h"

#include <cmath>
#include <cstdio>

// One set for the whole process, not per track: each track's report shows the same loop figures,
// and whichever report comes first clears the maximum for the others.
std::atomic<uint64_t> g_leadLoopLastUs { 0 };
std::atomic<uint64_t> g_leadLoopMaxUs { 0 };
std::atomic<uint64_t> g_leadLoopSumUs { 0 };
std::atomic<uint64_t> g_leadLoopCount { 0 };
std::atomic<uint32_t> g_leadLoopTracks { 0 };

namespace
{
// Root mean square from a sum of squares: a sum of 8 over 32 frames gives 0.5. No frames gives 0
// instead of a division by zero, and a sum below zero is raised to 0 before the root.
double rms (double sum, int64_t frames)
{
    return frames > 0 ? std::sqrt (juce::jmax (0.0, sum) / (double) frames) : 0.0;
}

long long msSince (int64_t ticks)
{
    const auto perSecond = juce::Time::getHighResolutionTicksPerSecond();
    if (perSecond <= 0)
        return -1;
    // Multiplies before dividing to keep the milliseconds: at 1,000,000 ticks per second, 2,500
    // ticks give 2, where dividing first would give 0.
    return (long long) ((juce::Time::getHighResolutionTicks() - ticks) * 1000 / perSecond);
}
} // namespace

// Writes the value for a key the caller has just written. The index is the LeadResetCause value, 0
// to 5, so the array passed must hold at least six counters, and a new cause needs this bound and
// the counter arrays to grow together.
void PluginAudioCallback::writeCauseArray (HostJsonWriter& w, const std::atomic<uint64_t>* counters)
{
    w.beginArray();
    for (int c = 0; c < 6; ++c)
        w.integer (counters[c].load());
    w.endArray();
}

void PluginAudioCallback::writeMissTrace (HostJsonWriter& w) const
{
    // TrackLead::read raises this count after filling an entry, so the slots below it have been
    // written at least once.
    const uint32_t count = misses.missTraceCount.load();
    const uint32_t shown = juce::jmin<uint32_t> (count, (uint32_t) TrackLead::missTraceSize);
    w.beginArray();
    for (uint32_t i = 0; i < shown; ++i)
    {
        // Lists the traced misses oldest first. After 20 misses the 16 slots hold numbers 4 to 19,
        // so the walk starts at slot 4, wraps after slot 15 and ends at slot 3; after 5 misses it
        // is simply slots 0 to 4.
        const auto& entry = misses.missTrace[(size_t) ((count - shown + i) % TrackLead::missTraceSize)];
        w.beginObject();
        w.key ("msAgo").integer (msSince (entry.ticks.load()));
        w.key ("pos").integer (entry.pos.load());
        // Already relative to the start of the block that missed, unlike pos, which is absolute; a
        // negative value means the lead had not even reached that block.
        w.key ("built").integer (entry.built.load());
        w.key ("frames").integer (entry.frames.load());
        w.key ("cause").integer (entry.cause.load());
        w.key ("seam").fixed (finiteOrZero<double> (entry.seam.load()), 4);
        w.endObject();
    }
    w.endArray();
}

// Adds members to an object the caller has opened and will close. The miss and reset counters are
// only loaded and keep running; the two maxima taken by exchange start again from 0 with each
// report.
void PluginAudioCallback::writeSchedStatsMembers (HostJsonWriter& w)
{
    // Read once, so pos and leadBuilt refer to the same play head: a lead built to 9000 with the
    // head at 8000 is reported as 1000 frames ahead.
    const long long position = head.position.load();
    const uint64_t missCount = misses.leadMiss.load();
    const uint64_t loopCount = g_leadLoopCount.load();
    const uint64_t loopSum = g_leadLoopSumUs.load();
    const auto flag = [] (bool on) { return on ? 1 : 0; };
    const auto fixed4 = [] (float value) { return finiteOrZero<double> (value); };
    w.key ("queued").integer (queued.load());
    w.key ("dispatched").integer (dispatched.load());
    w.key ("late").integer (late.load());
    w.key ("dropped").integer (dropped.load());
    w.key ("flushed").integer (flushed.load());
    w.key ("gen").integer (generation.load());
    w.key ("midiDropped").integer (midiDropped.load());
    w.key ("pos").integer (position);
    w.key ("leadOn").integer (flag (lead.leadOn.load()));
    w.key ("leadBuilt").integer (lead.leadBuilt.load() - position);
    w.key ("leadMiss").integer (missCount);
    w.key ("leadMissFrames").integer (misses.leadMissFrames.load());
    w.key ("leadMissEngage").integer (misses.leadMissEngage.load());
    w.key ("leadMissSteady").integer (misses.leadMissSteady.load());
    w.key ("leadMissMaxFrames").integer (misses.leadMissMaxFrames.load());
    w.key ("leadMissMaxSeam").fixed (fixed4 (misses.leadMissMaxSeam.load()), 4);
    // Before the first miss the stored ticks are still 0 and would give a meaningless age, so -1
    // stands for no miss.
    w.key ("lastMissMsAgo").integer (missCount == 0 ? -1LL : msSince (misses.lastMissTicks.load()));
    w.key ("lastMissPos").integer (misses.lastMissPos.load());
    w.key ("lastMissBuilt").integer (misses.lastMissBuilt.load());
    w.key ("lastMissFrames").integer (misses.lastMissFrames.load());
    w.key ("lastMissEngage").integer (misses.lastMissEngage.load());
    w.key ("lastMissCause").integer (misses.lastMissCause.load());
    w.key ("lastMissSeam").fixed (fixed4 (misses.lastMissSeam.load()), 4);
    // A generation above the ready one means the lead has not yet rendered since the latest reset;
    // misses in that state are counted under the reset's cause, the others under cause 0.
    w.key ("leadResetGen").integer (lead.resets.leadResetGen.load());
    w.key ("leadReadyGen").integer (lead.resets.leadReadyGen.load());
    writeCauseArray (w.key ("resetByCause"), lead.resets.resetByCause.data());
    writeCauseArray (w.key ("leadMissCause"), misses.leadMissByCause.data());
    writeCauseArray (w.key ("leadMissCauseFrames"), misses.leadMissFramesByCause.data());
    writeMissTrace (w.key ("missTrace"));
    w.key ("leadLoopLastUs").integer (g_leadLoopLastUs.load());
    w.key ("leadLoopMaxUs").integer (g_leadLoopMaxUs.exchange (0));
    // Whole microseconds over the entire run, rounded down: a sum of 1000 over 3 loops gives 333.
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
}

// Takes the peaks, sums and frame counts by exchange, so each call covers the time since the one
// before. Two callers would split the readings between them.
std::string PluginAudioCallback::metersJson()
{
    const float peakL = meters.pkL.exchange (0.0f), peakR = meters.pkR.exchange (0.0f);
    const double sumL = meters.sumSqL.exchange (0.0), sumR = meters.sumSqR.exchange (0.0);
    const int64_t frames = meters.meterFrames.exchange (0);
    const float peakIn = meters.inPk.exchange (0.0f), peakOut = meters.outPk.exchange (0.0f);
    const double sumIn = meters.inSum.exchange (0.0), sumOut = meters.outSum.exchange (0.0);
    // The in and out sums have their own frame count, separate from the one for left and right;
    // each RMS must be divided by the count that belongs to its sum.
    const int64_t stageFrames = meters.stageMeterFrames.exchange (0);
    const float reduction = hostComp.takeGainReductionPeak();
    float levels[BandLevelMeter::numBands] {};
    spec.takeLevels (levels);

    HostJsonWriter w;
    const auto meter = [&w] (const char* name, double value, int decimals) {
        // JSON has no form for NaN or infinity, so such a value is written as 0 to keep the object
        // readable.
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
    for (int b = 0; b < BandLevelMeter::numBands; ++b)
        w.fixed (finiteOrZero<double> (levels[b]), 4);
    w.endArray().endObject();
    return w.take();
}
