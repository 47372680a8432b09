/*
 * Drains what a rack's slots have waiting for the status thread and turns the current part of it
 * into JSON. Each of the three arrays is built by walking the slots in index order, taking items
 * out, testing generation and age, and handing those that pass to the writer function for their
 * kind. Taking an item removes it whether or not it is written, so a second call does not see it
 * again. The stream overload only wraps the one that takes a writer, where all the work is done.
 */
#include "rackmond/dsp/NativeChainTelemetry.h"

#include "rackmond/base/HostJsonWriter.h"
#include "rackmond/dsp/NativeCompressor.h"
#include "rackmond/dsp/NativeDeviceAnalysis.h"
#include "rackmond/dsp/NativeDeviceChain.h"
#include "rackmond/dsp/NativeTuneMeterTap.h"
#include "rackmond/dsp/NativeSpectrumAnalyzer.h"

#include <cmath>
#include <ostream>

namespace
{
// Most meter frames taken from one slot in a call, which bounds the loops even if the audio thread
// keeps pushing while they drain.
constexpr int g_framesPerRing = 31;

bool fresh (std::uint64_t frameGeneration, std::uint64_t endFrame, std::uint64_t generation, std::uint64_t now,
            std::uint64_t maxAge)
{
    // The order matters: the subtraction is unsigned and would wrap for an end frame after now.
    // With now 48000 and maxAge 4800, end frame 43200 passes, while 43199 and 48001 fail.
    return frameGeneration == generation && endFrame <= now && now - endFrame <= maxAge;
}

// Non-finite numbers are not JSON.
void number (HostJsonWriter& w, double value)
{
    w.number (std::isfinite (value) ? value : 0.0);
}

// Unlike number(), writes null for a non-finite pitch, so that it cannot be read as a pitch of 0.
void pitch (HostJsonWriter& w, double value)
{
    if (std::isfinite (value))
        w.number (value);
    else
        w.raw ("null");
}

// A non-finite element becomes 0 rather than being dropped, so the later ones keep their
// positions.
template <typename Values>
void list (HostJsonWriter& w, const Values& values)
{
    w.beginArray();
    for (const auto v : values)
        number (w, v);
    w.endArray();
}

void writeAnalysis (HostJsonWriter& w, const NativeSpectrumAnalyzer::Result& r)
{
    w.beginObject()
        .key ("device").integer (r.device)
        .key ("generation").integer (r.generation)
        .key ("revision").integer (r.revision)
        .key ("endFrame").integer (r.endFrame);
    number (w.key ("sampleRate"), r.sampleRate);
    number (w.key ("maxFrequency"), r.maxFrequency);
    list (w.key ("peaks"), r.peaks);
    w.key ("db").beginArray();
    list (w, r.db[0]);
    list (w, r.db[1]);
    w.endArray().endObject();
}

// Expects an object already opened by the caller, who also closes it. The generation passed in
// equals the frame's own, since fresh() has compared them.
void writeFrameHead (HostJsonWriter& w, const NativeDeviceMeterFrame& f, std::uint64_t generation)
{
    w.key ("device").integer (f.deviceId)
        .key ("generation").integer (generation)
        .key ("endFrame").integer (f.endFrame)
        .key ("sampleRate").integer (f.sampleRate);
}

void writeCompressorFrame (HostJsonWriter& w, const NativeCompressorMeterFrame& f, std::uint64_t generation)
{
    writeFrameHead (w.beginObject(), f, generation);
    w.key ("frames").integer (f.frames).key ("latencyFrames").integer (f.latencyFrames);
    // The JSON gives these values no names, so their order is part of the format.
    const double peaks[] { f.inputPeakLeft,     f.inputPeakRight,     f.outputPeakLeft, f.outputPeakRight,
                           f.gainReductionLeft, f.gainReductionRight, f.detectorPeak };
    list (w.key ("peaks"), peaks);
    w.endObject();
}

void writeTuneFrame (HostJsonWriter& w, const NativeTuneMeterFrame& f, std::uint64_t generation)
{
    writeFrameHead (w.beginObject(), f, generation);
    w.key ("pitchFrame").integer (f.pitchFrame).key ("frames").integer (f.frames).key ("latencyFrames").integer (f.latencyFrames);
    const double peaks[] { f.inputPeakLeft, f.inputPeakRight, f.outputPeakLeft, f.outputPeakRight };
    list (w.key ("peaks"), peaks);
    pitch (w.key ("detected"), f.detected);
    pitch (w.key ("target"), f.target);
    pitch (w.key ("corrected"), f.corrected);
    number (w.key ("confidence"), f.confidence);
    w.key ("failed").boolean (f.failed).endObject();
}
} // namespace

void writeNativeChainTelemetry (std::ostream& out, NativeDeviceChain& chain, std::uint64_t generation,
                                std::uint64_t now, std::uint64_t maxAge)
{
    HostJsonWriter w;
    writeNativeChainTelemetry (w.continueObject(), chain, generation, now, maxAge, maxAge);
    out << w.str();
}

void writeNativeChainTelemetry (HostJsonWriter& w, NativeDeviceChain& chain, std::uint64_t generation,
                                std::uint64_t now, std::uint64_t analysisMaxAge, std::uint64_t meterMaxAge)
{
    // Static because the samples alone take 4 x 4096 floats, 64 KiB, which is a lot of stack.
    static NativeAnalysisWindow analysisWindow;
    static NativeSpectrumAnalyzer analyzer;

    w.key ("deviceAnalysis").beginArray();
    for (std::uint32_t s = 0; s < NativeDeviceChain::slotCount; ++s)
        if (chain.analysis (s).takeFresh (analysisWindow, generation, now, analysisMaxAge))
            writeAnalysis (w, analyzer.analyze (analysisWindow));
    w.endArray();

    w.key ("compressorMeters").beginArray();
    for (std::uint32_t s = 0; s < NativeDeviceChain::slotCount; ++s)
    {
        NativeCompressorMeterFrame frame;
        // The count is tested before the pop, so a 32nd frame stays queued instead of being popped
        // and lost. Rejected frames count towards the limit too.
        for (int n = 0; n < g_framesPerRing && chain.compressor (s).popMeterFrame (frame); ++n)
            if (frame.frames != 0 && fresh (frame.generation, frame.endFrame, generation, now, meterMaxAge))
                writeCompressorFrame (w, frame, generation);
    }
    w.endArray();

    w.key ("tuneMeters").beginArray();
    for (std::uint32_t s = 0; s < NativeDeviceChain::slotCount; ++s)
    {
        NativeTuneMeterFrame frame;
        // The age limit applies to endFrame alone; an old pitchFrame does not reject the frame.
        for (int n = 0; n < g_framesPerRing && chain.tuneTap (s).popMeterFrame (frame); ++n)
            if (frame.frames != 0 && frame.pitchFrame <= now
                && fresh (frame.generation, frame.endFrame, generation, now, meterMaxAge))
                writeTuneFrame (w, frame, generation);
    }
    w.endArray();
}
