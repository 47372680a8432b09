// EQ analysis capture, the spectrum analyser and the rack telemetry JSON.
#include "rackmond/dsp/NativeChainTelemetry.h"
#include "rackmond/dsp/NativeDeviceAnalysis.h"
#include "rackmond/dsp/NativeDeviceChain.h"
#include "rackmond/dsp/NativeSpectrumAnalyzer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cfloat>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{
constexpr double g_pi = 3.14159265358979323846;
// The complete fragment when there is nothing to report. It is compared as text, so the key order
// and the leading comma are part of the check.
const std::string g_empty = ",\"deviceAnalysis\":[],\"compressorMeters\":[],\"tuneMeters\":[]";

// Fills both input channels with the same sine and leaves the output channels as constructed. The
// identity values are arbitrary but distinct, so a test can tell which field was copied where. The
// rate also enters the phase, so a NAN rate makes every sample NaN too.
std::unique_ptr<NativeAnalysisWindow> sineWindow (double rate, double frequency, double amplitude)
{
    auto w = std::make_unique<NativeAnalysisWindow>();
    w->device = 3;
    w->generation = 2;
    w->revision = 5;
    w->endFrame = 9000;
    w->sampleRate = rate;
    for (std::uint32_t k = 0; k < NativeAnalysisWindow::frames; ++k)
        w->samples[0][k] = w->samples[1][k] = static_cast<float> (amplitude * std::sin (2 * g_pi * frequency * k / rate));
    return w;
}

// The band whose centre is nearest to f.
int bandOf (double f, double maxFrequency)
{
    // The 128 centres are spaced evenly in log frequency, with index 0 at 20 Hz and 127 at the
    // maximum. For 1500 Hz and a maximum of 20000, 127 * ln 75 / ln 1000 is 79.4, so the band is
    // 79.
    return static_cast<int> (std::lround (127 * std::log (f / 20) / std::log (maxFrequency / 20)));
}

std::string telemetry (NativeDeviceChain& chain, std::uint64_t generation, std::uint64_t now, std::uint64_t maxAge)
{
    std::ostringstream out;
    writeNativeChainTelemetry (out, chain, generation, now, maxAge);
    return out.str();
}

// Parses with exceptions on, so a malformed fragment fails the calling test at once. The dummy
// member makes the fragment's leading comma valid.
nlohmann::json parsed (const std::string& fragment)
{
    return nlohmann::json::parse ("{\"x\":0" + fragment + "}");
}

NativeChainSettings oneDevice (std::uint64_t revision, std::uint64_t id, std::uint32_t kind)
{
    NativeChainSettings s;
    s.revision = revision;
    s.count = 1;
    s.devices[0].id = id;
    s.devices[0].kind = kind;
    s.devices[0].eq.bypass = false;
    return s;
}

// Feeds the rack a sine in blocks, stamped with generation 1 and running end frames from `clock`.
void feed (NativeDeviceChain& chain, int frames, std::uint64_t& clock, int block = 512, double level = 0.5)
{
    // Holds the largest block a caller may ask for: a block above 2048 would write past its end.
    std::vector<float> in (2048);
    for (int pos = 0; pos < frames; pos += block)
    {
        // The last block may be short: 48000 frames in blocks of 512 are 93 full blocks and one of
        // 384.
        const int n = std::min (block, frames - pos);
        for (int i = 0; i < n; ++i)
            in[static_cast<std::size_t> (i)] = static_cast<float> (level * std::sin (0.05 * static_cast<double> (clock + i)));
        // Moved on only after the samples are made, so the sine starts from the block's first
        // frame while process gets its end frame. The caller keeps the clock, so phase and frame
        // numbers continue from one feed to the next.
        clock += static_cast<std::uint64_t> (n);
        // A failed ASSERT returns from this helper only; the calling test carries on with a clock
        // that stopped early.
        ASSERT_TRUE (chain.process (in.data(), in.data(), n, 1, clock, nullptr));
    }
}
} // namespace

