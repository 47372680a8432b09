#pragma once

#include "rackmond/studio/NativeTakeSink.h"
#include "rackmond/studio/NativeTakeWriter.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

/** Records one device input channel, exactly as it arrives, into a mono input take while the
    input monitor's lease lasts. The message thread owns the session; the audio thread and the
    lease check reach it through `active`.

    Hand-over: every access from outside the message thread counts itself into `inUse` before it
    loads `active` and out after its last use (sequentially consistent); `stop` clears `active`
    first and deletes the session only once it then reads `inUse` as 0. */
class NativeTakeCapture
{
public:
    /** Source failures: why the recording stopped taking samples. */
    enum SourceFailure : uint32_t { running = 0, deviceChanged = 1, channelMissing = 2, discontinuity = 3, leaseEnded = 4 };

    /** How a take ended. */
    struct Result
    {
        /** From the writer: no storage failure and every accepted sample written. */
        bool complete = false;
        /** 1 ring overflow, 2 non-finite samples, 3 write or file failure; 0 none. */
        uint32_t storageFailure = 0;
        uint64_t acceptedFrames = 0;
        uint64_t writtenFrames = 0;
        uint32_t sampleRate = 0;
        uint32_t sourceFailure = 0;
        bool hasStart = false;
        uint64_t firstDeviceFrame = 0;
        uint64_t endDeviceFrame = 0;
        uint64_t deviceGeneration = 0;
    };

    /** One running take. */
    struct Session
    {
        std::unique_ptr<NativeTakeWriter> writer;
        int32_t inputChannel = 0;
        uint32_t sampleRate = 0;
        uint64_t deviceGeneration = 0;
        // Audio thread while the take runs; read by stop once the audio thread is out.
        uint64_t firstDeviceFrame = 0;
        uint64_t endDeviceFrame = 0;
        bool hasStart = false;
        std::atomic<uint32_t> sourceFailure { running };

        /** Latches a source failure once (the first wins). */
        void fail (uint32_t code);
    };

    NativeTakeCapture() = default;
    /** Stops a running take, finalizing its file. */
    ~NativeTakeCapture();
    NativeTakeCapture (const NativeTakeCapture&) = delete;
    NativeTakeCapture& operator= (const NativeTakeCapture&) = delete;

    // ---- Message thread ---------------------------------------------------------------------------
    /** Starts a take into the sink; false for a channel outside 0..63, a take already owned, or a
        writer that cannot be made (no sink, a rate outside 8,000..384,000, a failed header write;
        the sink is then destroyed, closing the file). */
    bool start (std::unique_ptr<NativeTakeSink> sink, unsigned sampleRate, int inputChannel, uint64_t deviceGeneration);
    /** Ends the take: clears `active`, waits in 1 ms steps until no access is in progress, stops
        the writer (finalizing the file) and keeps its result; without a take, the last result. */
    Result stop();

    // ---- Message, watchdog and audio threads ------------------------------------------------------
    /** Fails the running take with a source failure when `due()` holds, under the in-use count
        and only for the session that was active throughout; nothing without a take. */
    template <typename Due>
    void failIf (uint32_t code, Due&& due)
    {
        inUse.fetch_add (1, std::memory_order_seq_cst);
        Session* s = active.load (std::memory_order_seq_cst);
        if (s != nullptr && due() && active.load (std::memory_order_seq_cst) == s)
            s->fail (code);
        inUse.fetch_sub (1, std::memory_order_seq_cst);
    }
    void fail (uint32_t code)
    {
        failIf (code, [] { return true; });
    }

    // ---- Audio thread -----------------------------------------------------------------------------
    /** Copies the session's input channel of one device block into the writer's ring. */
    void process (const float* const* inputs, int inputCount, size_t frames, unsigned sampleRate,
                  uint64_t deviceGeneration, uint64_t deviceFrame);

    std::atomic<Session*> active { nullptr };
    std::atomic<int32_t> inUse { 0 };
    std::unique_ptr<Session> owned;
    Result last;
};
