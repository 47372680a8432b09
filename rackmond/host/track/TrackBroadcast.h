#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

/** A track's broadcast queue: rendered stereo blocks, each with the sample position of its first
    frame, handed from whichever thread renders the track (device, lead or sprint, never two at
    once) to the track's broadcast thread (TrackBroadcastThread).

    Hand-over: a sample ring and a ring of block records, each a juce::AbstractFifo with atomic
    indices. The producer publishes a block's samples, then its record; the reader takes samples
    only through records, so every frame it sees belongs to a complete, recorded block and no
    record is ever left without its samples. A partly read head block is kept by its record with
    the frames already taken (`headTaken`, reader only). */
class TrackBroadcast
{
public:
    static constexpr int sampleCapacity = 32768; // at most 32,767 frames queued
    static constexpr int blockCapacity = 2048;   // at most 2,047 records queued
    static constexpr int maxBlockFrames = 2048;  // longer blocks are queued as several records

    TrackBroadcast();

    // Command reader thread:
    /** Sizes the sample ring (2 x 32,768 floats) the first time; later calls change nothing. */
    void allocate();
    /** Blocks are queued only while broadcasting (and once the ring is allocated). */
    void setBroadcasting (bool on) noexcept;
    bool isBroadcasting() const noexcept { return broadcasting.load(); }
    /** Asks the broadcast thread to drop everything queued (monitor off, sprint armed). */
    void requestFlush() noexcept { broadcastFlush.store (true); }
    /** Blocks not queued for lack of room ("bcastDropFull"). */
    uint64_t droppedFull() const noexcept { return bcastDropFull.load(); }
    /** Blocks not queued for a negative position ("bcastDropNeg"). */
    uint64_t droppedNegative() const noexcept { return bcastDropNeg.load(); }

    // Rendering thread:
    /** pushBroadcast: queues a block (channel 0 left, channel 1 or 0 right) at its position, or
        counts it as dropped; nothing while not broadcasting. */
    void push (const juce::AudioBuffer<float>& block, long long position) noexcept;

    // Broadcast thread:
    /** readBroadcast: copies up to maxFrames queued frames, interleaved, across block boundaries;
        returns the frames copied. */
    int read (float* destination, int maxFrames) noexcept;
    /** readBroadcastFramed: copies exactly the rest of the oldest block when it fits in
        maxFrames and sets its first frame's position; otherwise returns 0 and takes nothing. */
    int readFramed (float* destination, int maxFrames, long long& position) noexcept;
    /** Takes a pending flush request. */
    bool takeFlushRequest() noexcept { return broadcastFlush.exchange (false); }
    /** Drops every queued block with its samples. */
    void drain() noexcept;
    /** Drops the oldest whole blocks until at most `frames` frames are queued. */
    void dropOldest (int frames) noexcept;
    /** Queued records and frames (reader-side view). */
    int queuedBlocks() const noexcept { return blockFifo.getNumReady(); }
    int queuedFrames() const noexcept { return sampleFifo.getNumReady(); }

private:
    struct BlockRecord
    {
        long long position = 0;
        int frames = 0;
    };

    void takeSamples (float* destination, int frames) noexcept;
    const BlockRecord* headRecord() const noexcept;
    void finishHead() noexcept;

    std::atomic<bool> broadcasting { false };
    std::atomic<bool> broadcastFlush { false };
    juce::AbstractFifo sampleFifo { sampleCapacity };
    std::vector<float> samples; // interleaved, 2 x sampleCapacity once allocated
    juce::AbstractFifo blockFifo { blockCapacity };
    std::array<BlockRecord, blockCapacity> blocks {};
    std::atomic<uint64_t> bcastDropFull { 0 };
    std::atomic<uint64_t> bcastDropNeg { 0 };
    // Broadcast thread only: frames of the head block already read.
    int headTaken = 0;
};
