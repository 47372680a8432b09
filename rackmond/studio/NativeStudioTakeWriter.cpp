#include "rackmond/studio/NativeStudioTakeWriter.h"

#include "rackmond/base/NativeLittleEndian.h"
#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/studio/NativeTakeThread.h"

#include <chrono>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace
{
constexpr int32_t maxRecordingDelayFrames = 1048576;

/** The part of a lane's rings the take waits for: about 0.34 s of frames at 48 kHz and 200 blocks
    of 256 frames (the audio thread fills both from their start). The thread brings in the rest at
    once after it, far ahead of the audio thread. */
constexpr size_t readyFrames = 16384;
constexpr size_t readyBlocks = 200;

/** Brings the pages of a range into memory without writing to it, so that the audio thread's
    first writes into the rings fault nothing in. Harmless while the rings are in use; where the
    system cannot do it, the pages come in as they are first written. */
void populate (const void* object, size_t bytes)
{
#ifdef MADV_POPULATE_WRITE
    const auto page = (uintptr_t) ::sysconf (_SC_PAGESIZE);
    const auto from = (uintptr_t) object & ~(page - 1);
    const auto to = (uintptr_t) object + bytes;
    (void) ::madvise (reinterpret_cast<void*> (from), to - from, MADV_POPULATE_WRITE);
#else
    (void) object;
    (void) bytes;
#endif
}
} // namespace

std::unique_ptr<NativeStudioTakeWriter> NativeStudioTakeWriter::make (std::unique_ptr<NativeTakeSink>&& audio,
                                                                      std::unique_ptr<NativeTakeSink>&& journal,
                                                                      unsigned sampleRate, uint64_t laneId,
                                                                      uint64_t deviceGeneration, int recordingDelayFrames,
                                                                      uint64_t recordingTimingKey,
                                                                      NativeStudioTakeStorage* storage)
{
    // The timing key is the mixer's timing word with its valid bit (63) set, so a known delay
    // accepts any key; only an unknown delay must come without one.
    if (audio == nullptr || journal == nullptr || laneId == 0 || sampleRate < 8000 || sampleRate > 192000
        || recordingDelayFrames < -1 || recordingDelayFrames > maxRecordingDelayFrames
        || (recordingDelayFrames == -1 && recordingTimingKey != 0))
        return nullptr;

    std::unique_ptr<NativeStudioTakeStorage::LaneBuffers> own;
    NativeStudioTakeStorage::Loan loan;
    if (storage != nullptr)
        loan = storage->lend (laneId, deviceGeneration);
    else
        loan.buffers = (own = std::make_unique<NativeStudioTakeStorage::LaneBuffers> (laneId, deviceGeneration)).get();
    if (loan.buffers == nullptr)
        return nullptr;
    std::unique_ptr<NativeStudioTakeWriter> w;
    try
    {
        w.reset (new NativeStudioTakeWriter (std::move (own), loan, storage, laneId, deviceGeneration));
    }
    catch (...)
    {
        if (storage != nullptr)
            storage->giveBack (loan.buffers);
        throw;
    }
    w->audioSink = std::move (audio);
    w->journalSink = std::move (journal);
    w->sampleRate = sampleRate;
    w->recordingDelayFrames = recordingDelayFrames;
    w->recordingTimingKey = recordingTimingKey;
    {
        const std::lock_guard<std::timed_mutex> hold (w->recording.lock());
        if (! w->writeAudioHeader (0) || ! w->writeJournalHeader (0))
            return nullptr;
    }
    return w;
}

std::unique_ptr<NativeStudioTakeWriter> NativeStudioTakeWriter::create (std::unique_ptr<NativeTakeSink>&& audio,
                                                                        std::unique_ptr<NativeTakeSink>&& journal,
                                                                        unsigned sampleRate, uint64_t laneId,
                                                                        uint64_t deviceGeneration,
                                                                        int recordingDelayFrames,
                                                                        uint64_t recordingTimingKey)
{
    auto w = make (std::move (audio), std::move (journal), sampleRate, laneId, deviceGeneration, recordingDelayFrames,
                   recordingTimingKey);
    if (w == nullptr || ! w->startThread())
        return nullptr;
    return w;
}

