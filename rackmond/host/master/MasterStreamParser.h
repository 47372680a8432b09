#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

/** Counters of the master input stream that `master_stats` reports; written by the receiver thread,
    read from any thread. */
struct MasterStreamCounters
{
    std::atomic<uint32_t> sessionGen { 0 };
    std::atomic<uint32_t> transportGen { 0 };
    std::atomic<uint64_t> staleSession { 0 };
    std::atomic<uint64_t> staleTransport { 0 };
    std::atomic<uint64_t> v2Frames { 0 };
    std::atomic<uint64_t> badFrames { 0 };
    std::atomic<uint64_t> received { 0 };
    std::atomic<uint64_t> gaps { 0 };
    std::atomic<uint64_t> dropped { 0 };
};

/** Where the parsed master stream goes (the master input's FIFO); called on the receiver thread. */
class MasterStreamSink
{
public:
    virtual ~MasterStreamSink() = default;
    /** 0 off (frames are parsed, not stored), 1 mix, 2 consume. */
    virtual uint32_t streamMode() const = 0;
    /** Stores up to `frames` interleaved stereo frames whose first is at stream `position`; how many fitted. */
    virtual int storeFrames (int64_t position, const float* interleaved, int frames) = 0;
    /** Stores up to `frames` silent frames at stream `position`; how many fitted. */
    virtual int storeSilence (int64_t position, int frames) = 0;
    /** True while stored frames wait to be played. */
    virtual bool holdsFrames() const = 0;
    /** The pages started a new session: the jitter buffer starts again. */
    virtual void sessionStarted() = 0;
};

/** Reads the pages' master stream: a byte stream of format 2 frames (32-byte header with the magic
    "TVM2") and legacy frames (12-byte header), little-endian, split anywhere by the transport. It
    drops stale sessions, fills position gaps with silence, trims overlaps and hands the audio to a sink.
    After a malformed frame of either form it skips bytes up to the next valid "TVM2" header or the
    next legacy header that continues the stream (a position at or within a fillable gap after the
    expected one, and a next frame that starts where it ends), so sample bytes are hardly ever
    taken for a header. */
class MasterStreamParser
{
public:
    static constexpr uint32_t format2Version = 514;
    static constexpr uint32_t maxFrames = 8192;
    static constexpr size_t format2Header = 32;
    static constexpr size_t legacyHeader = 12;
    static constexpr int64_t maxGapFill = 32768;
    static constexpr int silenceRun = 256;

    MasterStreamParser (MasterStreamSink& sink, MasterStreamCounters& counters);

    /** Appends received bytes and handles every frame that is now complete. */
    void feed (const uint8_t* bytes, size_t count);
    /** Bytes held back: the start of an incomplete frame. */
    size_t pendingBytes() const { return buffer.size() - start; }

private:
    enum class Step { handled, needMore };

    Step parseOne();
    Step resynchronise();
    Step resynchronisedAt (size_t offset);
    enum class Candidate { no, unsure, confirmed };
    /** Whether a legacy header at the offset continues the stream: judged by its position and by
        the frame after it, unsure while that has not arrived. `end` gets the buffer offset up to
        which the frame after it is read, when the judgement reaches it. */
    Candidate legacyCandidate (size_t offset, size_t& end) const;
    void handleFrame (int64_t position, const uint8_t* samples, uint32_t frames);
    void store (int64_t position, const uint8_t* samples, uint32_t skip, uint32_t frames);
    void compact();

    MasterStreamSink& sink;
    MasterStreamCounters& counters;
    std::vector<uint8_t> buffer;
    size_t start = 0;
    bool expectedKnown = false;
    int64_t expected = 0;
    bool resyncing = false;
    std::vector<float> staging;
};