TEST (SpectrumAnalyzer, SilenceIsTheFloorEverywhere)
{
    NativeSpectrumAnalyzer analyzer;
    NativeAnalysisWindow window;
    window.sampleRate = 48000;
    window.device = 4;
    const auto r = analyzer.analyze (window);
    EXPECT_EQ (r.device, 4u);
    for (const auto& side : r.db)
        for (float v : side)
            ASSERT_EQ (v, -120.0f);
    for (float p : r.peaks)
        EXPECT_EQ (p, 0.0f);
}

TEST (SpectrumAnalyzer, AFullScaleSineReadsZeroDbInItsBand)
{
    NativeSpectrumAnalyzer analyzer;
    // At 32 samples a cycle the sine completes 128 whole cycles in the 4096 frame window, and
    // sample 8 falls on its crest, which is why the peak can be held to 1.
    const auto window = sineWindow (48000, 1500, 1.0); // exactly bin 128
    const auto r = analyzer.analyze (*window);
    EXPECT_EQ (r.maxFrequency, 20000);
    const int band = bandOf (1500, 20000);
    EXPECT_NEAR (r.db[0][static_cast<std::size_t> (band)], 0.0, 0.01) << "each channel adds half the power";
    // Band 10 is centred near 34 Hz, far below the tone in band 79.
    EXPECT_LT (r.db[0][10], -60.0f) << "far from the tone";
    EXPECT_EQ (r.db[1][static_cast<std::size_t> (band)], -120.0f) << "the output side is silent";
    EXPECT_NEAR (r.peaks[0], 1.0, 1e-3);
    EXPECT_NEAR (r.peaks[1], 1.0, 1e-3);
    EXPECT_EQ (r.peaks[2], 0.0f);
    EXPECT_EQ (r.device, 3u);
    EXPECT_EQ (r.generation, 2u);
    EXPECT_EQ (r.revision, 5u);
    EXPECT_EQ (r.endFrame, 9000u);
}

TEST (SpectrumAnalyzer, MaximumFrequencyAndBadRates)
{
    struct Case
    {
        double rate, maxFrequency;
        bool identity;
    };
    NativeSpectrumAnalyzer analyzer;
    // The maximum is half the rate, capped at 20000: 44100 would allow 22050 and gets the cap,
    // 32000 gives 16000. 8000 is the lowest rate accepted here; a refused rate reports 20000 and
    // device 0.
    for (const auto& c : std::vector<Case> { { 44100, 20000, true }, { 32000, 16000, true }, { 8000, 4000, true },
                                             { 7999, 20000, false }, { NAN, 20000, false } })
    {
        const auto window = sineWindow (c.rate, 440, 0.5);
        const auto r = analyzer.analyze (*window);
        EXPECT_EQ (r.maxFrequency, c.maxFrequency) << c.rate;
        EXPECT_EQ (r.device, c.identity ? 3u : 0u) << c.rate;
        if (! c.identity)
        {
            EXPECT_EQ (r.db[0][static_cast<std::size_t> (bandOf (440, 20000))], -120.0f);
        }
    }
}

TEST (SpectrumAnalyzer, AnOverflowingBinIsStillAFiniteLevel)
{
    NativeSpectrumAnalyzer analyzer;
    auto window = sineWindow (48000, 1500, 1.0);
    window->samples[0].fill (FLT_MAX);
    // A constant has its energy at 0 Hz, but a single huge sample spreads over the whole spectrum.
    // This one lifts the band at 1500 Hz far above 100 dB, where the left channel alone would not.
    window->samples[1][17] = -FLT_MAX;
    const auto r = analyzer.analyze (*window);
    for (const auto& side : r.db)
        for (float v : side)
            ASSERT_TRUE (std::isfinite (v));
    EXPECT_GT (r.db[0][bandOf (1500, 20000)], 100.0f);
}

