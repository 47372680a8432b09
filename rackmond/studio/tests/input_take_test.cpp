// The mono input take: the capture on the audio thread, its writer's WAV, the source and storage
// failures, and the lease check that ends it.

#include "rackmond/host/device/NativeMonitor.h"
#include "rackmond/host/device/NativeTakeMonitor.h"
#include "rackmond/studio/NativeTakeCapture.h"
#include "rackmond/studio/NativeTakeFile.h"
#include "test_support/AllocationScope.h"
#include "test_support/ChildProcess.h"
#include "test_support/Eventually.h"
#include "test_support/TakeTestSupport.h"
#include "test_support/TempHome.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace fs = std::filesystem;
using namespace take_test;

namespace
{
// Each test starts a take on a sink, hands it device blocks through process, and compares what
// stop returns with the bytes that reached the sink. The sink is a real file under the temporary
// directory, or a MemoryFile where a test has to bring about storage faults. The table-driven
// tests reuse one capture for their cases, so a start also has to clear the failure left by the
// case before. A block must carry the rate and generation given to start and begin at the device
// frame where the previous one ended.
struct InputTake : ::testing::Test
{
    // Members are destroyed in reverse order, so the capture goes, with any sink it still holds,
    // before the directory its files lie in.
    tovel_test::TempDir dir;
    NativeTakeCapture capture;
    std::vector<float> block = std::vector<float> (256, 0.5f);
    // Only channel 1 has samples; channel 0 is null, as an input the take must not touch. The
    // pointer is taken from block while the fixture is built, so block has to stay declared first
    // and must not be resized by a test.
    const float* inputs[2] = { nullptr, block.data() };
    int files = 0;

