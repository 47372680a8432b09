// The master recorder: WAV files read back, armed windows exact at the sample, and start/stop
// racing a device thread that keeps pushing.
#include "rackmond/host/master/MasterRecorder.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
// Left carries the stream position as a 24-bit code, right its negative, so the frames read back
// name the positions they were recorded at.
constexpr float lsb = 1.0f / 8388608.0f;
// The remainder stays below 100000, far under 2^23, so the code is an exact float and a whole
// number of 24-bit steps, and the tests can compare it for equality after the trip through the
// file. Positions 100000 apart share a code, but the ranges recorded in these tests end at or
// before 96000.
float code (int64_t position) { return (float) (position % 100000) * lsb; }

struct Pushed
{
    int64_t firstPosition; // -1: no playing track
    int blocks;
    int blockFrames;
    int channels = 2;
};

void pushBlocks (MasterRecorder& recorder, const Pushed& p)
{
    std::vector<float> left ((size_t) p.blockFrames), right ((size_t) p.blockFrames);
    int64_t stream = p.firstPosition < 0 ? 0 : p.firstPosition;
    for (int b = 0; b < p.blocks; ++b)
    {
        for (int i = 0; i < p.blockFrames; ++i)
        {
            left[(size_t) i] = code (stream + i);
            right[(size_t) i] = -code (stream + i);
        }
        const float* channels[2] = { left.data(), right.data() };
        // Without a playing track the recorder is told -1 for each block, while the samples still
        // count up from 0 so that the frames can be checked. A mono push hands over both pointers
        // but announces one channel.
        recorder.push (channels, p.channels, p.blockFrames, p.firstPosition < 0 ? -1 : stream);
        stream += p.blockFrames;
    }
}

struct ReadBack
{
    bool opened = false;
    double rate = 0;
    unsigned bits = 0, channels = 0;
    std::vector<float> left, right;
};

ReadBack readWav (const juce::File& file)
{
    ReadBack out;
    juce::WavAudioFormat wav;
    // The reader takes over the stream. The last argument makes JUCE delete the stream when its
    // header cannot be read, so neither outcome leaks it.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return out;
    out.opened = true;
    out.rate = reader->sampleRate;
    out.bits = reader->bitsPerSample;
    out.channels = reader->numChannels;
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, (int) reader->lengthInSamples, 0, true, true);
    out.left.assign (buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples());
    out.right.assign (buffer.getReadPointer (1), buffer.getReadPointer (1) + buffer.getNumSamples());
    return out;
}
} // namespace

