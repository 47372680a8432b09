/*
 * Records blocks from the device thread into a WAV file, whole or cut to an armed window. `start`
 * closes any earlier file, creates the new one and publishes its buffer through `active`; `push`
 * cuts each block and queues it there. `finishFile` withdraws that pointer, waits for a push under
 * way and then destroys the buffer.
 */
#include "rackmond/host/master/MasterRecorder.h"

#include "rackmond/host/core/HostWavWriter.h"

#include <algorithm>
#include <thread>

MasterRecorder::MasterRecorder() : juce::TimeSliceThread ("master-rec-io") {}

MasterRecorder::~MasterRecorder()
{
    // Comes before the thread stops, as the buffer removes itself from this thread's clients when
    // destroyed.
    finishFile();
    stopThread (4000);
}

HostWavOutcome MasterRecorder::finishFile()
{
    armedStart.store (-1);
    active.store (nullptr);
    while (inPush.load())
        std::this_thread::yield();
    // Destroying the buffer writes what it still holds and completes the WAV header.
    owned.reset();
    HostWavOutcome result;
    if (outcome != nullptr)
    {
        result = *outcome;
        // The copy handed out is a plain result and must not keep the failure callback alive.
        result.onFailure = nullptr;
    }
    outcome.reset();
    return result;
}

std::string MasterRecorder::start (const juce::String& path, int64_t armedStartPosition, int64_t armedStopPosition,
                                   FailureReport report)
{
    if (path.isEmpty())
        return "recording: no path was given";
    // The earlier file may have the same path, so it is closed before the delete below.
    finishFile();

    const juce::File file = juce::File::isAbsolutePath (path) ? juce::File (path)
                                                              : juce::File::getCurrentWorkingDirectory().getChildFile (path);
    file.deleteFile();
    auto made = std::make_shared<HostWavOutcome>();
    made->onFailure = std::move (report);
    std::unique_ptr<HostWavWriter> writer;
    // On failure `outcome` stays null, so a later `stop` returns an empty result.
    if (HostWavWriter::create (file, wavRate.load (std::memory_order_relaxed), 2, writer, made).isNotEmpty())
        return made->failure;
    outcome = std::move (made);

    if (! isThreadRunning())
        startThread();
    owned = std::make_unique<MasterRecordBuffer> (writer.release(), *this, 131072);
    if (armedStartPosition >= 0)
    {
        armedStop.store (armedStopPosition);
        armedStart.store (armedStartPosition);
    }
    active.store (owned.get());
    return {};
}

HostWavOutcome MasterRecorder::stop()
{
    return finishFile();
}

void MasterRecorder::push (const float* const* channels, int numChannels, int frames, int64_t position)
{
    inPush.store (true);
    auto* writer = active.load();
    if (writer != nullptr && numChannels > 0 && frames > 0)
    {
        const float* left = channels[0];
        // Mono input goes to both sides of the file.
        const float* right = channels[numChannels >= 2 ? 1 : 0];
        const int64_t s = armedStart.load();
        int64_t skip = 0;
        int64_t count = frames;
        bool write = true;
        if (s >= 0)
        {
            const int64_t e = armedStop.load();
            // No playing track, or the block ends at or before the window's start.
            if (position < 0 || s >= position + frames)
                write = false;
            else if (e > s && position >= e)
            {
                // The window has ended: writing stops, the file stays open until `stop`.
                active.compare_exchange_strong (writer, nullptr);
                write = false;
            }
            else
            {
                skip = std::max<int64_t> (s - position, 0);
                count = frames - skip;
                // With a window of 1000 to 1300 and 512 frames at 900, `skip` is 100, 412 frames
                // remain, and the window cuts them to 300.
                if (e > s)
                    count = std::min (count, e - std::max (position, s));
                write = count >= 1;
            }
        }
        if (write)
        {
            const float* block[2] = { left + skip, right + skip };
            writer->write (block, (int) count);
        }
    }
    inPush.store (false);
}