TEST (DeviceAnalysis, CaptureRefusesBadBlocks)
{
    auto analysis = std::make_unique<NativeDeviceAnalysis>();
    // One sample more than the largest block capture accepts, so the oversized call still points
    // at real memory.
    std::vector<float> in (2049, 0.1f);
    const float* p = in.data();
    EXPECT_FALSE (analysis->capture (p, p, p, p, 16, 1, 1, 1, 16)) << "not prepared";
    analysis->prepare (48000);
    EXPECT_TRUE (analysis->capture (p, p, p, p, 16, 1, 1, 1, 16));
    EXPECT_FALSE (analysis->capture (p, p, p, p, 16, 0, 1, 1, 32)) << "device 0";
    EXPECT_FALSE (analysis->capture (p, p, p, p, 2049, 1, 1, 1, 4096)) << "too many frames";
    EXPECT_FALSE (analysis->capture (p, p, p, p, -1, 1, 1, 1, 4096)) << "negative frames";
    // A block of 16 frames ending at 15 would have to start before frame 0, which an unsigned
    // counter cannot express.
    EXPECT_FALSE (analysis->capture (p, p, p, p, 16, 1, 1, 1, 15)) << "end frame before the block's start";
    // The last accepted block ended at 16 and this one starts at 32. A gap is no reason for
    // refusal; it only restarts the window, as the next test shows.
    EXPECT_TRUE (analysis->capture (nullptr, nullptr, nullptr, nullptr, 16, 1, 1, 1, 48)) << "null channels store 0";
}

TEST (DeviceAnalysis, WindowsAreWholeStreamsAndTheReaderSetsThePace)
{
    auto analysis = std::make_unique<NativeDeviceAnalysis>();
    analysis->prepare (48000);
    std::vector<float> block (1024);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<float> (i % 64) / 64.0f;
    const float* b = block.data();
    auto window = std::make_unique<NativeAnalysisWindow>();
    std::uint64_t end = 0;
    const auto push = [&] (std::uint64_t device, std::uint64_t generation, std::uint64_t gap = 0) {
        // The gap is added ahead of the block, so the block starts that many frames after the
        // previous one ended.
        end += 1024 + gap;
        ASSERT_TRUE (analysis->capture (b, b, b, b, 1024, device, generation, 9, end));
    };
    // Three blocks, a gap, then four continuous blocks: the gap restarts the window.
    for (int i = 0; i < 3; ++i)
        push (1, 1);
    // The three blocks before the gap are discarded, and this block with the three after it makes
    // the 4096 frames of a window. Had the gap been ignored, the window would have ended at the
    // first block after it.
    push (1, 1, 100);
    for (int i = 0; i < 3; ++i)
        push (1, 1);
    ASSERT_TRUE (analysis->takeFresh (*window, 1, end, 100000));
    EXPECT_EQ (window->endFrame, end);
    EXPECT_EQ (window->revision, 9u);
    EXPECT_EQ (window->device, 1u);
    EXPECT_FALSE (analysis->takeFresh (*window, 1, end, 100000)) << "consumed";
    // Another device or generation restarts the window too.
    push (1, 1);
    // The runs of one device and generation are one, two and three blocks long, each short of the
    // four a window needs.
    push (2, 1);
    push (2, 1);
    push (2, 2);
    push (2, 2);
    push (2, 2);
    EXPECT_FALSE (analysis->takeFresh (*window, 1, end, 100000)) << "no window of generation 1 completed";

    // With no reader two windows are stored and every further one is dropped.
    const auto droppedBefore = analysis->droppedWindows();
    // With the three blocks above, 23 blocks of this stream have run. Windows ending at blocks 4
    // and 8 are stored, those ending at 12, 16 and 20 are dropped. The sixth is three blocks in
    // and not counted yet.
    for (int i = 0; i < 4 * 5; ++i)
        push (2, 2);
    EXPECT_EQ (analysis->droppedWindows() - droppedBefore, 3u);
    ASSERT_TRUE (analysis->takeFresh (*window, 2, end, 1000000));
    // The newer stored window ended at block 8 of 23, hence 15 blocks back. Taking it also frees
    // the older one.
    EXPECT_EQ (window->endFrame, end - 15 * 1024) << "the newer of the two stored windows";
    // One block ends the window being skipped; the next four fill a stored one.
    for (int i = 0; i < 5; ++i)
        push (2, 2);
    // Block 24 ends the window that was being skipped, and blocks 25 to 28 fill the new one. A
    // window is never stored from its middle, even when room appears there.
    ASSERT_TRUE (analysis->takeFresh (*window, 2, end, 1000000));
    EXPECT_EQ (window->endFrame, end) << "storing resumed at the next window start";
}

