#include "rackmond/dsp/NativeChainTelemetry.h"

#include "rackmond/dsp/NativeSpectrumAnalyzer.h"

#include <cmath>
#include <ios>

namespace
{
constexpr int g_framesPerRing = 31;

bool fresh (std::uint64_t frameGeneration, std::uint64_t endFrame, std::uint64_t generation, std::uint64_t now,
            std::uint64_t maxAge)
{
    return frameGeneration == generation && endFrame <= now && now - endFrame <= maxAge;
}

// Non-finite numbers are not JSON.
void number (std::ostream& out, double value)
{
    out << (std::isfinite (value) ? value : 0.0);
}

void pitch (std::ostream& out, double value)
{
    if (std::isfinite (value))
        out << value;
    else
        out << "null";
}

template <typename Values>
void list (std::ostream& out, const Values& values)
{
    out << '[';
    bool first = true;
    for (const auto v : values)
    {
        if (! first)
            out << ',';
        first = false;
        number (out, v);
    }
    out << ']';
}

void writeAnalysis (std::ostream& out, const NativeSpectrumAnalyzer::Result& r)
{
    out << "{\"device\":" << r.device << ",\"generation\":" << r.generation << ",\"revision\":" << r.revision
        << ",\"endFrame\":" << r.endFrame << ",\"sampleRate\":";
    number (out, r.sampleRate);
    out << ",\"maxFrequency\":";
    number (out, r.maxFrequency);
    out << ",\"peaks\":";
    list (out, r.peaks);
    out << ",\"db\":[";
    list (out, r.db[0]);
    out << ',';
    list (out, r.db[1]);
    out << "]}";
}

void writeCompressorFrame (std::ostream& out, const NativeCompressorMeterFrame& f, std::uint64_t generation)
{
    out << "{\"device\":" << f.deviceId << ",\"generation\":" << generation << ",\"endFrame\":" << f.endFrame
        << ",\"sampleRate\":" << f.sampleRate << ",\"frames\":" << f.frames << ",\"latencyFrames\":" << f.latencyFrames
        << ",\"peaks\":";
    const double peaks[] { f.inputPeakLeft,     f.inputPeakRight,     f.outputPeakLeft, f.outputPeakRight,
                           f.gainReductionLeft, f.gainReductionRight, f.detectorPeak };
    list (out, peaks);
    out << '}';
}

void writeTuneFrame (std::ostream& out, const NativeTuneMeterFrame& f, std::uint64_t generation)
{
    out << "{\"device\":" << f.deviceId << ",\"generation\":" << generation << ",\"endFrame\":" << f.endFrame
        << ",\"sampleRate\":" << f.sampleRate << ",\"pitchFrame\":" << f.pitchFrame << ",\"frames\":" << f.frames
        << ",\"latencyFrames\":" << f.latencyFrames << ",\"peaks\":";
    const double peaks[] { f.inputPeakLeft, f.inputPeakRight, f.outputPeakLeft, f.outputPeakRight };
    list (out, peaks);
    out << ",\"detected\":";
    pitch (out, f.detected);
    out << ",\"target\":";
    pitch (out, f.target);
    out << ",\"corrected\":";
    pitch (out, f.corrected);
    out << ",\"confidence\":";
    number (out, f.confidence);
    out << ",\"failed\":" << (f.failed ? "true" : "false") << '}';
}

// Default float formatting (six significant digits, the shorter notation) whatever the caller set.
struct DefaultFormat
{
    explicit DefaultFormat (std::ostream& s) : stream (s), flags (s.flags()), precision (s.precision())
    {
        stream.flags (std::ios::dec);
        stream.precision (6);
    }
    ~DefaultFormat()
    {
        stream.flags (flags);
        stream.precision (precision);
    }
    std::ostream& stream;
    std::ios::fmtflags flags;
    std::streamsize precision;
};
} // namespace

void writeNativeChainTelemetry (std::ostream& out, NativeDeviceChain& chain, std::uint64_t generation,
                                std::uint64_t now, std::uint64_t maxAge)
{
    writeNativeChainTelemetry (out, chain, generation, now, maxAge, maxAge);
}

void writeNativeChainTelemetry (std::ostream& out, NativeDeviceChain& chain, std::uint64_t generation,
                                std::uint64_t now, std::uint64_t analysisMaxAge, std::uint64_t meterMaxAge)
{
    static NativeAnalysisWindow analysisWindow;
    static NativeSpectrumAnalyzer analyzer;
    const DefaultFormat format (out);

    out << ",\"deviceAnalysis\":[";
    bool first = true;
    for (std::uint32_t s = 0; s < NativeDeviceChain::slotCount; ++s)
    {
        if (! chain.analysis (s).takeFresh (analysisWindow, generation, now, analysisMaxAge))
            continue;
        if (! first)
            out << ',';
        first = false;
        writeAnalysis (out, analyzer.analyze (analysisWindow));
    }

    out << "],\"compressorMeters\":[";
    first = true;
    for (std::uint32_t s = 0; s < NativeDeviceChain::slotCount; ++s)
    {
        NativeCompressorMeterFrame frame;
        for (int n = 0; n < g_framesPerRing && chain.compressor (s).popMeterFrame (frame); ++n)
        {
            if (frame.frames == 0 || ! fresh (frame.generation, frame.endFrame, generation, now, meterMaxAge))
                continue;
            if (! first)
                out << ',';
            first = false;
            writeCompressorFrame (out, frame, generation);
        }
    }

    out << "],\"tuneMeters\":[";
    first = true;
    for (std::uint32_t s = 0; s < NativeDeviceChain::slotCount; ++s)
    {
        NativeTuneMeterFrame frame;
        for (int n = 0; n < g_framesPerRing && chain.tuneTap (s).popMeterFrame (frame); ++n)
        {
            if (frame.frames == 0 || frame.pitchFrame > now
                || ! fresh (frame.generation, frame.endFrame, generation, now, meterMaxAge))
                continue;
            if (! first)
                out << ',';
            first = false;
            writeTuneFrame (out, frame, generation);
        }
    }
    out << ']';
}