TEST (MasterRecorder, RecordsTheArmedWindowExactly)
{
    struct Case
    {
        const char* name;
        int64_t armedStart, armedStop;
        Pushed pushed;
        int64_t firstRecorded; // position of the first frame in the file
        int64_t recordedFrames;
        bool mono = false;
    };
    // In the first case the blocks cover 40000 to 105536. Position 48000 falls 832 frames into the
    // block that starts at 47168, and 96000 falls 704 frames into the one at 95296, so both edges
    // cut a block. With equal start and stop the recording runs to the last push: 40000 + 20480 -
    // 48000 = 12480 frames. The case without a playing track still leaves a WAV that opens, with
    // no frames in it.
    const std::vector<Case> cases {
        { "window [48000, 96000) from 40000 in 1024-frame blocks", 48000, 96000, { 40000, 64, 1024 }, 48000, 48000 },
        { "window that starts inside the first block", 100, 3000, { 0, 8, 512 }, 100, 2900 },
        { "no playing track writes nothing", 48000, 96000, { -1, 64, 1024 }, 0, 0 },
        { "a stop not after the start means no stop", 48000, 48000, { 40000, 20, 1024 }, 48000, 40000 + 20 * 1024 - 48000 },
        { "unarmed records every block", -1, -1, { -1, 10, 256 }, 0, 2560 },
        { "a mono device records left on both channels", -1, -1, { 500, 4, 256, 1 }, 500, 1024, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        tovel_test::TempDir dir;
        const juce::File file (juce::String ((dir.path() / "master.wav").string()));
        MasterRecorder recorder;
        recorder.setSampleRate (44100.0);
        recorder.start (file.getFullPathName(), c.armedStart, c.armedStop);
        ASSERT_TRUE (recorder.hasFile());
        pushBlocks (recorder, c.pushed);
        // The read-back has to wait for stop(), which completes the file and lets go of it.
        recorder.stop();
        EXPECT_FALSE (recorder.hasFile());

        const auto back = readWav (file);
        ASSERT_TRUE (back.opened);
        EXPECT_EQ (back.rate, 44100.0);
        EXPECT_EQ (back.bits, 24u);
        EXPECT_EQ (back.channels, 2u);
        ASSERT_EQ ((int64_t) back.left.size(), c.recordedFrames);
        for (size_t i = 0; i < back.left.size(); ++i)
        {
            const auto q = c.firstRecorded + (int64_t) i;
            ASSERT_EQ (back.left[i], code (q)) << "frame " << i;
            ASSERT_EQ (back.right[i], c.mono ? code (q) : -code (q)) << "frame " << i;
        }
    }
}

// A start() on a recorder that is already writing completes the first file with its 4 * 256 = 1024
// frames, so it can be read before stop() is called. No rate is set here, and the file then
// carries 48000.
TEST (MasterRecorder, ANewStartCompletesThePreviousFile)
{
    tovel_test::TempDir dir;
    const juce::File first (juce::String ((dir.path() / "first.wav").string()));
    const juce::File second (juce::String ((dir.path() / "second.wav").string()));
    second.replaceWithText ("an old file that the recording replaces");
    MasterRecorder recorder;
    recorder.start (first.getFullPathName());
    pushBlocks (recorder, { 0, 4, 256 });
    recorder.start (second.getFullPathName());
    pushBlocks (recorder, { 0, 2, 256 });
    EXPECT_EQ (readWav (first).left.size(), 1024u);
    recorder.stop();
    const auto back = readWav (second);
    EXPECT_EQ (back.rate, 48000.0);
    EXPECT_EQ (back.left.size(), 512u);
}

// The parent folders do not exist and start() does not make them, so the recorder is left without
// a file. Pushes and stop() have to be harmless in that state.
TEST (MasterRecorder, AFileThatCannotBeMadeRecordsNothing)
{
    tovel_test::TempDir dir;
    MasterRecorder recorder;
    recorder.start (juce::String ((dir.path() / "missing" / "folder" / "master.wav").string()));
    EXPECT_FALSE (recorder.hasFile());
    pushBlocks (recorder, { 0, 4, 256 });
    recorder.start ("");
    EXPECT_FALSE (recorder.hasFile());
    recorder.stop();
}

TEST (MasterRecorder, StartAndStopWhileTheDeviceThreadPushes)
{
    tovel_test::TempDir dir;
    MasterRecorder recorder;
    std::atomic<bool> pushing { true };
    std::thread device ([&] {
        std::vector<float> left (256, 0.25f), right (256, -0.25f);
        const float* channels[2] = { left.data(), right.data() };
        int64_t position = 0;
        while (pushing)
        {
            recorder.push (channels, 2, 256, position);
            position += 256;
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });
    // Three names are used in turn, so files are also replaced. Even rounds record unarmed, odd
    // ones in the window [0, 1048576). Only every fifth round stops, so most starts take over from
    // a recording still in progress.
    for (int i = 0; i < 40; ++i)
    {
        const auto path = juce::String ((dir.path() / ("take" + std::to_string (i % 3) + ".wav")).string());
        if (i % 2 == 0)
            recorder.start (path);
        else
            recorder.start (path, 0, 1 << 20);
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
        if (i % 5 == 0)
            recorder.stop();
    }
    // This stop still races the device thread, which is ended only afterwards. The last round does
    // not stop by itself, so without this call its file would be unfinished when read below. How
    // many frames each file holds depends on timing, so only its opening is checked.
    recorder.stop();
    pushing = false;
    device.join();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE (readWav (juce::File (juce::String ((dir.path() / ("take" + std::to_string (i) + ".wav")).string()))).opened);
}