bool NativeStudioTakeWriter::startThread()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (threadStarted)
        return false;
    threadStarted = true;
    if (thread.start ([this] { run(); }))
        return true;
    queue.fail (NativeStudioLaneQueue::storage);
    return false;
}

void NativeStudioTakeWriter::bringInFirstPages() const
{
    const auto [samples, sampleBytes] = queue.sampleRingStart (readyFrames);
    const auto [placements, placementBytes] = queue.placementRingStart (readyBlocks);
    populate (samples, sampleBytes);
    populate (placements, placementBytes);
}

NativeStudioTakeWriter::NativeStudioTakeWriter (std::unique_ptr<NativeStudioTakeStorage::LaneBuffers> own,
                                                NativeStudioTakeStorage::Loan loan, NativeStudioTakeStorage* storage,
                                                uint64_t id, uint64_t generation)
    : ownBuffers (std::move (own)), lender (storage), buffers (*loan.buffers), keptBuffers (loan.kept),
      queue (loan.buffers->queue), staging (loan.buffers->staging), laneId (id), deviceGeneration (generation)
{
}

NativeStudioTakeWriter::~NativeStudioTakeWriter()
{
    stop();
    {
        // A writer whose thread never ran has files no seal may touch once the sinks go.
        const std::lock_guard<std::timed_mutex> hold (recording.lock());
        recording.finished();
    }
    journalSink.reset();
    audioSink.reset();
    if (lender != nullptr)
        lender->giveBack (&buffers);
}

void NativeStudioTakeWriter::stop()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    requestStop();
    if (thread.joinable())
        thread.join();
    else if (! finalized)
    {
        // No thread ever drained the lane: the files end as they are, with the lane failed.
        queue.fail (NativeStudioLaneQueue::storage);
        finalize (false, counts);
    }
}

size_t NativeStudioTakeWriter::audioHeader (uint64_t frames, unsigned char (&header)[NativeWavHeader::maxBytes]) const
{
    return NativeWavHeader::write (NativeWavHeader::float32 (2, sampleRate), frames * 2 * sizeof (float), header);
}

size_t NativeStudioTakeWriter::journalHeader (uint64_t journalFrames, unsigned char (&header)[56]) const
{
    using LE = NativeLittleEndian;
    const bool delayKnown = recordingDelayFrames >= 0;
    std::memset (header, 0, sizeof header);
    std::memcpy (header, delayKnown ? "TVQTAKE2" : "TVQTAKE1", 8);
    LE::put (header + 8, sampleRate);
    LE::put (header + 12, (uint32_t) 2);
    LE::put (header + 16, laneId);
    LE::put (header + 24, deviceGeneration);
    LE::put (header + 32, journalFrames);
    LE::put (header + 40, (uint32_t) recordingDelayFrames);
    LE::put (header + 48, recordingTimingKey);
    return delayKnown ? 56 : 40;
}

bool NativeStudioTakeWriter::writeAudioHeader (uint64_t frames)
{
    unsigned char wav[NativeWavHeader::maxBytes];
    const size_t wavBytes = audioHeader (frames, wav);
    return audioSink->write (wav, wavBytes);
}

bool NativeStudioTakeWriter::writeJournalHeader (uint64_t journalFrames)
{
    unsigned char header[56];
    const size_t bytes = journalHeader (journalFrames, header);
    return journalSink->write (header, bytes);
}

bool NativeStudioTakeWriter::refreshHeaders (const Progress& progress)
{
    unsigned char wav[NativeWavHeader::maxBytes];
    const size_t wavBytes = audioHeader (progress.written, wav);
    unsigned char journal[56];
    const size_t journalBytes = journalHeader (progress.journalled, journal);
    // Each counts only what its file already holds.
    const bool audioOk = audioSink->writeAt (0, wav, wavBytes);
    const bool journalOk = journalSink->writeAt (0, journal, journalBytes);
    return audioOk && journalOk;
}

