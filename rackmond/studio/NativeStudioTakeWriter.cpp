#include "rackmond/studio/NativeStudioTakeWriter.h"

#include "rackmond/studio/NativeFloatWav.h"
#include "rackmond/studio/NativeTakeThread.h"
#include "rackmond/studio/NativeLittleEndian.h"

#include <chrono>
#include <cstring>
#include <new>

namespace
{
constexpr int32_t maxRecordingDelayFrames = 1048576;
} // namespace

std::unique_ptr<NativeStudioTakeWriter> NativeStudioTakeWriter::create (std::unique_ptr<NativeTakeSink>&& audio,
                                                                        std::unique_ptr<NativeTakeSink>&& journal,
                                                                        unsigned sampleRate, uint64_t laneId,
                                                                        uint64_t deviceGeneration,
                                                                        int recordingDelayFrames,
                                                                        uint64_t recordingTimingKey)
{
    // The timing key is the mixer's timing word with its valid bit (63) set, so a known delay
    // accepts any key; only an unknown delay must come without one.
    if (audio == nullptr || journal == nullptr || laneId == 0 || sampleRate < 8000 || sampleRate > 192000
        || recordingDelayFrames < -1 || recordingDelayFrames > maxRecordingDelayFrames
        || (recordingDelayFrames == -1 && recordingTimingKey != 0))
        return nullptr;

    std::unique_ptr<NativeStudioTakeWriter> w (new NativeStudioTakeWriter (laneId, deviceGeneration));
    w->audioSink = std::move (audio);
    w->journalSink = std::move (journal);
    w->sampleRate = sampleRate;
    w->recordingDelayFrames = recordingDelayFrames;
    w->recordingTimingKey = recordingTimingKey;
    if (! w->writeAudioHeader (0) || ! w->writeJournalHeader (0))
        return nullptr;
    if (! NativeTakeThread::start (w->thread, [raw = w.get()] { raw->run(); }))
        return nullptr;
    return w;
}

NativeStudioTakeWriter::NativeStudioTakeWriter (uint64_t lane, uint64_t generation)
    : queue (lane, generation), laneId (lane), deviceGeneration (generation)
{
}

NativeStudioTakeWriter::~NativeStudioTakeWriter()
{
    stop();
    journalSink.reset();
    audioSink.reset();
}

void NativeStudioTakeWriter::stop()
{
    requestStop();
    if (thread.joinable())
        thread.join();
}

bool NativeStudioTakeWriter::writeAudioHeader (uint64_t frames)
{
    const auto wav = NativeFloatWav::header (2, sampleRate, (uint32_t) frames);
    return audioSink->write (wav.data(), wav.size());
}

bool NativeStudioTakeWriter::writeJournalHeader (uint64_t journalFrames)
{
    using LE = NativeLittleEndian;
    const bool delayKnown = recordingDelayFrames >= 0;
    unsigned char header[56] {};
    std::memcpy (header, delayKnown ? "TVQTAKE2" : "TVQTAKE1", 8);
    LE::put (header + 8, sampleRate);
    LE::put (header + 12, (uint32_t) 2);
    LE::put (header + 16, laneId);
    LE::put (header + 24, deviceGeneration);
    LE::put (header + 32, journalFrames);
    LE::put (header + 40, (uint32_t) recordingDelayFrames);
    LE::put (header + 48, recordingTimingKey);
    return journalSink->write (header, delayKnown ? 56 : 40);
}

bool NativeStudioTakeWriter::writeRecord (const Placement& p)
{
    using LE = NativeLittleEndian;
    unsigned char record[journalRecordBytes] {};
    LE::put (record, p.queueFrame);
    LE::put (record + 8, p.deviceFrame);
    LE::put (record + 16, (uint64_t) p.timelinePosition);
    LE::put (record + 24, p.passGeneration);
    LE::put (record + 32, (uint32_t) p.frames);
    return journalSink->write (record, sizeof record);
}

void NativeStudioTakeWriter::run()
{
    uint64_t written = 0, journalled = 0;
    bool ok = true;
    Placement block;
    for (;;)
    {
        // Stop is read before the queue: once it is seen, nothing more can be pushed.
        const bool stopping = queue.isStopped();
        if (! queue.pop (block, staging.data()))
        {
            if (stopping)
                break;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
            continue;
        }
        if (ok && written + block.frames < frameLimit
            && audioSink->write (staging.data(), (size_t) block.frames * 2 * sizeof (float)))
        {
            written += block.frames;
            if (writeRecord (block))
            {
                journalled += block.frames;
                if (retain (block))
                    continue;
                queue.fail (NativeStudioLaneQueue::placementOverflow);
            }
        }
        // The limit, a failed write or a full region list: nothing more of this lane is written,
        // but the queue is still drained so the hook never waits on it.
        ok = false;
        queue.fail (NativeStudioLaneQueue::storage);
    }
    finalize (ok, written, journalled);
}

void NativeStudioTakeWriter::finalize (bool ok, uint64_t written, uint64_t journalled)
{
    // The headers are rewritten even after a failure, so that they describe what was written.
    if (! audioSink->rewind() || ! writeAudioHeader (written))
        ok = false;
    if (! journalSink->rewind() || ! writeJournalHeader (journalled))
        ok = false;
    const bool audioFlushed = audioSink->flush();
    const bool journalFlushed = journalSink->flush();
    const bool audioClosed = audioSink->close();
    const bool journalClosed = journalSink->close();
    if (! ok || ! audioFlushed || ! journalFlushed || ! audioClosed || ! journalClosed)
        queue.fail (NativeStudioLaneQueue::storage);

    outcome.failure = queue.failure();
    outcome.writerLaneId = laneId;
    outcome.deviceGeneration = deviceGeneration;
    outcome.sampleRate = sampleRate;
    outcome.channels = 2;
    outcome.recordingDelayFrames = recordingDelayFrames;
    outcome.recordingTimingKey = recordingTimingKey;
    outcome.acceptedFrames = queue.acceptedFrames();
    outcome.writtenFrames = written;
    outcome.journalFrames = journalled;
    outcome.complete = outcome.failure == 0 && written == journalled && written == outcome.acceptedFrames;
}

bool NativeStudioTakeWriter::retain (const Placement& p)
{
    auto& regions = outcome.retainedRegions;
    if (! regions.empty())
    {
        auto& last = regions.back();
        if (last.queueFrame + last.frames == p.queueFrame && last.deviceFrame + last.frames == p.deviceFrame
            && last.timelinePosition + (int64_t) last.frames == p.timelinePosition
            && last.passGeneration == p.passGeneration)
        {
            last.frames += p.frames;
            return true;
        }
    }
    if (regions.size() >= maxRegions)
        return false;
    try
    {
        regions.push_back (p);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
}
