#pragma once

#include "rackmond/base/HostRecordingFile.h"
#include "rackmond/base/NativeWavHeader.h"
#include "rackmond/studio/NativeStudioTakeQueue.h"
#include "rackmond/studio/NativeStudioTakeStorage.h"
#include "rackmond/studio/NativeTakeSink.h"
#include "rackmond/studio/NativeTakeThread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

/** One lane of a Studio take: its block queue, and a thread that drains it into the lane's
    stereo float WAV and its journal (one 40-byte record per block written). Both headers are
    rewritten in place about once a second while blocks arrive, so a process killed mid-take
    leaves files that read up to the last rewrite, and again when stopped. The first failed write
    (a full disk) cuts both files back to what their headers count. An engine that must end at
    once seals both (HostRecordingFile): cut back to what the writer has counted, their headers
    up to date. Allocated once when the take is prepared, with buffers (the queue among them) of
    its own or lent by the take storage, given back when the writer goes. */
class NativeStudioTakeWriter
{
public:
    using Placement = NativeStudioLaneQueue::Placement;

    /** The written frames stay below this, so the audio data never exceeds 4,294,967,240 bytes. */
    static constexpr uint64_t frameLimit = 536870906;
    static constexpr size_t maxRegions = 65536;
    static constexpr size_t journalRecordBytes = 40;
    /** How often the headers are brought up to date while recording. */
    static constexpr int headerRefreshMs = 1000;

    /** What the lane left behind, filled when the thread ends. */
    struct Result
    {
        bool complete = false;
        uint32_t failure = 0;
        uint64_t writerLaneId = 0;
        uint64_t deviceGeneration = 0;
        uint64_t acceptedFrames = 0;
        uint64_t writtenFrames = 0;
        uint64_t journalFrames = 0;
        uint32_t sampleRate = 0;
        uint32_t channels = 2;
        int32_t recordingDelayFrames = -1;
        uint64_t recordingTimingKey = 0;
        /** Written blocks, consecutive ones of a pass merged. */
        std::vector<Placement> retainedRegions;
    };

    /** A writer over the two files with its thread running, having written both headers for an
        empty take; null (the sinks left with the caller when the arguments are refused) unless
        both sinks exist, the lane id is not 0, the rate is 8,000..192,000, the delay -1..1,048,576
        and the timing key 0 when the delay is unknown, or when a header write fails. */
    static std::unique_ptr<NativeStudioTakeWriter> create (std::unique_ptr<NativeTakeSink>&& audio,
                                                           std::unique_ptr<NativeTakeSink>&& journal,
                                                           unsigned sampleRate, uint64_t laneId,
                                                           uint64_t deviceGeneration, int recordingDelayFrames,
                                                           uint64_t recordingTimingKey);
    /** As create, without starting the thread (see startThread): the lane takes blocks at once
        and its queue holds them until the thread drains it. With `storage`, the buffers are lent by
        it (null, the sinks left with the caller, when it has none to lend), else the writer's own. */
    static std::unique_ptr<NativeStudioTakeWriter> make (std::unique_ptr<NativeTakeSink>&& audio,
                                                         std::unique_ptr<NativeTakeSink>&& journal, unsigned sampleRate,
                                                         uint64_t laneId, uint64_t deviceGeneration,
                                                         int recordingDelayFrames, uint64_t recordingTimingKey,
                                                         NativeStudioTakeStorage* storage = nullptr);
    /** Stops and joins the thread (which writes what is queued and finalizes both files), then
        destroys the journal sink and the audio sink and gives lent buffers back. */
    ~NativeStudioTakeWriter();
    NativeStudioTakeWriter (const NativeStudioTakeWriter&) = delete;
    NativeStudioTakeWriter& operator= (const NativeStudioTakeWriter&) = delete;

    // ---- Audio thread -----------------------------------------------------------------------------
    bool push (const NativeStudioRawBlock& block) { return queue.push (block); }

