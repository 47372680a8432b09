// The per-track engine with --audio-port: no device, the track streamed to a loopback port on a
// software clock, and a shut-down that stops the stream before the track is torn down.
#include "HostTestSupport.h"

#include "test_support/ChildProcess.h"
#include "test_support/LoopbackListener.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
TEST (PcmStream, StreamsWithoutADeviceAndQuitsWhileRendering)
{
    tovel_test::LoopbackListener listener;
    // Every processBlock sleeps, so the stream thread is inside the instrument when "quit" comes.
    tovel_test::ChildProcess engine ({ host_test::rackmond(), "serve", host_test::bundle ("TovelTestSynth"),
                                       "--audio-port", std::to_string (listener.port()), "--sample-rate", "48000" },
                                     { "TOVEL_TEST_STALL_MS=15", "JACK_DEFAULT_SERVER=tovel-no-such-server" });
    const auto ready = engine.readLine (20s);
    ASSERT_TRUE (ready.has_value()) << engine.stderrText();
    const auto line = nlohmann::json::parse (*ready);
    EXPECT_EQ (line["sample_rate"], 48000);
    EXPECT_EQ (line["buffer_size"], 512);
    EXPECT_EQ (engine.readLine (5s), std::optional<std::string> ("latency 0"));

    const int peer = listener.accept (5s);
    ASSERT_GE (peer, 0);
    const auto bytes = tovel_test::readBytes (peer, 4096 * 3, 5s);
    EXPECT_EQ (bytes.size(), 4096u * 3) << "512 frames of float stereo per block";
    float first[2] {};
    std::memcpy (first, bytes.data(), sizeof first);
    EXPECT_EQ (first[0], 0.0f) << "no note: silence";

    for (int round = 0; round < 5; ++round)
        (void) tovel_test::readBytes (peer, 4096, 1s);
    EXPECT_TRUE (engine.writeLine ("quit"));
    EXPECT_EQ (engine.wait (10s), std::optional<int> (0)) << engine.stderrText();
    EXPECT_EQ (tovel_test::readBytes (peer, 1 << 20, 2s).size() % 4096, 0u) << "whole blocks, then closed";
    ::close (peer);
}

TEST (PcmStream, NobodyListeningStillAnswersAndQuits)
{
    tovel_test::ChildProcess engine ({ host_test::rackmond(), "serve", host_test::bundle ("TovelTestSynth"),
                                       "--audio-port", "1" },
                                     { "JACK_DEFAULT_SERVER=tovel-no-such-server" });
    const auto ready = engine.readLine (20s);
    ASSERT_TRUE (ready.has_value()) << engine.stderrText();
    EXPECT_EQ (nlohmann::json::parse (*ready)["sample_rate"], 44100);
    engine.closeStdin();
    EXPECT_EQ (engine.wait (10s), std::optional<int> (0));
}
} // namespace
