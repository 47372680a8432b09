#pragma once

#include "rackmond/studio/NativeStudioRawBlock.h"
#include "rackmond/studio/NativeStudioTakeWriter.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

/** The lanes of the running Studio take and the recorder hook the engine pushes their blocks
    through. The message thread owns the session; the audio thread sees it through `active`.

    Hand-over: the hook counts itself into `inUse` before it loads `active` and out after its
    last use (both sequentially consistent); the message thread clears `active` first and
    touches the lanes only once it then reads `inUse` as 0, so a hook still inside is never
    pulled from under. */
class NativeStudioRecorder
{
public:
    /** One prepared lane: its id and the writer that owns its files. */
    struct Lane
    {
        uint64_t laneId = 0;
        std::unique_ptr<NativeStudioTakeWriter> writer;
    };

    /** The outcome of one lane of a take: its id and a copy of its writer's result. */
    struct Completed : NativeStudioTakeWriter::Result
    {
        uint64_t laneId = 0;
    };

    using Session = std::vector<Lane>;
    static constexpr size_t maxLanes = 64;

    NativeStudioRecorder() = default;
    /** Takes the session back and deletes its writers, which finalize their files. */
    ~NativeStudioRecorder();
    NativeStudioRecorder (const NativeStudioRecorder&) = delete;
    NativeStudioRecorder& operator= (const NativeStudioRecorder&) = delete;

    // ---- Message thread ---------------------------------------------------------------------------
    /** Owns the lanes and publishes them to the hook; false (the lanes left with the caller)
        while a session is owned, or for no lanes, more than 64, a lane id 0, a lane without
        writer or a lane id twice. */
    bool start (std::vector<Lane>&& lanes);
    /** The hook no longer sees the session (its blocks are refused from now on). */
    void deactivate() { active.exchange (nullptr, std::memory_order_seq_cst); }
    /** How far a lane of the running take has come: its failure code (0 while none) and the
        frames in its file. */
    struct Progress
    {
        uint32_t failure = 0;
        uint64_t writtenFrames = 0;
    };
    /** The lane's progress; false when no take owns a lane with this id. */
    bool progress (uint64_t laneId, Progress& out) const;
    /** Latches a failure on every lane, or on the lane with this id. */
    void fail (uint32_t code);
    void fail (uint64_t laneId, uint32_t code);
    /** Once deactivated and out of the hook: stops every writer (each writes what is queued and
        finalizes its files), replaces `out` by one record per lane in lane order and deletes the
        session; false, leaving `out` alone, while still active or inside the hook. A lane that
        never received a block ends lost (code 3): an empty lane is no recording. */
    bool collect (std::vector<Completed>& out);

    // ---- Any thread (the device callback asks for it at every block) ------------------------------
    /** The hook the engine calls on every device block, whether or not a take runs. */
    NativeStudioRecorderHook endpoint();

    // ---- Audio thread -----------------------------------------------------------------------------
    /** The hook's callback: pushes the block into its lane's queue; false when no take runs, the
        lane is not in it or the queue refused the block. */
    static bool record (void* context, const NativeStudioRawBlock& block);

    // The hand-over fields; the message thread is the one writer of `owned` and `active`.
    std::unique_ptr<Session> owned;
    std::atomic<Session*> active { nullptr };
    std::atomic<uint32_t> inUse { 0 };
};