TEST (DeviceAnalysis, OnlyFreshWindowsAreTaken)
{
    struct Case
    {
        const char* name;
        std::uint64_t generation, maxAge;
        std::int64_t nowShift;
        bool taken;
    };
    const std::vector<Case> cases {
        { "current generation within the age", 1, 1000, 500, true },
        { "age exactly the maximum", 1, 500, 500, true },
        { "older than the maximum", 1, 499, 500, false },
        { "end frame after now", 1, 1000, -1, false },
        { "another generation", 7, 1000, 0, false },
    };
    for (const auto& c : cases)
    {
        auto analysis = std::make_unique<NativeDeviceAnalysis>();
        analysis->prepare (48000);
        std::vector<float> in (2048, 0.25f);
        const float* p = in.data();
        ASSERT_TRUE (analysis->capture (p, p, p, p, 2048, 5, 1, 2, 2048));
        ASSERT_TRUE (analysis->capture (p, p, p, p, 2048, 5, 1, 2, 4096));
        auto window = std::make_unique<NativeAnalysisWindow>();
        // The window ends at 4096, so a shift of 500 is an age of 500 frames. The shift is signed
        // to let now fall before the window's end.
        EXPECT_EQ (analysis->takeFresh (*window, c.generation, static_cast<std::uint64_t> (4096 + c.nowShift), c.maxAge),
                   c.taken)
            << c.name;
        // This request would accept the window if it were still stored, so a false here shows that
        // a refusal removes it as well.
        EXPECT_FALSE (analysis->takeFresh (*window, 1, 4096, 100000)) << c.name << ": consumed either way";
    }
}

TEST (ChainTelemetry, AnalysisOffWritesThreeEmptyArrays)
{
    auto chain = std::make_unique<NativeDeviceChain>();
    chain->prepare (48000);
    ASSERT_TRUE (chain->publish (oneDevice (1, 4, 0)));
    std::uint64_t clock = 0;
    // Long enough for eleven windows, so empty arrays mean that nothing was captured, not that no
    // window had filled.
    feed (*chain, 48000, clock);
    EXPECT_EQ (telemetry (*chain, 1, clock, 48000), g_empty);
}

