/*
 * Pushes synthetic audio blocks through a TrackRecorder and reads the finished WAV files back to
 * check which frames landed where. Each sample encodes its own timeline position, so a file shows
 * by itself whether frames were lost, shifted, repeated or replaced by silence. The tests build
 * blocks with positionBlock, stop the recorder or start it on another file so that the take is
 * finished, then load it with readWav and compare ranges using holdsPositions and silent. They
 * cover plain recording, recording armed for a position window, refused paths, restarts and a
 * concurrent renderer.
 */
#include "rackmond/host/track/TrackRecorder.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
// Codes repeat every 2000 frames, so a shift by an exact multiple of 2000 looks correct to decode.
// Block sizes and gaps used here, such as 512 or 1024, are not multiples of it.
constexpr int period = 2000;

// Left carries (position mod 2000 + 1) / 4096, right its negation; 24-bit keeps it exactly enough.
float code (long long position)
{
    // The + 1 keeps every code above zero, so a recorded frame can't be mistaken for silence.
    // Position 48000 gives 1/4096 and position 1999 gives 2000/4096, which stays well below full
    // scale.
    return (float) ((position % period) + 1) / 4096.0f;
}

juce::AudioBuffer<float> positionBlock (long long position, int frames, int channels = 2)
{
    juce::AudioBuffer<float> block (channels, frames);
    for (int i = 0; i < frames; ++i)
    {
        block.setSample (0, i, code (position + i));
        if (channels > 1)
            block.setSample (1, i, -code (position + i));
    }
    return block;
}

// The position code of a sample, or -1 for silence.
int decode (float v)
{
    // Rounding absorbs small conversion errors, and abs lets one function serve both channels. The
    // sign is therefore lost here, and callers that care about it must test it themselves.
    const int n = (int) std::lround (std::abs (v) * 4096.0f);
    return n == 0 ? -1 : n - 1;
}

struct Wav
{
    bool ok = false;
    int channels = 0, bits = 0;
    double sampleRate = 0;
    juce::AudioBuffer<float> audio;
};

Wav readWav (const juce::File& file)
{
    Wav wav;
    juce::WavAudioFormat format;
    // The reader takes ownership of the released stream; the true argument also has the stream
    // deleted if no reader can be made from it.
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (file.createInputStream().release(), true));
    // A file that doesn't parse as WAV comes back with ok false and an empty buffer, so tests
    // check ok or the length before they index samples.
    if (reader == nullptr)
        return wav;
    wav.ok = true;
    wav.channels = (int) reader->numChannels;
    wav.bits = (int) reader->bitsPerSample;
    wav.sampleRate = reader->sampleRate;
    wav.audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&wav.audio, 0, (int) reader->lengthInSamples, 0, true, true);
    return wav;
}

