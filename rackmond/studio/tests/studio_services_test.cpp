// The Studio services the engine host relies on: the device timing seqlock, input take capture
// to a mono float WAV, the driver's hand-off and transport text.
#include "rackmond/studio/NativeDeviceTiming.h"
#include "rackmond/studio/NativeStudioDriver.h"
#include "rackmond/studio/NativeTakeCapture.h"
#include "rackmond/studio/NativeTakeMonitor.h"
#include "rackmond/host/NativeMonitor.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace
{
TEST (DeviceTiming, ReadsBelongToTheCurrentStart)
{
    NativeDeviceTiming timing;
    EXPECT_FALSE (timing.read().valid) << "nothing published yet";
    const auto start = timing.beginStart();
    timing.write (48000.0, 256, 32, 64, 3, start);
    auto copy = timing.read();
    EXPECT_TRUE (copy.valid);
    EXPECT_EQ (copy.sampleRate, 48000.0);
    EXPECT_EQ (copy.block, 256);
    EXPECT_EQ (copy.inputLatency, 32);
    EXPECT_EQ (copy.outputLatency, 64);
    EXPECT_EQ (copy.deviceGeneration, 3u);
    (void) timing.beginStart();
    EXPECT_FALSE (timing.read().valid) << "a newer start has not published yet";

    // A reader never sees a torn record while the writer publishes.
    std::atomic<bool> run { true };
    std::thread writer ([&] {
        for (int i = 1; run; ++i)
        {
            const auto g = timing.beginStart();
            timing.write (1000.0 * i, i, i, i, (uint64_t) i, g);
        }
    });
    for (int i = 0; i < 20000; ++i)
    {
        const auto c = timing.read();
        if (c.valid)
        {
            EXPECT_EQ (c.sampleRate, 1000.0 * c.block);
            EXPECT_EQ ((int64_t) c.deviceGeneration, c.block);
        }
    }
    run = false;
    writer.join();
}

struct TakeFixture : ::testing::Test
{
    tovel_test::TempDir dir;
    NativeTakeCapture capture;
    std::vector<float> block = std::vector<float> (256, 0.5f);
    const float* inputs[2] = { nullptr, block.data() };
};

using InputTake = TakeFixture;

TEST_F (InputTake, WritesTheChannelToAMonoFloatWav)
{
    const auto path = dir.path() / "take.wav";
    ASSERT_TRUE (capture.start (NativeTakeFile::create (path), 48000, 1, 9));
    EXPECT_FALSE (capture.start (NativeTakeFile::create (dir.path() / "second.wav"), 48000, 1, 9))
        << "one take at a time";
    for (uint64_t b = 0; b < 10; ++b)
        capture.process (inputs, 2, 256, 48000, 9, 1000 + b * 256);
    const auto r = capture.stop();
    EXPECT_TRUE (r.complete);
    EXPECT_EQ (r.acceptedFrames, 2560u);
    EXPECT_EQ (r.writtenFrames, 2560u);
    EXPECT_TRUE (r.hasStart);
    EXPECT_EQ (r.firstDeviceFrame, 1000u);
    EXPECT_EQ (r.endDeviceFrame, 1000u + 2560u);
    EXPECT_EQ (std::filesystem::file_size (path), 44u + 2560u * 4u);
    struct stat st {};
    ASSERT_EQ (::stat (path.c_str(), &st), 0);
    EXPECT_EQ (st.st_mode & 0777, 0600u);
    std::ifstream in (path, std::ios::binary);
    std::string header (44, '\0');
    in.read (header.data(), 44);
    EXPECT_EQ (header.substr (0, 4), "RIFF");
    EXPECT_EQ (header[20], 3) << "IEEE float";
    float first = 0.0f;
    in.read (reinterpret_cast<char*> (&first), 4);
    EXPECT_EQ (first, 0.5f);
    EXPECT_EQ (capture.stop().acceptedFrames, 2560u) << "without a take, the last result";
}

TEST_F (InputTake, SourceFailuresLatchTheFirstCause)
{
    struct Case
    {
        const char* what;
        uint32_t rate;
        uint64_t generation;
        int numInputs;
        uint64_t secondFrame;
        uint32_t failure;
    };
    const std::vector<Case> cases = {
        { "a rate change", 44100, 1, 2, 256, 1 },
        { "a device generation change", 48000, 2, 2, 256, 1 },
        { "a missing input channel", 48000, 1, 1, 256, 2 },
        { "a device-frame gap", 48000, 1, 2, 300, 3 },
    };
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto name = std::to_string (n++);
        name += ".wav";
        ASSERT_TRUE (capture.start (NativeTakeFile::create (dir.path() / name), 48000, 1, 1));
        capture.process (inputs, 2, 256, 48000, 1, 0);
        capture.process (inputs, c.numInputs, 256, c.rate, c.generation, c.secondFrame);
        capture.process (inputs, 2, 256, 48000, 1, 512); // ignored once failed
        const auto r = capture.stop();
        EXPECT_EQ (r.sourceFailure, c.failure);
        EXPECT_FALSE (r.complete);
        EXPECT_EQ (r.acceptedFrames, 256u);
    }
}

