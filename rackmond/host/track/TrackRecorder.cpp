/*
 * Writes a track's rendered blocks to a stereo WAV file, either whole or cut to an armed window of
 * positions. The message thread starts and stops recordings: each start ends the one before,
 * replaces the target file, sets the window and then publishes the writer pointer. The rendering
 * thread hands its blocks to pushBlock, which uses whatever writer is published and sends armed
 * blocks through writeArmed. The file itself is written on a third thread, so rendering only fills
 * a buffer. The two sides share the published pointer, the count of threads inside it, the window
 * and the position written so far.
 */
#include "rackmond/host/track/TrackRecorder.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/host/core/HostWavWriter.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace
{
constexpr int writerBufferSamples = 131072;
constexpr int silenceFrames = 512;
// Source of the zeros that fill a gap, taken in pieces: a gap of 1200 frames goes out as 512, 512
// and 176.
const float silence[silenceFrames] = {};
} // namespace

TrackRecorder::TrackRecorder() = default;

TrackRecorder::~TrackRecorder()
{
    // The writer has to go before the thread that serves it stops, because destroying it still
    // flushes buffered audio.
    stopRecording();
    recordThread.stopThread (4000);
}

void TrackRecorder::retireActiveWriter()
{
    activeWriter.store (nullptr);
    // A rendering thread that loaded the old writer is counted in inWriter until it is done.
    while (inWriter.load() != 0)
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    armStart.store (-1);
    armEnd.store (-1);
    // writtenTo is not atomic, so it may only be touched here, after the wait has shown that no
    // rendering thread is left inside.
    writtenTo = -1;
}

HostWavOutcome TrackRecorder::stopRecording()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    retireActiveWriter();
    ownedWriter.reset(); // flushes the buffered audio and closes the file
    HostWavOutcome result;
    if (outcome != nullptr)
    {
        // Copied after the writer is destroyed, so a failure met while flushing or closing is
        // included. The callback is dropped from the copy, which leaves the caller with plain
        // results.
        result = *outcome;
        result.onFailure = nullptr;
    }
    outcome.reset();
    return result;
}

bool TrackRecorder::startRecording (const juce::String& path, FailureReport report)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    return begin (path, -1, -1, std::move (report));
}

bool TrackRecorder::startRecordingAt (long long start, long long end, const juce::String& path, FailureReport report)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    return begin (path, start, end, std::move (report));
}

bool TrackRecorder::begin (const juce::String& path, long long start, long long end, FailureReport report)
{
    // Runs before the checks below, so a refused start has still ended the previous recording.
    stopRecording();

    const auto refuse = [this, &path] (const std::string& why) {
        lastStartFailure = "recording " + path.toStdString() + ": " + why;
        return false;
    };
    if (! juce::File::isAbsolutePath (path))
        return refuse ("the path is not absolute; no file was made");
    const juce::File file (path);
    // deleteFile would remove an empty folder, and a file that stays would be appended to.
    if (file.isDirectory())
        return refuse ("a folder is in the way; no file was made");
    // deleteFile also succeeds when nothing was there, so a new path passes.
    if (! file.deleteFile() || file.exists())
        return refuse ("the file there could not be replaced; no file was made");
    auto made = std::make_shared<HostWavOutcome>();
    made->onFailure = std::move (report);
    std::unique_ptr<HostWavWriter> writer;
    if (HostWavWriter::create (file, sampleRate.load(), 2, writer, made).isNotEmpty())
    {
        lastStartFailure = made->failure;
        return false;
    }
    lastStartFailure.clear();
    outcome = std::move (made);

    recordThread.startThread();
    // The threaded writer takes ownership of the released writer and needs the thread it is given
    // to be running.
    ownedWriter = std::make_unique<juce::AudioFormatWriter::ThreadedWriter> (writer.release(), recordThread, writerBufferSamples);

    // A negative start means no window: both bounds keep the -1 left by stopRecording, and
    // pushBlock writes whole blocks.
    if (start >= 0)
    {
        // The written position starts at the window's start, so a first block that begins
        // later is preceded by silence and the file still begins at the start.
        writtenTo = start;
        armEnd.store (end);
        armStart.store (start);
    }
    activeWriter.store (ownedWriter.get());
    return true;
}

void TrackRecorder::pushBlock (const juce::AudioBuffer<float>& block, long long position, bool playing) noexcept
{
    const int frames = block.getNumSamples();
    const int channels = block.getNumChannels();
    inWriter.fetch_add (1);
    if (auto* writer = activeWriter.load(); writer != nullptr && frames > 0 && channels > 0)
    {
        if (armStart.load() >= 0)
        {
            if (playing)
                writeArmed (*writer, block, position, frames, channels);
        }
        else
        {
            // A mono block feeds channel 0 to both sides, as the file has two channels.
            const float* data[2] = { block.getReadPointer (0), block.getReadPointer (channels > 1 ? 1 : 0) };
            writer->write (data, frames);
        }
    }
    inWriter.fetch_sub (1);
}

void TrackRecorder::writeArmed (juce::AudioFormatWriter::ThreadedWriter& writer, const juce::AudioBuffer<float>& block,
                                long long position, int frames, int channels) noexcept
{
    const long long s = armStart.load();
    const long long e = armEnd.load();
    const bool hasEnd = s < e;
    if (s >= position + frames)
        return;
    if (hasEnd && position >= e)
    {
        // The window is over: later blocks go nowhere; the file stays open until stopped.
        auto* expected = &writer;
        // Clears the pointer only if it still holds this writer, so isRecording turns false while
        // hasOpenFile stays true.
        activeWriter.compare_exchange_strong (expected, nullptr);
        return;
    }
    // Starts past whatever is already written, so a play head that jumps back does not record
    // twice: with writtenTo at 2000, a block of 512 at 1800 skips 200 frames and keeps 312.
    const long long from = std::max ({ writtenTo, position, s });
    const long long skip = from - position;
    long long count = frames - skip;
    // With the window [1000, 3000), a block of 512 at 2948 keeps only 52 frames. Once writtenTo
    // lies beyond the end the count can turn negative, which the next test catches.
    if (hasEnd)
        count = std::min (e - from, count);
    if (skip >= frames || count <= 0)
        return;

    if (writtenTo < from && writtenTo >= s)
    {
        const float* zeros[2] = { silence, silence };
        for (long long gap = from - writtenTo; gap > 0;)
        {
            const int n = (int) std::min<long long> (gap, silenceFrames);
            // A full writer buffer drops the rest anyway; stop rather than spin on it.
            if (! writer.write (zeros, n))
                break;
            gap -= n;
        }
    }
    const float* data[2] = { block.getReadPointer (0) + skip, block.getReadPointer (channels > 1 ? 1 : 0) + skip };
    writer.write (data, (int) count);
    writtenTo = std::max (writtenTo, position + frames);
}
