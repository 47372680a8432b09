// The native master and engine-wide queries against the real shared engine on a private JACK server.

#include "test_support/bridge/master_fixture.h"
#include "test_support/bridge/master_frames.h"
#include "test_support/JackServer.h"

namespace engine_test
{
namespace
{
const std::string RACKMOND = TOVEL_BIN_DIR "/rackmond";

class NativeMasterEndToEnd : public SharedEngineTest
{
protected:
    // The order matters: the base fixture first, then the check for the binary, so a skipped test
    // starts no JACK server, then the server, and the engine last. GTEST_SKIP and a failed ASSERT
    // both return from here, and the test body is then not run.
    void SetUp() override
    {
        SharedEngineTest::SetUp();
        if (! std::filesystem::exists (RACKMOND))
            GTEST_SKIP() << "rackmond is built only in a full build";
        jackServer = std::make_unique<tovel_test::JackServer> (48000, 256);
        ASSERT_TRUE (jackServer->running());
        // JACK clients take their default server from this variable, so it must be set before
        // ensure_multi starts the engine.
        env.set ("JACK_DEFAULT_SERVER", jackServer->name());
        const auto started = vh::ensure_multi (RACKMOND, std::nullopt, 48000);
        ASSERT_TRUE (started.ok()) << started.error();
        const auto hello = vh::master_hello();
        ASSERT_TRUE (hello.ok()) << hello.error();
        helloText = *hello;
    }

    // Held by the fixture so that the server lives on after SetUp and through the test body.
    std::unique_ptr<tovel_test::JackServer> jackServer;
    std::string helloText;
};

TEST_F (NativeMasterEndToEnd, HelloDevicesAndBufferSize)
{
    // The rate and block size looked for are the 48000 and 256 the JACK server was started with.
    for (const char* member : { "\"protocol\":1", "\"nativeMaster\":1", "\"frameVersion\":2", "\"sampleRate\":48000",
                                "\"blockSize\":256", "\"deviceType\":\"JACK\"" })
        EXPECT_NE (helloText.find (member), std::string::npos) << member << " in " << helloText;

    const auto devices = vh::audio_devices();
    ASSERT_TRUE (devices.ok()) << devices.error();
    EXPECT_NE (devices->find ("\"currentType\":\"JACK\""), std::string::npos) << *devices;
    EXPECT_NE (devices->find ("{\"type\":\"JACK\",\"devices\":["), std::string::npos) << *devices;

    vh::set_engine_mode (true);
    vh::set_buffer_size (512);
    // The requested 512 is what this side reports at once, whatever the device does. The pause
    // then gives the engine time to act on it before the next hello shows 256.
    EXPECT_EQ (vh::get_buffer_size().first, 512u);
    std::this_thread::sleep_for (500ms);
    const auto after = vh::master_hello();
    ASSERT_TRUE (after.ok()) << after.error();
    EXPECT_NE (after->find ("\"blockSize\":256"), std::string::npos) << "JACK keeps its fixed size: " << *after;
}

TEST_F (NativeMasterEndToEnd, PushedMasterInputIsHeard)
{
    tovel_test::JackCapture capture (jackServer->name());
    ASSERT_TRUE (capture.ok());
    ASSERT_TRUE (capture.connectSources());
    ASSERT_TRUE (vh::master_start (RACKMOND, std::nullopt, 48000, true).ok());
    ASSERT_TRUE (wait_connected()) << "the engine did not connect to the master-input port";
    ASSERT_TRUE (vh::master_promote().ok());
    std::this_thread::sleep_for (100ms);
    // Cleared after connection and promotion, so the peak measured below comes from sound captured
    // after this point.
    capture.clear();

    int64_t position = 0;
    // The loop ends as soon as the peak reaches 0.1. At 48000 Hz a step of 480 is 10 ms, the same
    // as the sleep, so pushes run at about real time for at most 200 rounds, or roughly 2 seconds.
    // The position moves on by 480 to make the frames follow each other without a gap.
    for (int i = 0; i < 200 && capture.peak() < 0.1f; ++i)
    {
        ASSERT_TRUE (vh::master_push (tvm2_frame (position, 480, 1, 48000, 440, 0.5f)).ok());
        position += 480;
        std::this_thread::sleep_for (10ms);
    }
    EXPECT_GT (capture.peak(), 0.1f) << "the pushed master input was not heard";
    const auto stats = vh::master_stats();
    ASSERT_TRUE (stats.ok()) << stats.error();
    EXPECT_EQ (stats->find ("\"v2Frames\":0,"), std::string::npos) << *stats;
    vh::master_stop();
    EXPECT_EQ (owner(), "none");
}
} // namespace
} // namespace engine_test