// Frames [from, to) of the file hold positions first, first + 1, ... on both channels.
::testing::AssertionResult holdsPositions (const Wav& wav, int from, int to, long long first)
{
    for (int i = from; i < to; ++i)
    {
        // The remainder is taken in long long before narrowing, so large positions can't overflow.
        // With first = 3072 and i = from, the expected code is 1072.
        const int want = (int) ((first + i - from) % period);
        // Requiring a negative right sample catches swapped channels or a left channel copied to
        // both sides, which decode alone would miss.
        if (decode (wav.audio.getSample (0, i)) != want || decode (wav.audio.getSample (1, i)) != want
            || wav.audio.getSample (1, i) >= 0.0f)
            return ::testing::AssertionFailure() << "frame " << i << " holds " << decode (wav.audio.getSample (0, i))
                                                 << ", expected position code " << want;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult silent (const Wav& wav, int from, int to)
{
    for (int i = from; i < to; ++i)
        if (wav.audio.getSample (0, i) != 0.0f || wav.audio.getSample (1, i) != 0.0f)
            return ::testing::AssertionFailure() << "frame " << i << " is not silent";
    return ::testing::AssertionSuccess();
}

struct RecorderTest : ::testing::Test
{
    // Declared before the recorder, so the recorder is destroyed first, while the directory object
    // still exists.
    tovel_test::TempDir dir;
    TrackRecorder recorder;

    RecorderTest() { recorder.setSampleRate (rate); }
    juce::File file (const char* name) const { return juce::File ((dir.path() / name).string()); }
};
} // namespace

TEST_F (RecorderTest, UnarmedRecordingWritesEveryBlock)
{
    const auto wavFile = file ("take.wav");
    // The leftover text must be fully replaced: any of it kept at the front would stop the result
    // from parsing as a WAV.
    wavFile.replaceWithText ("an older file at the path");
    ASSERT_TRUE (recorder.startRecording (wavFile.getFullPathName()));
    EXPECT_TRUE (recorder.isRecording());
    for (int b = 0; b < 10; ++b)
        recorder.pushBlock (positionBlock (b * 512, 512), b * 512, b % 2 == 0); // playing or not
    // A mono block follows ten stereo ones of 512 frames, bringing the total to 5120 + 100 = 5220.
    // Both channels should then carry the same code.
    recorder.pushBlock (positionBlock (5120, 100, 1), 5120, true);
    recorder.stopRecording();
    EXPECT_FALSE (recorder.hasOpenFile());

    const auto wav = readWav (wavFile);
    ASSERT_TRUE (wav.ok);
    EXPECT_EQ (wav.channels, 2);
    EXPECT_EQ (wav.bits, 24);
    EXPECT_EQ (wav.sampleRate, rate);
    ASSERT_EQ (wav.audio.getNumSamples(), 5220);
    EXPECT_TRUE (holdsPositions (wav, 0, 5120, 0));
    EXPECT_EQ (decode (wav.audio.getSample (1, 5150)), decode (wav.audio.getSample (0, 5150))) << "mono block on both channels";
}

// File frame 0 stands for the window's start, so a position p inside the window belongs at frame p
// - start. The table covers edges that fall inside a block, gaps, late arrival, an open end and a
// window never reached.
TEST_F (RecorderTest, ArmedWindows)
{
    struct Block
    {
        long long position;
        int frames;
    };
    auto steady = [] (long long from, long long to, int frames) {
        std::vector<Block> blocks;
        for (long long p = from; p < to; p += frames)
            blocks.push_back ({ p, frames });
        return blocks;
    };
    struct Span
    {
        int from, to;
        long long firstPosition; // -1: silence
    };
    struct Case
    {
        const char* name;
        long long start, end;
        std::vector<Block> blocks;
        int length;
        std::vector<Span> spans;
    };
    // The steady part ends at position 2048 and the next block begins at 3072. With a start of
    // 1000, the hole covers frames 1048 to 2072, and the later audio keeps its place on the
    // timeline.
    auto jump = steady (0, 2048, 512);
    jump.push_back ({ 3072, 512 });
    jump.push_back ({ 3584, 512 });
    jump.push_back ({ 4096, 512 });
    jump.push_back ({ 4608, 512 });
    const std::vector<Case> cases {
        { "[48000, 96000) over 1024-frame blocks is exact at the sample", 48000, 96000, steady (0, 150000, 1024), 48000, { { 0, 48000, 48000 } } },
        { "[1000, 5000) over 512-frame blocks", 1000, 5000, steady (0, 8192, 512), 4000, { { 0, 4000, 1000 } } },
        { "a jump from 1536 to 3072 is filled with silence", 1000, 5000, jump, 4000,
          { { 0, 1048, 1000 }, { 1048, 2072, -1 }, { 2072, 4000, 3072 } } },
        { "a first block after the start is preceded by silence", 1000, 5000, steady (2048, 8192, 512), 4000,
          { { 0, 1048, -1 }, { 1048, 4000, 2048 } } },
        { "an end not above the start means no end", 1000, 1000, steady (0, 3072, 512), 2072, { { 0, 2072, 1000 } } },
        { "blocks before the window write nothing", 10000, 20000, steady (0, 8192, 512), 0, {} },
    };
    for (const auto& c : cases)
    {
        const auto wavFile = file ("window.wav");
        ASSERT_TRUE (recorder.startRecordingAt (c.start, c.end, wavFile.getFullPathName())) << c.name;
        for (const auto& b : c.blocks)
            recorder.pushBlock (positionBlock (b.position, b.frames), b.position, true);
        // Checked only if a block began at or after the end. In the jump case the last block
        // starts at 4608 and merely crosses 5000, so nothing is asserted there about isRecording.
        if (c.end > c.start && c.blocks.back().position >= c.end)
        {
            EXPECT_FALSE (recorder.isRecording()) << c.name << ": the window is over";
        }
        // Reaching the end of the window does not close the file; that waits for stopRecording,
        // which must run before the file is read.
        EXPECT_TRUE (recorder.hasOpenFile()) << c.name;
        recorder.stopRecording();

        const auto wav = readWav (wavFile);
        ASSERT_TRUE (wav.ok) << c.name;
        ASSERT_EQ (wav.audio.getNumSamples(), c.length) << c.name;
        for (const auto& span : c.spans)
        {
            if (span.firstPosition < 0)
                EXPECT_TRUE (silent (wav, span.from, span.to)) << c.name;
            else
                EXPECT_TRUE (holdsPositions (wav, span.from, span.to, span.firstPosition)) << c.name;
        }
    }
}

TEST_F (RecorderTest, ArmedWindowWaitsWhileStopped)
{
    const auto wavFile = file ("stopped.wav");
    ASSERT_TRUE (recorder.startRecordingAt (0, 4096, wavFile.getFullPathName()));
    // Same positions as the next block, but not playing. An armed recorder has to ignore it,
    // unlike an unarmed one, which writes in either state.
    recorder.pushBlock (positionBlock (0, 512), 0, false);
    recorder.pushBlock (positionBlock (0, 512), 0, true);
    recorder.stopRecording();
    const auto wav = readWav (wavFile);
    ASSERT_EQ (wav.audio.getNumSamples(), 512);
    EXPECT_TRUE (holdsPositions (wav, 0, 512, 0));
}

TEST_F (RecorderTest, PathsThatCannotBeRecorded)
{
    struct Case
    {
        const char* name;
        juce::String path;
    };
    const auto folder = file ("a-folder");
    ASSERT_TRUE (folder.createDirectory());
    const std::vector<Case> cases {
        { "a missing folder", file ("missing/take.wav").getFullPathName() },
        { "an existing folder", folder.getFullPathName() },
        { "a relative path", "take.wav" },
        { "an empty path", "" },
    };
    for (const auto& c : cases)
    {
        EXPECT_FALSE (recorder.startRecording (c.path)) << c.name;
        EXPECT_FALSE (recorder.isRecording()) << c.name;
        EXPECT_FALSE (recorder.hasOpenFile()) << c.name;
        // After a refused start there is no file, and pushing a block must still be harmless.
        recorder.pushBlock (positionBlock (0, 64), 0, true); // goes nowhere
    }
    EXPECT_TRUE (folder.isDirectory()) << "the folder was left alone";
}

TEST_F (RecorderTest, RestartFinishesTheFirstFile)
{
    const auto first = file ("first.wav");
    const auto second = file ("second.wav");
    ASSERT_TRUE (recorder.startRecording (first.getFullPathName()));
    recorder.pushBlock (positionBlock (0, 512), 0, true);
    // Started without a stop in between: this call has to finish the first file so that it reads
    // back with its own 512 frames, and the next block must go only to the second.
    ASSERT_TRUE (recorder.startRecordingAt (512, 1024, second.getFullPathName()));
    recorder.pushBlock (positionBlock (512, 512), 512, true);
    recorder.stopRecording();
    const auto a = readWav (first);
    const auto b = readWav (second);
    ASSERT_EQ (a.audio.getNumSamples(), 512);
    ASSERT_EQ (b.audio.getNumSamples(), 512);
    EXPECT_TRUE (holdsPositions (a, 0, 512, 0));
    EXPECT_TRUE (holdsPositions (b, 0, 512, 512));
}

// Run under ThreadSanitizer too. Stopping and restarting while a renderer pushes blocks through
// the window must never let a frame outside the window into a file.
TEST_F (RecorderTest, StopAndRestartWhileBlocksArrive)
{
    // The start is a multiple of the 256-frame block, but the end is not (40000 = 156 * 256 + 64),
    // so the last block in the window has to be cut.
    constexpr long long start = 4096, end = 40000;
    std::atomic<bool> done { false };
    std::thread renderer ([&] {
        long long position = 0;
        while (! done.load())
        {
            recorder.pushBlock (positionBlock (position, 256), position, true);
            position += 256;
            // Wrapping to 0 sends the window past again, so later rounds also have blocks to
            // catch.
            if (position > 60000)
                position = 0;
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 30; ++round)
    {
        const auto wavFile = file (round % 2 == 0 ? "even.wav" : "odd.wav");
        ASSERT_TRUE (recorder.startRecordingAt (start, end, wavFile.getFullPathName()));
        // Waits vary from 300 to 2100 microseconds, so stops fall at different points of the
        // renderer's pass.
        std::this_thread::sleep_for (std::chrono::microseconds (300 * (round % 7 + 1)));
        recorder.stopRecording();

        const auto wav = readWav (wavFile);
        ASSERT_TRUE (wav.ok);
        ASSERT_LE (wav.audio.getNumSamples(), (int) (end - start)) << "round " << round;
        // Whatever got in is silence up to the first block, then the window in order.
        int i = 0;
        // Codes are never zero, so the first nonzero sample marks the first block that got in. If
        // arming happened mid-window and that block began at 8192, i is 4096 and the expected
        // position is 4096 + 4096. An empty or wholly silent take is accepted.
        while (i < wav.audio.getNumSamples() && wav.audio.getSample (0, i) == 0.0f)
            ++i;
        const int n = wav.audio.getNumSamples();
        if (i < n)
        {
            const long long firstPosition = start + i;
            ASSERT_TRUE (holdsPositions (wav, i, n, firstPosition)) << "round " << round;
        }
    }
    done.store (true);
    // The thread uses the recorder and done by reference, so it must end before either goes away.
    renderer.join();
}
