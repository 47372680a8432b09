// The statistics objects of a track's renderer: "sched_stats" and "track_meters". Counters are
// atomics the render and lead threads update; values that reset on read are taken by exchange.
#include "rackmond/host/EngineGlobals.h"
#include "rackmond/host/PluginAudioCallback.h"

#include <cmath>
#include <cstdio>

namespace
{
// Builds two JSON objects by hand as strings: small helpers format one number or append one
// member, and the two report methods chain them. Neither report is a snapshot, since each atomic
// is read on its own while other threads may go on updating, so figures printed side by side can
// be an update apart. Some maxima, peaks and sums are swapped for zero as they are read. Those
// cover the time since the previous report, and two readers would split them between them.
std::string fixed (double value, int decimals)
{
    // JSON has no spelling for NaN or infinity; printed as they are they would make the whole
    // object unparsable, so they become 0.
    if (! std::isfinite (value))
        value = 0.0;
    char text[64];
    std::snprintf (text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Appends "name":value, after a comma unless the object has just begun.
void member (std::string& out, const char* name, const std::string& value)
{
    // `out` must already hold the opening brace, as back() on an empty string is undefined. From
    // "{", adding a=1 and then b=2 gives {"a":1,"b":2. Name and value go in unescaped, so the
    // value must already be JSON text.
    if (out.back() != '{')
        out += ',';
    out += '"';
    out += name;
    out += "\":";
    out += value;
}

// Meant for integers: a floating-point value would get six decimals and miss the non-finite check
// in `fixed`.
template <typename T> std::string number (T value)
{
    return std::to_string (value);
}

// `sum` is a sum of squares: 0.5 over 2 frames gives sqrt (0.25) = 0.5. With no frames the result
// is 0, not a division by zero, and a negative sum counts as 0.
double rms (double sum, int64_t frames)
{
    return frames > 0 ? std::sqrt (juce::jmax (0.0, sum) / (double) frames) : 0.0;
}

long long msSince (int64_t ticks)
{
    const auto perSecond = juce::Time::getHighResolutionTicksPerSecond();
    if (perSecond <= 0)
        return -1;
    // Multiplying before dividing keeps the milliseconds: at 1,000,000,000 ticks a second,
    // 2,500,000 ticks give 2, where dividing first would give 0.
    return (long long) ((juce::Time::getHighResolutionTicks() - ticks) * 1000 / perSecond);
}
} // namespace

// The length is not checked, so the caller must pass at least six counters. Their order is kept,
// and a reader tells them apart by position alone.
std::string PluginAudioCallback::causeArrayJson (const std::atomic<uint64_t>* counters)
{
    std::string out = "[";
    for (int c = 0; c < 6; ++c)
    {
        if (c > 0)
            out += ",";
        out += number (counters[c].load());
    }
    out += "]";
    return out;
}

std::string PluginAudioCallback::missTraceJson() const
{
    const uint32_t count = missTraceCount.load();
    const uint32_t shown = juce::jmin<uint32_t> (count, (uint32_t) missTraceSize);
    std::string out = "[";
    for (uint32_t i = 0; i < shown; ++i)
    {
        // The count runs on while the slot wraps, so this walks from the oldest kept entry to the
        // newest. With 8 slots and a count of 10, i = 0 reads slot 2 and i = 7 reads slot 1; with
        // a count of 3, slots 0 to 2 are read.
        const auto& entry = missTrace[(size_t) ((count - shown + i) % missTraceSize)];
        if (i > 0)
            out += ",";
        out += "{";
        member (out, "msAgo", number (msSince (entry.ticks.load())));
        member (out, "pos", number (entry.pos.load()));
        member (out, "built", number (entry.built.load()));
        member (out, "frames", number (entry.frames.load()));
        member (out, "cause", number (entry.cause.load()));
        member (out, "seam", fixed (entry.seam.load(), 4));
        out += "}";
    }
    out += "]";
    return out;
}

std::string PluginAudioCallback::schedStatsJson()
{
    // Loaded once, so that "pos" and the "leadBuilt" distance measured from it agree.
    const long long position = head.position.load();
    const uint64_t misses = leadMiss.load();
    // Count and sum are held in locals so that the average printed below matches the two values
    // printed beside it.
    const uint64_t loopCount = g_leadLoopCount.load();
    const uint64_t loopSum = g_leadLoopSumUs.load();
    std::string out = "{";
    const auto add = [&out] (const char* name, const std::string& value) { member (out, name, value); };
    add ("queued", number (queued.load()));
    add ("dispatched", number (dispatched.load()));
    add ("late", number (late.load()));
    add ("dropped", number (dropped.load()));
    add ("flushed", number (flushed.load()));
    add ("gen", number (generation.load()));
    add ("midiDropped", number (midiDropped.load()));
    add ("pos", number (position));
    add ("leadOn", leadOn.load() ? "1" : "0");
    // Given relative to the play position: built up to 5,000 at position 4,488 prints 512, and a
    // negative number means it lies behind. "lastMissBuilt" is printed as stored instead.
    add ("leadBuilt", number (leadBuilt.load() - position));
    add ("leadMiss", number (misses));
    add ("leadMissFrames", number (leadMissFrames.load()));
    add ("leadMissEngage", number (leadMissEngage.load()));
    add ("leadMissSteady", number (leadMissSteady.load()));
    add ("leadMissMaxFrames", number (leadMissMaxFrames.load()));
    add ("leadMissMaxSeam", fixed (leadMissMaxSeam.load(), 4));
    // Before the first miss there is no time to measure from, so -1 stands for "none".
    add ("lastMissMsAgo", number (misses == 0 ? -1LL : msSince (lastMissTicks.load())));
    add ("lastMissPos", number (lastMissPos.load()));
    add ("lastMissBuilt", number (lastMissBuilt.load()));
    add ("lastMissFrames", number (lastMissFrames.load()));
    add ("lastMissEngage", number (lastMissEngage.load()));
    add ("lastMissCause", number (lastMissCause.load()));
    add ("lastMissSeam", fixed (lastMissSeam.load(), 4));
    add ("leadResetGen", number (leadResetGen.load()));
    add ("leadReadyGen", number (leadReadyGen.load()));
    add ("resetByCause", causeArrayJson (resetByCause.data()));
    add ("leadMissCause", causeArrayJson (leadMissByCause.data()));
    add ("leadMissCauseFrames", causeArrayJson (leadMissFramesByCause.data()));
    add ("missTrace", missTraceJson());
    add ("leadLoopLastUs", number (g_leadLoopLastUs.load()));
    // Reading starts a new maximum, while the count and sum are left alone, so the average spans
    // more than this maximum does.
    add ("leadLoopMaxUs", number (g_leadLoopMaxUs.exchange (0)));
    add ("leadLoopAvgUs", number (loopCount == 0 ? (uint64_t) 0 : loopSum / loopCount));
    add ("leadLoopCount", number (loopCount));
    add ("leadLoopSumUs", number (loopSum));
    add ("leadLoopTracks", number (g_leadLoopTracks.load()));
    add ("bcast", broadcast.isBroadcasting() ? "1" : "0");
    add ("bcastDropFull", number (broadcast.droppedFull()));
    add ("bcastDropNeg", number (broadcast.droppedNegative()));
    add ("renderMaxUs", number (renderMaxUs.exchange (0)));
    add ("renderOverruns", number (renderOverruns.load()));
    add ("playing", head.playing.load() ? "1" : "0");
    out += "}";
    return out;
}

std::string PluginAudioCallback::metersJson()
{
    // exchange reads and clears in one step, so an update cannot fall between the two and be lost.
    // All values are taken before any text is formatted, which keeps the reads close together.
    const float peakL = pkL.exchange (0.0f), peakR = pkR.exchange (0.0f);
    const double sumL = sumSqL.exchange (0.0), sumR = sumSqR.exchange (0.0);
    const int64_t frames = meterFrames.exchange (0);
    const float peakIn = inPk.exchange (0.0f), peakOut = outPk.exchange (0.0f);
    const double sumIn = inSum.exchange (0.0), sumOut = outSum.exchange (0.0);
    // The in and out sums have their own frame count; dividing them by `frames` would give a wrong
    // RMS.
    const int64_t stageFrames = stageMeterFrames.exchange (0);
    const float reduction = hostComp.takeGainReductionPeak();
    float levels[SpectrumBank::numBands] {};
    spec.takeLevels (levels);

    std::string out = "{";
    member (out, "pkL", fixed (peakL, 4));
    member (out, "pkR", fixed (peakR, 4));
    member (out, "rmsL", fixed (rms (sumL, frames), 4));
    member (out, "rmsR", fixed (rms (sumR, frames), 4));
    member (out, "inPk", fixed (peakIn, 4));
    member (out, "inRms", fixed (rms (sumIn, stageFrames), 4));
    member (out, "outPk", fixed (peakOut, 4));
    member (out, "outRms", fixed (rms (sumOut, stageFrames), 4));
    member (out, "gr", fixed (reduction, 2));
    // Only the opening bracket goes in as the value; the loop adds the levels and the last append
    // closes both array and object.
    member (out, "spec", "[");
    for (int b = 0; b < SpectrumBank::numBands; ++b)
    {
        if (b > 0)
            out += ",";
        out += fixed (levels[b], 4);
    }
    out += "]}";
    return out;
}