TEST_F (InputTake, RefusedStartsAndFiles)
{
    const auto path = dir.path() / "exists.wav";
    std::ofstream (path) << "x";
    EXPECT_EQ (NativeTakeFile::create (path), nullptr) << "never over an existing file";
    EXPECT_FALSE (capture.start (NativeTakeFile::create (dir.path() / "a.wav"), 48000, 64, 1));
    EXPECT_FALSE (capture.start (NativeTakeFile::create (dir.path() / "b.wav"), 4000, 0, 1));
    EXPECT_FALSE (capture.start (nullptr, 48000, 0, 1));

    // Non-finite samples are written as 0 and reported.
    ASSERT_TRUE (capture.start (NativeTakeFile::create (dir.path() / "c.wav"), 48000, 1, 1));
    block[3] = std::numeric_limits<float>::infinity();
    capture.process (inputs, 2, 256, 48000, 1, 0);
    EXPECT_EQ (capture.stop().storageFailure, 2u);
}

TEST_F (InputTake, TheLeaseCheckEndsALapsedLeaseAndFailsTheTakeItNoLongerCovers)
{
    struct Case
    {
        const char* what;
        int64_t deadlineFromNowMs;
        uint64_t framesProcessed, frameLimit;
        bool leaseEnds;
        uint32_t failure;
    };
    const std::vector<Case> cases = {
        { "a lease still running", 1000, 100, 96100, false, 0 },
        { "a deadline passed", -10, 100, 96100, true, 4 },
        { "the frame limit reached before the deadline", 1000, 96100, 96100, false, 4 },
    };
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        NativeMonitor monitor;
        monitor.chain.setAnalysisEnabled (true);
        const uint64_t deadline = (uint64_t) ((int64_t) NativeMonitor::steadyNowMs() + c.deadlineFromNowMs);
        monitor.leaseDeadline.store (deadline);
        monitor.framesProcessed.store (c.framesProcessed);
        monitor.frameLimit.store (c.frameLimit);
        ASSERT_TRUE (capture.start (NativeTakeFile::create (dir.path() / (std::to_string (n++) + ".wav")), 48000, 1, 1));
        NativeTakeMonitor::checkLease (monitor, capture);
        EXPECT_EQ (monitor.leaseDeadline.load(), c.leaseEnds ? 0u : deadline);
        EXPECT_EQ (monitor.frameLimit.load(), c.leaseEnds ? 0u : c.frameLimit);
        EXPECT_EQ (monitor.chain.isAnalysisEnabled(), ! c.leaseEnds);
        EXPECT_EQ (capture.stop().sourceFailure, c.failure);
    }
    NativeMonitor idle;
    NativeTakeMonitor::checkLease (idle, capture);
    EXPECT_EQ (capture.stop().sourceFailure, 4u) << "without a take, the last result stays as it was";
}

TEST (StudioDriver, HandsTheBlockToTheHostUnlessTheOutputIsOwned)
{
    NativeStudioDriver driver;
    float left[8], right[8];
    std::fill (std::begin (left), std::end (left), 1.0f);
    std::fill (std::begin (right), std::end (right), 1.0f);
    float* outputs[2] = { left, right };
    EXPECT_EQ (driver.process (nullptr, 0, 0, outputs, 2, 8, 48000.0, 1, 0, nullptr), 0);
    EXPECT_EQ (left[0], 1.0f) << "untouched: the host renders";
    driver.outputOwned = true;
    EXPECT_EQ (driver.process (nullptr, 0, 0, outputs, 2, 8, 48000.0, 1, 0, nullptr), 2);
    EXPECT_EQ (left[7], 0.0f);
    EXPECT_EQ (right[0], 0.0f);

    NativeStudioDriver::Session session;
    EXPECT_TRUE (session.latchFailure (2));
    EXPECT_FALSE (session.latchFailure (4)) << "the first failure wins";
    EXPECT_EQ (session.failure.load(), 2);

    EXPECT_EQ (applyNativeStudioCommand (driver, "bogus 1 2", 48000.0, 1, nullptr, createNativeSendProcessors),
               "unknown native Studio action");
}

TEST (StudioDriver, TransportTextReadsElevenFields)
{
    NativeTransport::Command c;
    std::istringstream good ("5 1 0 48000 1 0 96000 98.5 3 8 1");
    ASSERT_TRUE (readNativeStudioTransport (good, c));
    EXPECT_EQ (c.revision, 5u);
    EXPECT_TRUE (c.playing);
    EXPECT_FALSE (c.locate);
    EXPECT_EQ (c.position, 48000);
    EXPECT_TRUE (c.loop);
    EXPECT_EQ (c.loopEnd, 96000);
    EXPECT_DOUBLE_EQ (c.tempo, 98.5);
    EXPECT_EQ (c.beatsPerBar, 3u);
    EXPECT_EQ (c.beatUnit, 8u);
    EXPECT_TRUE (c.recording);
    EXPECT_EQ (c.recordingDelayFrames, -1);

    NativeTransport::Command untouched;
    std::istringstream shortText ("5 1 0 48000");
    EXPECT_FALSE (readNativeStudioTransport (shortText, untouched));
    std::istringstream badFlag ("5 2 0 0 0 0 0 120 4 4 0");
    EXPECT_FALSE (readNativeStudioTransport (badFlag, untouched));
    EXPECT_DOUBLE_EQ (untouched.tempo, 120.0);
}
} // namespace