TEST (ChainTelemetry, AnEqWritesItsSpectrumAndStaleWindowsAreDropped)
{
    auto chain = std::make_unique<NativeDeviceChain>();
    chain->prepare (48000);
    ASSERT_TRUE (chain->publish (oneDevice (1, 4, 0)));
    std::uint64_t clock = 0;
    feed (*chain, 2048, clock);
    chain->setAnalysisEnabled (true);
    // Capture starts at frame 2048, so one window ends at 6144 and 1024 frames of the next are
    // left pending.
    feed (*chain, 4096 + 1024, clock);
    std::ostringstream stream;
    stream.precision (2); // the writer uses the default formatting whatever the caller set
    stream << std::fixed;
    writeNativeChainTelemetry (stream, *chain, 1, clock, 48000);
    const auto text = stream.str();
    // A find from the end limited to position 0 tests the start of the text. It pins the key
    // order, which the parsed object does not keep.
    ASSERT_EQ (text.rfind (",\"deviceAnalysis\":[{\"device\":4,\"generation\":1,\"revision\":1,\"endFrame\":", 0), 0u) << text.substr (0, 200);
    const auto json = parsed (text);
    ASSERT_EQ (json["deviceAnalysis"].size(), 1u);
    const auto& entry = json["deviceAnalysis"][0];
    EXPECT_EQ (entry["sampleRate"], 48000);
    EXPECT_EQ (entry["maxFrequency"], 20000);
    EXPECT_EQ (entry["endFrame"], 2048 + 4096);
    EXPECT_EQ (entry["db"].size(), 2u);
    EXPECT_EQ (entry["db"][0].size(), 128u);
    EXPECT_NEAR (entry["peaks"][0].get<double>(), 0.5, 1e-3);
    EXPECT_TRUE (json["compressorMeters"].empty());
    EXPECT_TRUE (json["tuneMeters"].empty());
    // With the caller's fixed two digits this would read -120.00, so the search also proves that
    // the stream's formatting was overridden.
    EXPECT_NE (text.find ("-120,"), std::string::npos) << "-120 is written as an integer";

    // A window of another generation, or too old, is consumed without output.
    feed (*chain, 4096, clock);
    EXPECT_EQ (telemetry (*chain, 2, clock, 48000), g_empty);
    feed (*chain, 4096, clock);
    // The newest window ends at 14336 and now is 63360, an age of 49024 frames. The limit of 100
    // refuses it; the next call's 100000 would allow it, so its empty result proves the window is
    // gone.
    EXPECT_EQ (telemetry (*chain, 1, clock + 48000, 100), g_empty);
    EXPECT_EQ (telemetry (*chain, 1, clock + 48000, 100000), g_empty) << "already consumed";
}

TEST (ChainTelemetry, CompressorAndTuneMeterFrames)
{
    auto chain = std::make_unique<NativeDeviceChain>();
    chain->prepare (48000);
    NativeChainSettings s;
    s.revision = 1;
    s.count = 2;
    s.devices[0].id = 11;
    s.devices[0].kind = 1;
    s.devices[1].id = 12;
    s.devices[1].kind = 2;
    ASSERT_TRUE (chain->publish (s));
    std::uint64_t clock = 0;
    feed (*chain, 2048, clock);
    chain->setAnalysisEnabled (true);
    // Fifteen blocks of 480, five to each meter frame of 2400, so the third frame completes
    // exactly at the end and none is left partial.
    feed (*chain, 2400 * 3, clock, 480, 0.0); // silence: three 50 ms frames of each kind, no pitch
    const auto text = telemetry (*chain, 1, clock, 48000);
    const auto json = parsed (text);
    // One call hands over all the waiting meter frames, unlike the spectrum, where it takes only
    // the newest window.
    ASSERT_EQ (json["compressorMeters"].size(), 3u) << text;
    const auto& comp = json["compressorMeters"][0];
    EXPECT_EQ (comp["device"], 11);
    EXPECT_EQ (comp["generation"], 1);
    EXPECT_EQ (comp["sampleRate"], 48000);
    EXPECT_EQ (comp["frames"], 2400);
    EXPECT_EQ (comp["peaks"].size(), 7u);
    ASSERT_EQ (json["tuneMeters"].size(), 3u) << text;
    const auto& tune = json["tuneMeters"][0];
    EXPECT_EQ (tune["device"], 12);
    EXPECT_EQ (tune["frames"], 2400);
    EXPECT_EQ (tune["peaks"].size(), 4u);
    EXPECT_TRUE (tune["detected"].is_null()) << "no pitch in silence";
    EXPECT_TRUE (tune["failed"].is_boolean());
    // Checked in the text because the parsed object sorts its keys and would hide a change in the
    // order written.
    EXPECT_NE (text.find ("],\"detected\":null,\"target\":"), std::string::npos);
    EXPECT_EQ (telemetry (*chain, 1, clock, 48000), g_empty) << "every frame was consumed";

    // Frames of another generation are consumed without output.
    feed (*chain, 2400, clock, 480, 0.0);
    // The feed completed one more frame of each kind. Asking for generation 2 must discard both,
    // which the request for their own generation then confirms.
    EXPECT_EQ (telemetry (*chain, 2, clock, 48000), g_empty);
    EXPECT_EQ (telemetry (*chain, 1, clock, 48000), g_empty);
}
