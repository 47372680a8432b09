// The rack's hand-overs under real threads: one publisher, one audio thread and one telemetry
// reader at once. Run it in the ThreadSanitizer build to check the ring, the analysis cursors, the
// meter rings and the tune reference counts.
#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/dsp/NativeChainTelemetry.h"
#include "rackmond/dsp/NativeDeviceChain.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace
{
// The ids stay with their devices through the swap, so a swapped rack holds the same three devices
// in another order. One gain drives both the band and the threshold: 0 to 11 dB gives thresholds
// from -30 to -19.
NativeChainSettings mixedRack (std::uint64_t revision, bool swapped, double gainDb)
{
    NativeChainSettings s;
    s.revision = revision;
    s.count = 3;
    s.devices[0].id = 1;
    s.devices[0].kind = 0;
    s.devices[0].eq.bypass = false;
    s.devices[0].eq.bands[0] = { 0, 1000, gainDb, 1, 12, true };
    s.devices[1].id = 2;
    s.devices[1].kind = 1;
    s.devices[1].compressor.thresholdDb = -30 + gainDb;
    s.devices[2].id = 3;
    s.devices[2].kind = 2;
    if (swapped)
        std::swap (s.devices[0], s.devices[1]);
    return s;
}
} // namespace

TEST (ChainConcurrency, PublisherAudioThreadAndReaderTogether)
{
    auto chain = std::make_unique<NativeDeviceChain>();
    chain->prepare (48000);
    chain->setAnalysisEnabled (true);
    std::atomic<bool> stop { false };
    std::atomic<std::uint64_t> clock { 0 };
    std::atomic<int> badOutput { 0 }, failedBlocks { 0 };

    std::thread audio ([&] {
        const NativeAudioThreadScope audioThread;
        std::vector<float> in (512);
        std::uint64_t frame = 0;
        while (! stop.load())
        {
            for (std::size_t i = 0; i < in.size(); ++i)
                in[i] = static_cast<float> (0.4 * std::sin (0.03 * static_cast<double> (frame + i)));
            // Advanced before the call because process takes the block's end frame: the first
            // block holds samples 0 to 511 and passes 512.
            frame += in.size();
            if (! chain->process (in.data(), in.data(), 512, 1, frame, nullptr))
                ++failedBlocks;
            for (int i = 0; i < 512; ++i)
                if (! std::isfinite (chain->outputLeft()[i]) || ! std::isfinite (chain->outputRight()[i]))
                    ++badOutput;
            clock.store (frame);
        }
    });
    std::thread reader ([&] {
        while (! stop.load())
        {
            std::ostringstream out;
            writeNativeChainTelemetry (out, *chain, 1, clock.load(), 1 << 20);
            // The fragment begins with a comma, so a dummy member goes before it. The last
            // argument turns parse exceptions off: one escaping this thread would end the whole
            // program instead of failing the check.
            const auto json = nlohmann::json::parse ("{\"x\":0" + out.str() + "}", nullptr, false);
            EXPECT_FALSE (json.is_discarded()) << out.str().substr (0, 200);
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });
    std::uint64_t revision = 1;
    int accepted = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (800);
    while (std::chrono::steady_clock::now() < end)
    {
        // Integer division holds one order for four revisions: 1 to 3 are unswapped, 4 to 7
        // swapped, 8 to 11 unswapped again. Between flips only the gain and threshold change.
        const bool swapped = (revision / 4) % 2 == 1; // every fourth rack is structural
        // The revision moves on only after an accepted publish, so a refused rack is offered again
        // unchanged on the next turn.
        if (chain->publish (mixedRack (revision, swapped, static_cast<double> (revision % 12))))
        {
            ++accepted;
            ++revision;
        }
        std::this_thread::sleep_for (std::chrono::microseconds (300));
    }
    // Both loops poll this flag and capture the test's locals by reference, so they must be
    // stopped and joined before the test returns.
    stop.store (true);
    audio.join();
    reader.join();
    EXPECT_GT (accepted, 10);
    EXPECT_EQ (failedBlocks.load(), 0);
    EXPECT_EQ (badOutput.load(), 0);
    EXPECT_GE (chain->installs(), 1u);
}
