#pragma once

#include "rackmond/dsp/NativeFrameRing.h"
#include "rackmond/studio/NativeSeqlock.h"

#include <array>
#include <atomic>
#include <cstdint>

/** The song clock of one Studio engine. The message thread publishes whole commands through an
    8-slot ring (a command is copied into its slot before the write index advances; the audio
    thread copies it out before advancing the read index); the audio thread applies them in order
    at the start of each chunk and cuts the chunk into timeline segments, split at loop wraps.
    After each chunk it publishes a snapshot through a seqlock: the sequence is odd while the
    copies are written (release stores, read with acquire loads between two sequence reads). */
class NativeTransport
{
public:
    /** Largest chunk and largest timeline position (positions lie in -maxPosition..maxPosition). */
    static constexpr uint32_t maxChunkFrames = 2048;
    static constexpr int64_t maxPosition = (int64_t (1) << 61) - 1;
    static constexpr int32_t maxRecordingDelayFrames = 1048576;

    /** One transport command, published whole: play state, locate, loop, tempo and meter, and the
        recording timing a take starts with. */
    struct Command
    {
        uint64_t revision = 0;
        bool playing = false;
        bool locate = false;
        bool loop = false;
        bool recording = false;
        int64_t position = 0;
        int64_t loopStart = 0;
        int64_t loopEnd = 0;
        double tempo = 120.0;
        uint32_t beatsPerBar = 4;
        uint32_t beatUnit = 4;
        int32_t recordingDelayFrames = -1;
        uint64_t recordingTimingKey = 0;
    };

    /** One chunk's result. */
    struct Block
    {
        /** A run of the chunk during which the playhead advances one frame per output frame. */
        struct Segment
        {
            uint32_t outputOffset = 0;
            uint32_t frames = 0;
            int64_t position = 0;
        };

        uint64_t deviceFrame = 0;
        uint64_t revision = 0;
        /** Counts starts of recording since prepare; 0 before the first. */
        uint64_t recordPassGeneration = 0;
        uint32_t frames = 0;
        uint32_t segmentCount = 0;
        double sampleRate = 0.0;
        double tempo = 120.0;
        uint32_t beatsPerBar = 4;
        uint32_t beatUnit = 4;
        /** The delay and key taken when recording last started. */
        int32_t recordingDelayFrames = -1;
        uint64_t recordingTimingKey = 0;
        /** After the chunk's commands were applied. */
        bool playing = false;
        /** After the chunk's commands were applied and the chunk was rendered. */
        bool recording = false;
        std::array<Segment, maxChunkFrames> segments {};
    };

    /** A consistent copy of the state after the last chunk; not valid before the first chunk or
        when three attempts met a chunk being published. */
    struct Snapshot
    {
        uint64_t deviceFrame = 0;
        uint64_t revision = 0;
        uint64_t recordPassGeneration = 0;
        int64_t playhead = 0;
        bool playing = false;
        bool recording = false;
        bool valid = false;
    };

    // ---- Message thread -------------------------------------------------------------------------
    /** Resets the transport to its defaults for a rate; false (and unprepared) unless the rate is
        finite within 8,000..192,000. Only while no chunk renders. */
    bool prepare (double sampleRate);
    /** Queues a command; false, changing nothing, when unprepared, a field is out of range, the
        revision does not exceed the last published one, recording is set without playing, or the
        ring already holds 7 commands. */
    bool publish (const Command& command);
    uint64_t lastPublishedRevision() const { return lastPublished; }

    // ---- Audio thread ---------------------------------------------------------------------------
    bool isPrepared() const { return prepared; }
    /** A chunk has been rendered since prepare. */
    bool hasRendered() const { return rendered; }
    /** Sets the device frame of the next chunk (once, on the first callback after activation). */
    void setDeviceFrame (uint64_t frame) { deviceFrame = frame; }
    /** Applies the queued commands and cuts a chunk of up to 2048 frames into segments; false when
        the chunk is too long, the transport is unprepared or the device frame would overflow. */
    bool render (uint32_t frames, Block& block);

    // ---- Any thread -----------------------------------------------------------------------------
    Snapshot readSnapshot() const;

private:
    void cutSegments (uint32_t frames, Block& block);
    void publishSnapshot();

    NativeFrameRing<Command, 8> commands;
    uint64_t lastPublished = 0;

    Command current;
    int32_t delayInForce = -1;
    uint64_t keyInForce = 0;
    uint64_t recordPass = 0;
    int64_t playhead = 0;
    uint64_t deviceFrame = 0;
    double sampleRate = 0.0;
    bool prepared = false;
    bool rendered = false;

    NativeSeqlock sequence;
    std::atomic<uint64_t> shownDeviceFrame { 0 };
    std::atomic<uint64_t> shownRevision { 0 };
    std::atomic<uint64_t> shownPass { 0 };
    std::atomic<int64_t> shownPlayhead { 0 };
    std::atomic<uint32_t> shownFlags { 0 };
};
