/*
 * Turns queued commands into a playhead that is exact to the frame. The message thread checks a
 * command and pushes it; the audio thread drains the queue at the start of render, cuts the chunk
 * into segments that move the playhead, settles wraps and stops at the chunk's end, then publishes
 * the state for other threads. A successful prepare must come first, since publish and render
 * refuse without it. Revisions rise with each accepted command, so a snapshot tells which command
 * is in force.
 */
#include "rackmond/studio/NativeTransport.h"

#include "rackmond/base/NativeThreadCheck.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
constexpr uint32_t playingFlag = 1;
constexpr uint32_t recordingFlag = 2;

bool validBeatUnit (uint32_t unit)
{
    return unit == 1 || unit == 2 || unit == 4 || unit == 8 || unit == 16;
}

/** Remainder with the divisor's sign (divisor > 0), so a wrap stays inside the loop whatever the
    sign of the offset. */
int64_t floorMod (int64_t value, int64_t divisor)
{
    // In C++ the remainder takes the dividend's sign: -30 % 100 is -30, so 100 is added to give
    // 70, while 230 gives 30 directly.
    const int64_t r = value % divisor;
    return r < 0 ? r + divisor : r;
}
} // namespace

bool NativeTransport::prepare (double rate)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    sampleRate = rate;
    prepared = std::isfinite (rate) && rate >= 8000.0 && rate <= 192000.0;
    current = Command {};
    playhead = 0;
    deviceFrame = 0;
    delayInForce = -1;
    keyInForce = 0;
    recordPass = 0;
    lastPublished = 0;
    rendered = false;
    // No chunk renders during prepare, so the message thread may drain the ring as its consumer.
    Command stale;
    while (commands.pop (stale)) {}
    sequence.reset();
    shownDeviceFrame.store (0, std::memory_order_relaxed);
    shownRevision.store (0, std::memory_order_relaxed);
    shownPass.store (0, std::memory_order_relaxed);
    shownPlayhead.store (0, std::memory_order_relaxed);
    shownFlags.store (0, std::memory_order_relaxed);
    return prepared;
}

bool NativeTransport::publish (const Command& c)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (! prepared || c.recordingDelayFrames < -1 || c.recordingDelayFrames > maxRecordingDelayFrames
        || c.revision <= lastPublished || (c.recording && ! c.playing))
        return false;
    if (! std::isfinite (c.tempo) || c.tempo < 30.0 || c.tempo > 300.0 || c.position < -maxPosition
        || c.position > maxPosition || c.beatsPerBar < 1 || c.beatsPerBar > 32 || ! validBeatUnit (c.beatUnit))
        return false;
    if (c.loop && (c.loopStart < 0 || c.loopEnd <= c.loopStart || c.loopEnd > maxPosition))
        return false;
    if (! commands.push (c))
        return false;
    // Advanced only once the ring has taken the command, so a caller turned away by a full ring
    // can publish the same revision again.
    lastPublished = c.revision;
    return true;
}

bool NativeTransport::render (uint32_t frames, Block& block)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    // Cleared before the checks, so a refused chunk reads as zero frames and no segments; the
    // other fields keep what the caller had.
    block.frames = 0;
    block.segmentCount = 0;
    block.playing = false;
    block.recording = false;
    if (frames > maxChunkFrames || ! prepared || deviceFrame > std::numeric_limits<uint64_t>::max() - frames)
        return false;
    rendered = true;

    Command next;
    while (commands.pop (next))
    {
        // Only the change from not recording to recording opens a pass. A later command that keeps
        // recording set leaves the pass, delay and key alone, while off and on again within one
        // drain counts as a new pass.
        if (next.recording && ! current.recording)
        {
            ++recordPass;
            delayInForce = next.recordingDelayFrames;
            keyInForce = next.recordingTimingKey;
        }
        current = next;
        if (next.locate)
            playhead = next.position;
    }

    block.deviceFrame = deviceFrame;
    block.frames = frames;
    block.revision = current.revision;
    block.recordPassGeneration = recordPass;
    block.sampleRate = sampleRate;
    block.tempo = current.tempo;
    block.beatsPerBar = current.beatsPerBar;
    block.beatUnit = current.beatUnit;
    block.recordingDelayFrames = delayInForce;
    block.recordingTimingKey = keyInForce;
    block.playing = current.playing;

    if (current.playing && frames > 0)
        cutSegments (frames, block);

    // A run that ends exactly at the loop end wraps here, so with a loop of 0..48,000 the snapshot
    // shows 0 and not 48,000.
    if (current.loop && playhead == current.loopEnd)
        playhead = current.loopStart;
    if (! current.loop && playhead >= maxPosition)
        current.playing = false;
    if (! current.playing)
        current.recording = false;
    block.recording = current.recording;

    deviceFrame += frames;
    publishSnapshot();
    return true;
}

void NativeTransport::cutSegments (uint32_t frames, Block& block)
{
    // Every bound below stays within ±2^62, so no difference or sum here can overflow.
    uint32_t offset = 0;
    while (offset < frames)
    {
        const int64_t left = frames - offset;
        int64_t run = 0;
        if (current.loop)
        {
            // A playhead before the loop start plays on into the loop; only one at or past the end
            // is folded back. With a loop of 100..300 and a playhead of 750, 650 mod 200 is 50,
            // which gives 150.
            if (playhead >= current.loopEnd)
                playhead = current.loopStart + floorMod (playhead - current.loopStart, current.loopEnd - current.loopStart);
            run = std::min (current.loopEnd - playhead, left);
        }
        else
        {
            run = std::min (maxPosition - playhead, left);
            if (run <= 0)
            {
                current.playing = false;
                return;
            }
        }
        // Each run is at least one frame long, so a chunk of up to 2,048 frames fits the segment
        // array even with a one-frame loop.
        block.segments[block.segmentCount++] = { offset, (uint32_t) run, playhead };
        playhead += run;
        offset += (uint32_t) run;
    }
}

void NativeTransport::publishSnapshot()
{
    sequence.write ([&] {
        shownDeviceFrame.store (deviceFrame, std::memory_order_release);
        shownRevision.store (current.revision, std::memory_order_release);
        shownPass.store (recordPass, std::memory_order_release);
        shownPlayhead.store (playhead, std::memory_order_release);
        shownFlags.store ((current.playing ? playingFlag : 0) | (current.recording ? recordingFlag : 0),
                          std::memory_order_release);
    });
}

NativeTransport::Snapshot NativeTransport::readSnapshot() const
{
    Snapshot copy;
    uint32_t flags = 0;
    const bool settled = sequence.read (
        [&] {
            copy.deviceFrame = shownDeviceFrame.load (std::memory_order_acquire);
            copy.revision = shownRevision.load (std::memory_order_acquire);
            copy.recordPassGeneration = shownPass.load (std::memory_order_acquire);
            copy.playhead = shownPlayhead.load (std::memory_order_acquire);
            flags = shownFlags.load (std::memory_order_acquire);
        },
        true);
    if (! settled)
        return {};
    copy.playing = (flags & playingFlag) != 0;
    copy.recording = (flags & recordingFlag) != 0;
    copy.valid = true;
    return copy;
}