    // ---- Message thread ---------------------------------------------------------------------------
    /** Latches a lane failure (`NativeStudioLaneQueue::Failure`); the first code wins. */
    void fail (uint32_t code) { queue.fail (code); }
    /** Once no producer can run: the thread writes what is queued, finalizes and ends. */
    void requestStop() { queue.stop(); }
    /** requestStop, then joins the thread; the result is then final. A writer whose thread never
        ran ends here instead, its files finalized as they are and the lane failed for storage. */
    void stop();
    const Result& result() const { return outcome; }
    uint64_t acceptedFrames() const { return queue.acceptedFrames(); }
    /** The lane's failure code so far (0 while none): a storage failure shows here the moment the
        writer meets it. */
    uint32_t failure() const { return queue.failure(); }
    /** Frames in the audio file so far. */
    uint64_t writtenFrames() const { return framesWritten.load (std::memory_order_relaxed); }
    /** Blocks queued and not yet written. */
    uint64_t unreadBlocks() const { return queue.unread(); }

    /** Has the writer's thread bring in the pages of its rings as soon as it runs; it does so by
        itself at the first block. */
    void requestReady() { readyRequested.store (true); }
    /** The buffers were kept from an earlier take, whose writer brought all their pages in. */
    bool buffersKept() const { return keptBuffers; }
    /** Starts the writer's thread (once, on the thread that owns the writer, for a writer from
        make); false, with the lane failed for storage, when the system cannot start another. */
    bool startThread();

    // ---- Any one thread, before the lane takes blocks: the take's preparation or the writer's -----
    /** Brings in the pages of the rings the audio thread writes first (about 0.34 s), so that its
        first writes fault nothing in. */
    void bringInFirstPages() const;

    // ---- Writer thread ----------------------------------------------------------------------------
    /** The thread body: drains the queue, polling every 1 ms (bringing the rings' pages in when
        asked or at the first block), and finalizes once stopped and empty. */
    void run();
    /** Adds a written block to the retained regions; false when the list cannot grow. */
    bool retain (const Placement& placement);

private:
    NativeStudioTakeWriter (std::unique_ptr<NativeStudioTakeStorage::LaneBuffers> own,
                            NativeStudioTakeStorage::Loan loan, NativeStudioTakeStorage* lender, uint64_t laneId,
                            uint64_t deviceGeneration);
    /** What the writer thread has put into the files. */
    struct Progress
    {
        uint64_t written = 0;    // frames in the audio data
        uint64_t journalled = 0; // frames of the journal records
        uint64_t records = 0;
    };

    size_t audioHeader (uint64_t frames, unsigned char (&header)[NativeWavHeader::maxBytes]) const;
    size_t journalHeader (uint64_t journalFrames, unsigned char (&header)[56]) const;
    bool writeAudioHeader (uint64_t frames);
    bool writeJournalHeader (uint64_t journalFrames);
    bool writeRecord (const Placement& placement);
    /** Both headers rewritten in place with the counts so far. */
    bool refreshHeaders (const Progress& progress);
    /** Cuts both files back to the bytes their counts describe: a failed write may have left
        part of a block or of a record behind. */
    bool cutBack (const Progress& progress);
    void finalize (bool ok, const Progress& progress);
    /** Both files cut back to the counts so far and both headers rewritten (the lock held). */
    void seal();

    // Null when the buffers are lent by `lender`.
    std::unique_ptr<NativeStudioTakeStorage::LaneBuffers> ownBuffers;
    NativeStudioTakeStorage* lender = nullptr;
    NativeStudioTakeStorage::LaneBuffers& buffers;
    const bool keptBuffers;
    NativeStudioLaneQueue& queue;
    // Writer thread.
    std::array<float, 2 * NativeStudioLaneQueue::maxBlockFrames>& staging;
    std::unique_ptr<NativeTakeSink> audioSink, journalSink;
    uint32_t sampleRate = 0;
    uint64_t laneId = 0;
    uint64_t deviceGeneration = 0;
    int32_t recordingDelayFrames = -1;
    uint64_t recordingTimingKey = 0;
    NativeTakeThread thread;
    // Written by the writer thread as blocks reach the file; read by anyone.
    std::atomic<uint64_t> framesWritten { 0 };
    // Asked by the take's owner before the thread starts; read by the writer thread.
    std::atomic<bool> readyRequested { false };
    // The owner's thread (before the writer thread starts, and after it is joined).
    bool threadStarted = false;
    // The writer thread, or the owner's when no thread ever ran; read by the owner once joined.
    bool finalized = false;
    // Writer thread until it ends; then the message thread.
    Result outcome;
    // Writer thread, under the recording's lock; what a seal cuts the files back to.
    Progress counts;
    // Last, so that it is known only once the rest is made, and gone before the rest goes.
    HostRecordingFile recording { [this] { seal(); } };
};
