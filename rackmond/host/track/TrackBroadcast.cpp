/*
 * Queues rendered audio from one producer to one reader through two rings, one of stereo samples
 * and one of records giving each block's position and length. push writes samples before records,
 * and the reading calls start from the oldest record, so a record always has its samples behind
 * it. When either ring lacks room the whole block is dropped and counted, never cut short.
 */
#include "rackmond/host/track/TrackBroadcast.h"

#include <algorithm>
#include <cstring>

TrackBroadcast::TrackBroadcast() = default;

void TrackBroadcast::allocate()
{
    // Never resized once made: the producer reads the ring only after it sees broadcasting set.
    if (samples.empty())
        samples.assign ((size_t) (2 * sampleCapacity), 0.0f);
}

void TrackBroadcast::setBroadcasting (bool on) noexcept
{
    // Without the ring the flag stays false, so allocate must come before switching on.
    broadcasting.store (on && ! samples.empty(), std::memory_order_release);
}

void TrackBroadcast::push (const juce::AudioBuffer<float>& block, long long position) noexcept
{
    if (! broadcasting.load (std::memory_order_acquire))
        return;
    const int frames = block.getNumSamples();
    const int channels = block.getNumChannels();
    if (frames <= 0 || channels <= 0)
        return;
    if (position < 0)
    {
        bcastDropNeg.fetch_add (1);
        return;
    }
    // Rounds up: 5,000 frames need 3 records, of 2048, 2048 and 904 frames, at the position plus
    // 0, 2048 and 4096.
    const int records = (frames + maxBlockFrames - 1) / maxBlockFrames;
    if (sampleFifo.getFreeSpace() < frames || blockFifo.getFreeSpace() < records)
    {
        bcastDropFull.fetch_add (1);
        return;
    }

    const float* left = block.getReadPointer (0);
    // A mono block is queued with its only channel on both sides.
    const float* right = block.getReadPointer (channels > 1 ? 1 : 0);
    {
        const auto scope = sampleFifo.write (frames);
        int offset = 0;
        for (const auto& [start, size] : { std::pair { scope.startIndex1, scope.blockSize1 },
                                          std::pair { scope.startIndex2, scope.blockSize2 } })
        {
            float* out = samples.data() + 2 * start;
            for (int i = 0; i < size; ++i)
            {
                out[2 * i] = left[offset + i];
                out[2 * i + 1] = right[offset + i];
            }
            offset += size;
        }
    } // samples published here, before their records
    {
        const auto scope = blockFifo.write (records);
        int index = 0;
        scope.forEach ([&] (int slot) {
            const int first = index * maxBlockFrames;
            blocks[(size_t) slot] = { position + first, std::min (maxBlockFrames, frames - first) };
            ++index;
        });
    }
}

const TrackBroadcast::BlockRecord* TrackBroadcast::headRecord() const noexcept
{
    int start1, size1, start2, size2;
    blockFifo.prepareToRead (1, start1, size1, start2, size2);
    return size1 > 0 ? &blocks[(size_t) start1] : nullptr;
}

// Resets `headTaken` together with the record, since the count refers to the head block alone.
void TrackBroadcast::finishHead() noexcept
{
    blockFifo.finishedRead (1);
    headTaken = 0;
}

void TrackBroadcast::takeSamples (float* destination, int frames) noexcept
{
    int start1, size1, start2, size2;
    sampleFifo.prepareToRead (frames, start1, size1, start2, size2);
    if (destination != nullptr)
    {
        std::memcpy (destination, samples.data() + 2 * start1, sizeof (float) * 2 * (size_t) size1);
        if (size2 > 0)
            std::memcpy (destination + 2 * size1, samples.data() + 2 * start2, sizeof (float) * 2 * (size_t) size2);
    }
    sampleFifo.finishedRead (size1 + size2);
}

int TrackBroadcast::read (float* destination, int maxFrames) noexcept
{
    int copied = 0;
    while (copied < maxFrames)
    {
        const auto* head = headRecord();
        if (head == nullptr)
            break;
        // Limited by both the block and the destination. With blocks of 2048 and maxFrames 1500,
        // the first call takes 1500; the second takes the remaining 548, then 952 of the next
        // block.
        const int take = std::min (head->frames - headTaken, maxFrames - copied);
        takeSamples (destination + 2 * copied, take);
        copied += take;
        headTaken += take;
        if (headTaken >= head->frames)
            finishHead();
    }
    return copied;
}

int TrackBroadcast::readFramed (float* destination, int maxFrames, long long& position) noexcept
{
    const auto* head = headRecord();
    if (head == nullptr)
        return 0;
    const int frames = head->frames - headTaken;
    if (frames > maxFrames || sampleFifo.getNumReady() < frames)
        return 0;
    takeSamples (destination, frames);
    position = head->position + headTaken;
    finishHead();
    return frames;
}

void TrackBroadcast::drain() noexcept
{
    dropOldest (0);
}

// Whole blocks go, so the result may be well below the limit: three blocks of 512 with a limit of
// 1000 leave 512. Samples whose record is not yet published stay queued, because the loop ends
// without a head record.
void TrackBroadcast::dropOldest (int frames) noexcept
{
    while (sampleFifo.getNumReady() > frames)
    {
        const auto* head = headRecord();
        if (head == nullptr)
            break;
        takeSamples (nullptr, head->frames - headTaken);
        finishHead();
    }
}