bool NativeStudioTakeWriter::cutBack (const Progress& progress)
{
    unsigned char journal[56];
    const uint64_t journalHeaderBytes = journalHeader (0, journal);
    const bool audioOk = audioSink->truncate (NativeWavHeader::float32Bytes + progress.written * 2 * sizeof (float));
    const bool journalOk = journalSink->truncate (journalHeaderBytes + progress.records * journalRecordBytes);
    return audioOk && journalOk;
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
    using Clock = std::chrono::steady_clock;
    Progress& progress = counts;
    uint64_t refreshedAt = 0;
    auto lastRefresh = Clock::now();
    bool ok = true;
    Placement block;
    bool populated = false;
    for (;;)
    {
        // Once asked, or once blocks come: not before, since paging in while the take's other
        // lanes are still being made would hold up their allocations.
        if (! populated && (readyRequested.load() || queue.unread() > 0))
        {
            populated = true;
            bringInFirstPages();
            populate (&buffers, sizeof buffers);
            populate (this, sizeof *this);
        }
        if (ok && progress.written != refreshedAt
            && Clock::now() - lastRefresh >= std::chrono::milliseconds (headerRefreshMs))
        {
            lastRefresh = Clock::now();
            refreshedAt = progress.written;
            const std::lock_guard<std::timed_mutex> hold (recording.lock());
            if (! refreshHeaders (progress))
            {
                ok = false;
                queue.fail (NativeStudioLaneQueue::storage);
            }
        }
        // Stop is read before the queue: once it is seen, nothing more can be pushed.
        const bool stopping = queue.isStopped();
        if (! queue.pop (block, staging.data()))
        {
            if (stopping)
                break;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
            continue;
        }
        if (! ok)
            continue;
        const std::lock_guard<std::timed_mutex> hold (recording.lock());
        if (progress.written + block.frames < frameLimit
            && audioSink->write (staging.data(), (size_t) block.frames * 2 * sizeof (float)))
        {
            progress.written += block.frames;
            framesWritten.store (progress.written, std::memory_order_relaxed);
            if (writeRecord (block))
            {
                progress.journalled += block.frames;
                ++progress.records;
                if (retain (block))
                    continue;
                queue.fail (NativeStudioLaneQueue::placementOverflow);
            }
        }
        // The limit, a failed write or a full region list: nothing more of this lane is written,
        // but the queue is still drained so the hook never waits on it. The files end at once
        // where their headers say, in case the process does not live to finalize them.
        ok = false;
        queue.fail (NativeStudioLaneQueue::storage);
        (void) cutBack (progress);
        (void) refreshHeaders (progress);
    }
    finalize (ok, progress);
}

void NativeStudioTakeWriter::seal()
{
    (void) cutBack (counts);
    (void) refreshHeaders (counts);
}

void NativeStudioTakeWriter::finalize (bool ok, const Progress& progress)
{
    finalized = true;
    std::unique_lock<std::timed_mutex> hold (recording.lock());
    // The files are cut and the headers rewritten even after a failure, so that they describe
    // what was written.
    if (! cutBack (progress))
        ok = false;
    if (! audioSink->rewind() || ! writeAudioHeader (progress.written))
        ok = false;
    if (! journalSink->rewind() || ! writeJournalHeader (progress.journalled))
        ok = false;
    const bool audioFlushed = audioSink->flush();
    const bool journalFlushed = journalSink->flush();
    const bool audioClosed = audioSink->close();
    const bool journalClosed = journalSink->close();
    recording.finished();
    hold.unlock();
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
    outcome.writtenFrames = progress.written;
    outcome.journalFrames = progress.journalled;
    outcome.complete = outcome.failure == 0 && progress.written == progress.journalled
                    && progress.written == outcome.acceptedFrames;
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
