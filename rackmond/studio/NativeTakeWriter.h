#pragma once

#include "rackmond/base/HostRecordingFile.h"
#include "rackmond/studio/NativeTakeSink.h"
#include "rackmond/studio/NativeTakeThread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

/** The writer of a mono input take: a ring of 262,144 samples that the audio thread fills and a
    thread that moves them into a 32-bit float WAV through the sink, rewriting the header with the
    written count when stopped; an engine that must end at once seals it instead (HostRecordingFile:
    cut to the written samples, its header counting them). The ring lives inside the object.

    Hand-over: the producer writes the samples, then stores the write position with release; the
    consumer loads it with acquire, copies the samples out, then stores the read position with
    release, which the producer loads with acquire. The two positions sit on their own cache
    lines. The storage failure moves only from 0, by compare-and-swap. */
class alignas (64) NativeTakeWriter
{
public:
    static constexpr uint64_t ringSamples = 262144;
    static constexpr size_t samplesPerWrite = 4096;
    /** The written samples stay below this, so the data never exceeds 4,294,967,244 bytes. */
    static constexpr uint64_t sampleLimit = 1073741812;

    /** Storage failures. */
    enum Failure : uint32_t { none = 0, ringOverflow = 1, notFinite = 2, fileFailure = 3 };

    /** What the writer left behind, filled when its thread ends. */
    struct Result
    {
        bool complete = false;
        uint32_t storageFailure = 0;
        uint64_t accepted = 0;
        uint64_t written = 0;
        uint32_t sampleRate = 0;
    };

    /** A writer with its thread running, having written the header of an empty take; null when
        the sink is missing, the rate is outside 8,000..384,000, or the header write or the thread
        start fails (the sink is then destroyed, closing the file). */
    static std::unique_ptr<NativeTakeWriter> create (std::unique_ptr<NativeTakeSink> sink, unsigned sampleRate);
    /** Sets stop, joins the thread (which writes what is queued and finalizes the file) and
        destroys the sink. */
    ~NativeTakeWriter();
    NativeTakeWriter (const NativeTakeWriter&) = delete;
    NativeTakeWriter& operator= (const NativeTakeWriter&) = delete;

    // ---- Audio thread (the producer) ------------------------------------------------------------
    /** Free samples in the ring. */
    uint64_t space() const
    {
        return readPosition.load (std::memory_order_acquire) + ringSamples - writePosition.load (std::memory_order_relaxed);
    }
    /** Copies the samples into the ring; the caller has checked the space. */
    void put (const float* samples, uint64_t count);
    /** Set once stopped, or once a storage failure stops the take. */
    bool refusing() const { return stopFlag.load (std::memory_order_acquire) || failure.load (std::memory_order_relaxed) != none; }

    // ---- Any thread -------------------------------------------------------------------------------
    /** Latches a storage failure; the first code wins. */
    void fail (uint32_t code);
    uint32_t storageFailure() const { return failure.load(); }

    // ---- Message thread ---------------------------------------------------------------------------
    /** Sets stop and joins the thread; the result is then final. */
    void stop();
    const Result& result() const { return outcome; }

    // ---- Writer thread ----------------------------------------------------------------------------
    /** The thread body: drains the ring, polling every 1 ms, and finalizes once stopped and empty. */
    void run();

private:
    NativeTakeWriter() = default;
    bool writeHeader (uint64_t samples);
    void finalize (bool ok, uint64_t written);
    /** The file cut to the samples written and its header counting them (the lock held). */
    void seal();

    std::array<float, ringSamples> ring {};
    alignas (64) std::atomic<uint64_t> writePosition { 0 };
    alignas (64) std::atomic<uint64_t> readPosition { 0 };
    alignas (64) std::atomic<uint32_t> failure { none };
    std::atomic<bool> stopFlag { false };
    std::unique_ptr<NativeTakeSink> sink;
    uint32_t sampleRate = 0;
    NativeTakeThread thread;
    // Writer thread until it ends; then the message thread.
    Result outcome;
    std::array<float, samplesPerWrite> staging {};
    // Writer thread, under the recording's lock: the samples in the file.
    uint64_t samplesWritten = 0;
    // Last, so that it is known only once the rest is made, and gone before the rest goes.
    HostRecordingFile recording { [this] { seal(); } };
};
