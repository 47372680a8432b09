// The recorders' WAV writer: a header that counts exactly the frames in the file, kept current
// while the file grows, and a full disk that ends the file cleanly and says so.
#include "rackmond/host/core/HostWavWriter.h"
#include "rackmond/host/tests/WavFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace
{
// The left channel climbs from 0 to 99/128 and starts again every 100 frames, and the right is its
// negative, so a swapped or shifted channel shows up. Each value is a whole number of 128ths,
// which both a float and a 24-bit sample hold exactly: 57/128 is 0.4453125.
juce::AudioBuffer<float> ramp (int frames)
{
    juce::AudioBuffer<float> block (2, frames);
    for (int i = 0; i < frames; ++i)
    {
        block.setSample (0, i, (float) (i % 100) / 128.0f);
        block.setSample (1, i, -(float) (i % 100) / 128.0f);
    }
    return block;
}

// Picks a name nothing uses yet but creates no file, which matters because HostWavWriter::create
// refuses an existing one. Tests declare it before the writer, so the writer is destroyed first
// and the file is deleted after that.
struct TempWav
{
    juce::File file = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("tovel-wav", ".wav");
    ~TempWav() { file.deleteFile(); }
    std::string path() const { return file.getFullPathName().toStdString(); }
};

std::unique_ptr<HostWavWriter> makeWriter (const juce::File& file)
{
    std::unique_ptr<HostWavWriter> writer;
    // The writer comes back through the last argument and the error text as the return value. A
    // failure is only recorded here, so callers still have to check for null before they use the
    // result.
    const auto error = HostWavWriter::create (file, 48000.0, 2, writer);
    EXPECT_NE (writer, nullptr) << error;
    return writer;
}

void expectHeaderMatchesFile (const host_test::WavFacts& facts, int64_t frames)
{
    // The RIFF size leaves out the first 8 bytes of the file, its tag and the size field itself.
    EXPECT_EQ (facts.riffBytes, facts.fileBytes - 8);
    EXPECT_EQ (facts.headerDataBytes, facts.fileDataBytes);
    // A frame is 2 channels of 3 bytes, so 1000 frames must give 6000 data bytes.
    EXPECT_EQ (facts.headerDataBytes, frames * 6);
    EXPECT_EQ (facts.juceFrames, frames) << "JUCE reads what the header says";
    EXPECT_EQ (facts.sndfileFrames, frames) << "and so does libsndfile";
}
} // namespace

TEST (HostWavWriter, TheHeaderCountsTheFramesInTheFile)
{
    TempWav wav;
    {
        // This scope destroys the writer before the file is examined; an open writer's header can
        // still read 0 in its first second, as the next test shows.
        auto writer = makeWriter (wav.file);
        ASSERT_NE (writer, nullptr);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (ramp (1000), 0, 1000));
    }
    const auto facts = host_test::wavFacts (wav.path());
    expectHeaderMatchesFile (facts, 1000);
    EXPECT_EQ (facts.channels, 2);
    EXPECT_EQ (facts.bits, 24);
    EXPECT_EQ (facts.rate, 48000.0);

    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (wav.file.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    juce::AudioBuffer<float> back (2, 1000);
    reader->read (&back, 0, 1000, 0, true, true);
    // The ends of the ramp, a value inside it and the last frame, where 999 % 100 gives 99 again.
    for (int i : { 0, 1, 57, 99, 999 })
    {
        EXPECT_NEAR (back.getSample (0, i), (float) (i % 100) / 128.0f, 1.0e-6f) << i;
        EXPECT_NEAR (back.getSample (1, i), -(float) (i % 100) / 128.0f, 1.0e-6f) << i;
    }

    std::unique_ptr<HostWavWriter> refused;
    const auto error = HostWavWriter::create (wav.file, 48000.0, 2, refused);
    EXPECT_EQ (refused, nullptr);
    EXPECT_EQ (error, "File exists (os error 17)") << "an existing file is never written into";
}

// What a crash leaves: the header counts the frames that were in the file a second ago.
TEST (HostWavWriter, TheHeaderIsKeptCurrentWhileTheFileGrows)
{
    TempWav wav;
    auto writer = makeWriter (wav.file);
    ASSERT_NE (writer, nullptr);
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (ramp (500), 0, 500));
    EXPECT_EQ (host_test::wavFacts (wav.path()).headerDataBytes, 0) << "not yet a second";
    std::this_thread::sleep_for (1100ms);
    // This write finds the second passed and brings the header up to date with its own frames
    // included, which is why 1000 and not 500 is expected while the writer is still open.
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (ramp (500), 0, 500));
    expectHeaderMatchesFile (host_test::wavFacts (wav.path()), 1000);
}

TEST (HostWavWriter, AFullDiskEndsTheFileAtItsLastWholeFrame)
{
    // 49 pages: the 80-byte header and 33,437 frames leave 2 bytes, so the disk fills inside a frame.
    host_test::ScopedTmpfs disk (host_test::fullInsideAFrameBytes);
    if (! disk.isMounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const juce::File file (disk.file ("full.wav"));
    {
        auto writer = makeWriter (file);
        ASSERT_NE (writer, nullptr);
        testing::internal::CaptureStderr();
        const auto block = ramp (1001);
        int blocks = 0;
        // Room for 33,437 frames is about 33 blocks of 1001, so the disk fills long before 100;
        // the limit only stops the loop if no write fails.
        while (blocks < 100 && writer->writeFromAudioSampleBuffer (block, 0, 1001))
            ++blocks;
        const auto err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE (writer->failed());
        EXPECT_LT (blocks, 100) << "the disk filled up";
        EXPECT_FALSE (writer->writeFromAudioSampleBuffer (block, 0, 1001)) << "nothing more after the failure";
        EXPECT_EQ (err, "[rackmond] recording " + file.getFullPathName().toStdString()
                            + ": writing failed: No space left on device (os error 28); the file keeps its first "
                            + std::to_string (writer->framesWritten()) + " frames\n");
        EXPECT_GT (writer->framesWritten(), 30000);
    }
    const auto facts = host_test::wavFacts (file.getFullPathName().toStdString());
    // The frame count comes from the header itself, since the exact stopping point is not fixed
    // here; the helper then holds the file and both readers to it.
    expectHeaderMatchesFile (facts, facts.headerDataBytes / 6);
    EXPECT_EQ (facts.headerDataBytes % 6, 0) << "whole frames only";
    EXPECT_LT (facts.fileBytes, (int64_t) host_test::fullInsideAFrameBytes) << "cut back from where the disk filled";

    // With the space back, the next file is whole.
    ASSERT_TRUE (file.deleteFile());
    {
        auto writer = makeWriter (file);
        ASSERT_NE (writer, nullptr);
        EXPECT_TRUE (writer->writeFromAudioSampleBuffer (ramp (1000), 0, 1000));
        EXPECT_FALSE (writer->failed());
    }
    expectHeaderMatchesFile (host_test::wavFacts (file.getFullPathName().toStdString()), 1000);
}