    // The running number gives each start its own file, so one case does not write over the file
    // of another.
    std::unique_ptr<NativeTakeSink> newFile() { return NativeTakeFile::create (dir.path() / (std::to_string (files++) + ".wav")); }
};

TEST_F (InputTake, WritesTheChannelAsItArrivesToAMonoFloatWav)
{
    const auto path = dir.path() / "take.wav";
    ASSERT_TRUE (capture.start (NativeTakeFile::create (path), 48000, 1, 9));
    EXPECT_FALSE (capture.start (newFile(), 48000, 1, 9)) << "one take at a time";
    // Allocated before the counting scope below, which allows no allocation at all; inside it only
    // the samples are rewritten.
    std::vector<float> ramp (480);
    const float* channels[2] = { nullptr, ramp.data() };
    {
        CountAllocations audioThread;
        for (uint64_t b = 0; b < 100; ++b)
        {
            // The argument is the sample's index in the whole take, 960 for the first sample of
            // block 2, and the file is checked by the same index below.
            for (size_t i = 0; i < ramp.size(); ++i)
                ramp[i] = leftSample (0, b * 480 + i);
            // Device frame 7 fits nowhere in this take: if an empty block counted, it would move
            // the first device frame off 1000 or read as a gap.
            capture.process (channels, 2, 0, 48000, 9, 7); // a block of 0 frames changes nothing
            capture.process (channels, 2, 480, 48000, 9, 1000 + b * 480);
        }
        EXPECT_EQ (audioThread.count(), 0);
    }
    const auto r = capture.stop();
    EXPECT_TRUE (r.complete);
    EXPECT_EQ (r.storageFailure, 0u);
    EXPECT_EQ (r.sourceFailure, 0u);
    EXPECT_EQ (r.acceptedFrames, 48000u);
    EXPECT_EQ (r.writtenFrames, 48000u);
    EXPECT_EQ (r.sampleRate, 48000u);
    EXPECT_TRUE (r.hasStart);
    EXPECT_EQ (r.firstDeviceFrame, 1000u);
    EXPECT_EQ (r.endDeviceFrame, 1000u + 48000u);
    EXPECT_EQ (r.deviceGeneration, 9u);

    const auto wav = tovel_test::read_file (path);
    // 58 header bytes and four bytes for each of 48000 samples make 192058. This is an ASSERT
    // because the reads below use fixed offsets into the file.
    ASSERT_EQ (wav.size(), 58u + 48000u * 4u);
    // The RIFF size leaves out its own eight-byte chunk header: 192058 - 8 = 192050.
    EXPECT_EQ (le<uint32_t> (wav, 4), 192050u);
    // Format tag 3 is IEEE float.
    EXPECT_EQ (le<uint16_t> (wav, 20), 3u);
    EXPECT_EQ (le<uint16_t> (wav, 22), 1u);
    EXPECT_EQ (le<uint32_t> (wav, 28), 192000u);
    EXPECT_EQ (le<uint16_t> (wav, 32), 4u);
    // The fact chunk's frame count. The data chunk's size at offset 54 is four times that, as a
    // mono frame is one four-byte float.
    EXPECT_EQ (le<uint32_t> (wav, 46), 48000u);
    EXPECT_EQ (le<uint32_t> (wav, 54), 192000u);
    // Compared without a tolerance: float samples go into a float file with no conversion that
    // could round them.
    for (uint64_t i = 0; i < 48000; ++i)
        ASSERT_EQ (floatAt (wav, 58 + 4 * i), leftSample (0, i)) << i;

    juce::WavAudioFormat format;
    // The stream passes to the reader, and true has the format delete it when no reader can be
    // made, so nothing here frees it.
    std::unique_ptr<juce::AudioFormatReader> reader (
        format.createReaderFor (new juce::FileInputStream (juce::File (path.string())), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->numChannels, 1u);
    EXPECT_EQ (reader->lengthInSamples, 48000);
    EXPECT_TRUE (reader->usesFloatingPointData);
    // soxi answers one question a run: channels, samples per channel, then rate. It has to be
    // installed where the test runs.
    for (const auto& [option, expected] : { std::pair { "-c", "1\n" }, std::pair { "-s", "48000\n" }, std::pair { "-r", "48000\n" } })
    {
        const auto soxi = tovel_test::runProgram ({ "soxi", option, path.string() });
        EXPECT_EQ (soxi.exitCode, 0) << soxi.err;
        EXPECT_EQ (soxi.out, expected) << option;
    }

    EXPECT_EQ (capture.stop().acceptedFrames, 48000u) << "without a take, the last result";
}

// Each case records one good block, spoils one property of the second, then sends a good third.
// The accepted frames staying at 256 shows that neither later block was taken.
TEST_F (InputTake, SourceFailuresLatchTheFirstCause)
{
    struct Case
    {
        const char* what;
        uint32_t rate;
        uint64_t generation;
        int inputCount;
        // Passes a null array while the count still says 2, so checking the count alone would not
        // be enough.
        bool noInputs;
        uint64_t secondFrame;
        // 1 stands for a changed rate or generation, 2 for a missing input, 3 for a device frame
        // that does not follow on.
        uint32_t failure;
    };
    // The second block should begin at frame 256, so 300 leaves a gap of 44. In the last case the
    // start plus 256 frames would wrap past the top of 64 bits, which counts as the same failure.
    const std::vector<Case> cases = {
        { "a rate change", 44100, 1, 2, false, 256, 1 },
        { "a device generation change", 48000, 2, 2, false, 256, 1 },
        { "fewer inputs than the channel", 48000, 1, 1, false, 256, 2 },
        { "no inputs at all", 48000, 1, 2, true, 256, 2 },
        { "a device-frame gap", 48000, 1, 2, false, 300, 3 },
        { "a device frame that would overflow", 48000, 1, 2, false, std::numeric_limits<uint64_t>::max() - 100, 3 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (capture.start (newFile(), 48000, 1, 1));
        capture.process (inputs, 2, 256, 48000, 1, 0);
        capture.process (c.noInputs ? nullptr : inputs, c.inputCount, 256, c.rate, c.generation, c.secondFrame);
        // Frame 512 is where a good third block belongs, so only the latched failure can keep it
        // out.
        capture.process (inputs, 2, 256, 48000, 1, 512); // ignored once failed
        const auto r = capture.stop();
        EXPECT_EQ (r.sourceFailure, c.failure);
        EXPECT_TRUE (r.complete) << "the file itself is whole; the host reports the source failure";
        EXPECT_EQ (r.acceptedFrames, 256u);
        EXPECT_EQ (r.endDeviceFrame, 256u);
    }
}

// Each case stores one good block, brings about a fault, and lets the device run on. Whatever the
// fault, the header's counts and the file's length must agree with the written frames reported.
TEST_F (InputTake, StorageFailuresKeepAFileWhoseHeaderMatchesItsSamples)
{
    struct Case
    {
        const char* what;
        std::function<void (MemoryFile&, InputTake&)> during;
        uint32_t failure;
        // 0 means the count is not fixed in advance, as in the stall, and is then only held to at
        // most the accepted frames.
        uint64_t written;
        uint64_t next; // the device frame of the block after the fault
    };
    // Failure 1 is a full ring, 2 a sample that is not finite, 3 a failed write. Each next value
    // is the end of the faulty run: the stall sends blocks 1 to 1099, so the device goes on at 256
    // * 1100.
    const std::vector<Case> cases = {
        { "a NaN: nothing of its block is stored",
          [] (MemoryFile&, InputTake& f) {
              // Three good samples come before the NaN, yet the written count stays at 256, so a
              // block has to be checked before any of it is stored.
              f.block[3] = std::numeric_limits<float>::quiet_NaN();
              f.capture.process (f.inputs, 2, 256, 48000, 1, 256);
          },
          2, 256, 512 },
        { "the disk stalls longer than the ring holds",
          [] (MemoryFile& file, InputTake& f) {
              file.gateOpen = false;
              for (uint64_t b = 1; b < 1100; ++b)
                  f.capture.process (f.inputs, 2, 256, 48000, 1, 256 * b);
              file.gateOpen = true;
          },
          1, 0, 256 * 1100 },
        { "a block larger than the ring",
          [] (MemoryFile&, InputTake& f) {
              // One sample more than the whole ring, so the block cannot fit even when the writer
              // has emptied it.
              std::vector<float> huge (NativeTakeWriter::ringSamples + 1, 0.25f);
              const float* in[2] = { nullptr, huge.data() };
              f.capture.process (in, 2, huge.size(), 48000, 1, 256);
          },
          1, 256, 256 + NativeTakeWriter::ringSamples + 1 },
        { "the disk fills up",
          [] (MemoryFile& file, InputTake& f) {
              file.failFromWrite = 1;
              f.capture.process (f.inputs, 2, 256, 48000, 1, 256);
          },
          3, 256, 512 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Shared with the sink, which the capture takes over, so the test can steer the faults and
        // still read the bytes after stop.
        auto file = std::make_shared<MemoryFile>();
        ASSERT_TRUE (capture.start (std::make_unique<MemorySink> (file), 48000, 1, 1));
        capture.process (inputs, 2, 256, 48000, 1, 0);
        // Let the first block reach the file before the fault.
        tovel_test::eventually ([&] { return file->contents().size() >= 58 + 256 * 4; }, std::chrono::milliseconds (10000),
                                std::chrono::milliseconds (1));
        c.during (*file, *this);
        // Takes the NaN back out, so that the blocks after the fault are good ones and only the
        // latched failure can refuse them.
        std::fill (block.begin(), block.end(), 0.5f);
        // The device goes on after the fault, its blocks following on, until the writer has seen
        // the failure and a few more: none of them is a gap in the device's frames.
        const auto writes = [&] {
            // The writer works on another thread, so its count is read under the file's lock.
            std::lock_guard<std::mutex> g (file->lock);
            return file->writes;
        };
        uint64_t frame = c.next;
        for (int after = 0; after < 5; frame += 256)
        {
            capture.process (inputs, 2, 256, 48000, 1, frame);
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
            // The condition covers the whole left side of the question mark. For a failed write a
            // turn counts only once the file reports a write, as that failure comes up on the
            // writer's side; the other cases run five turns.
            after += c.failure != 3 || writes() >= 1 ? 1 : 0;
        }
        const auto r = capture.stop();
        EXPECT_EQ (r.storageFailure, c.failure);
        EXPECT_EQ (r.sourceFailure, 0u) << "the storage failure alone";
        EXPECT_FALSE (r.complete);
        if (c.written > 0)
        {
            EXPECT_EQ (r.writtenFrames, c.written);
        }
        EXPECT_LE (r.writtenFrames, r.acceptedFrames);
        const auto wav = file->contents();
        EXPECT_EQ (le<uint32_t> (wav, 46), r.writtenFrames) << "the header says what was written";
        EXPECT_EQ (le<uint32_t> (wav, 54), 4 * r.writtenFrames);
        EXPECT_EQ (wav.size(), 58 + 4 * r.writtenFrames) << "and the file ends at its last written sample";
        // The first block was stored before the fault, so its samples must survive it.
        EXPECT_EQ (floatAt (wav, 58), 0.5f);
    }
}

// process marks the capture as in use while it runs, and each early return has to undo that mark
// as the full path does.
TEST_F (InputTake, EveryWayThroughABlockLeavesTheInUseCountAtZero)
{
    struct Case
    {
        const char* what;
        bool running;
        std::function<void (InputTake&)> arrange;
        size_t frames;
    };
    const std::vector<Case> cases = {
        { "no take", false, [] (InputTake&) {}, 256 },
        { "a block of 0 frames", true, [] (InputTake&) {}, 0 },
        { "a source failure already set", true, [] (InputTake& f) { f.capture.fail (4); }, 256 },
        { "a storage failure already set",
          true,
          [] (InputTake& f) {
              // The infinity latches a storage failure within arrange, so the block the test sends
              // afterwards meets a failure already set.
              f.block[0] = std::numeric_limits<float>::infinity();
              f.capture.process (f.inputs, 2, 256, 48000, 1, 0);
              f.block[0] = 0.5f;
          },
          256 },
        { "a block recorded", true, [] (InputTake&) {}, 256 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        if (c.running)
        {
            ASSERT_TRUE (capture.start (newFile(), 48000, 1, 1));
        }
        c.arrange (*this);
        // A take may begin at any device frame, so 1024 is a valid first block. After the storage
        // failure's block at 0 it would be a gap, but the latched failure comes first.
        capture.process (inputs, 2, c.frames, 48000, 1, 1024);
        EXPECT_EQ (capture.inUse.load(), 0) << "stop would wait for it forever";
        capture.stop();
    }
}

TEST_F (InputTake, RefusedStartsAndATakeThatNeverSawABlock)
{
    // Each refused start has one bad argument: a channel outside 0 to 63, a rate just past either
    // limit, or no sink. The start that follows uses the highest rate and channel and shows that
    // the refusals left the capture usable.
    EXPECT_FALSE (capture.start (newFile(), 48000, 64, 1));
    EXPECT_FALSE (capture.start (newFile(), 48000, -1, 1));
    EXPECT_FALSE (capture.start (newFile(), 7999, 0, 1));
    EXPECT_FALSE (capture.start (newFile(), 384001, 0, 1));
    EXPECT_FALSE (capture.start (nullptr, 48000, 0, 1));
    EXPECT_TRUE (capture.start (NativeTakeFile::create (dir.path() / "empty.wav"), 384000, 63, 1));
    const auto r = capture.stop();
    EXPECT_TRUE (r.complete);
    EXPECT_FALSE (r.hasStart);
    EXPECT_EQ (r.writtenFrames, 0u);
    const auto wav = tovel_test::read_file (dir.path() / "empty.wav");
    ASSERT_EQ (wav.size(), 58u) << "the header alone";
    // With no samples the RIFF size is the header's 58 bytes less 8.
    EXPECT_EQ (le<uint32_t> (wav, 4), 50u);
    EXPECT_EQ (le<uint32_t> (wav, 24), 384000u);
}

// A passed deadline ends the lease and fails the take; a frame limit that is reached fails the
// take but leaves the lease standing.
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
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        NativeMonitor monitor;
        monitor.chain.setAnalysisEnabled (true);
        // Added as signed numbers because the offset may be negative; -10 gives a deadline 10 ms
        // in the past.
        const uint64_t deadline = (uint64_t) ((int64_t) NativeMonitor::steadyNowMs() + c.deadlineFromNowMs);
        monitor.leaseDeadline.store (deadline);
        monitor.framesProcessed.store (c.framesProcessed);
        monitor.frameLimit.store (c.frameLimit);
        ASSERT_TRUE (capture.start (newFile(), 48000, 1, 1));
        NativeTakeMonitor::checkLease (monitor, capture);
        // An ended lease reads as zero in both the deadline and the frame limit, with analysis
        // switched off.
        EXPECT_EQ (monitor.leaseDeadline.load(), c.leaseEnds ? 0u : deadline);
        EXPECT_EQ (monitor.frameLimit.load(), c.leaseEnds ? 0u : c.frameLimit);
        EXPECT_EQ (monitor.chain.isAnalysisEnabled(), ! c.leaseEnds);
        EXPECT_EQ (capture.inUse.load(), 0);
        EXPECT_EQ (capture.stop().sourceFailure, c.failure);
    }
    // Relies on the last case above having failed with 4: a check without a running take must not
    // alter that stored result.
    NativeMonitor idle;
    NativeTakeMonitor::checkLease (idle, capture);
    EXPECT_EQ (capture.stop().sourceFailure, 4u) << "without a take, the last result stays as it was";
}
} // namespace
