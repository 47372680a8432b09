/*
 * Keeps a ring that maps recent device frames to transport positions. `append` checks each chunk
 * through `acceptable`, writes one slot per frame and remembers which device frame must come next;
 * `lookup` subtracts the delay and returns the slot only if it still holds that exact frame. A
 * single refused chunk invalidates the whole ring until `prepare` runs again, so positions are
 * never read across a gap.
 */
#include "rackmond/studio/NativeRecordingTimeline.h"

#include "rackmond/base/NativeThreadCheck.h"

#include <algorithm>
#include <cmath>
#include <limits>

bool NativeRecordingTimeline::prepare (double rate, uint32_t historyFrames, uint64_t key)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    valid = false;
    appended = false;
    expectedDeviceFrame = 0;
    streamKey = key;
    if (! std::isfinite (rate) || rate < 8000.0 || rate > 192000.0 || historyFrames > maxHistoryFrames)
        return false;
    // At 48 kHz this gives 252,000 frames, or 254,049 slots with the margin. A larger history
    // raises the capacity, and `setDelay` can later use all of it.
    const auto capacity = std::max ((uint32_t) std::ceil (5.25 * rate), historyFrames);
    slots.assign ((size_t) capacity + chunkMargin, Slot {});
    delayFrames = historyFrames;
    valid = true;
    return true;
}

bool NativeRecordingTimeline::setDelay (uint32_t frames)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    // The sum is made in 64 bits so that a huge delay cannot wrap round and pass. An unprepared
    // ring has no slots and refuses every delay.
    if ((uint64_t) frames + chunkMargin > slots.size())
        return false;
    delayFrames = frames;
    return true;
}

// Segments must follow one another from offset 0 without gaps, though they may end before the
// block does. The device frame is tested against overflow because `append` adds the frame count to
// it.
bool NativeRecordingTimeline::acceptable (const NativeTransport::Block& block, uint64_t key) const
{
    if (! valid || key != streamKey || block.frames > NativeTransport::maxChunkFrames
        || block.segmentCount > block.frames
        || block.deviceFrame > std::numeric_limits<uint64_t>::max() - block.frames
        || (appended && block.deviceFrame != expectedDeviceFrame))
        return false;
    if (block.segmentCount > 0 && ! block.playing)
        return false;
    uint32_t offset = 0;
    for (uint32_t k = 0; k < block.segmentCount; ++k)
    {
        const auto& s = block.segments[k];
        if (s.outputOffset != offset || s.frames < 1 || s.frames > block.frames - offset
            || s.position < -NativeTransport::maxPosition || s.position > NativeTransport::maxPosition - s.frames)
            return false;
        offset += s.frames;
    }
    return ! block.recording || (block.playing && block.recordPassGeneration != 0);
}

bool NativeRecordingTimeline::append (const NativeTransport::Block& block, uint64_t key)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    if (! acceptable (block, key))
    {
        valid = false;
        return false;
    }
    // One division per chunk: the chunk's slots follow one another, wrapping at most once.
    const size_t count = slots.size();
    // With 254,049 slots and device frame 254,000, offset 60 gives 254,060, which wraps to slot
    // 11.
    const size_t first = (size_t) (block.deviceFrame % count);
    const auto slotAt = [&] (uint32_t offset) -> Slot& {
        const size_t i = first + offset;
        return slots[i < count ? i : i - count];
    };
    // Every slot is rewritten first, so nothing from the previous lap remains. Frames outside a
    // segment stay unpositioned and not recording, even in a recording block.
    for (uint32_t i = 0; i < block.frames; ++i)
        slotAt (i) = { block.deviceFrame + i, 0, block.revision, block.recordPassGeneration, false, false, true };
    for (uint32_t k = 0; k < block.segmentCount; ++k)
    {
        const auto& s = block.segments[k];
        for (uint32_t j = 0; j < s.frames; ++j)
        {
            auto& slot = slotAt (s.outputOffset + j);
            slot.position = s.position + j;
            slot.positioned = true;
            slot.recording = block.recording;
        }
    }
    appended = true;
    expectedDeviceFrame = block.deviceFrame + block.frames;
    return true;
}

const NativeRecordingTimeline::Slot* NativeRecordingTimeline::lookup (uint64_t deviceFrame) const
{
    NATIVE_ASSERT_AUDIO_THREAD();
    // The last test keeps the unsigned subtraction below from wrapping.
    if (! valid || ! appended || deviceFrame < delayFrames)
        return nullptr;
    const uint64_t wanted = deviceFrame - delayFrames;
    // Frames one ring length apart share a slot, so the stored device frame decides. For frame
    // 300,000 and delay 10,000, slot 35,951 of 254,049 counts only if it holds 290,000.
    const auto& slot = slots[wanted % slots.size()];
    return slot.valid && slot.deviceFrame == wanted ? &slot : nullptr;
}
