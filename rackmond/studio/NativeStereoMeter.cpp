/*
 * Reduces audio blocks to peak and RMS frames, passes them through a ring to one reader and writes
 * such frames as JSON. The reader takes frames singly with pop or folded together with read; both
 * advance the same read count, so a frame taken by one is gone for the other. Frames lost to
 * overwriting are added to a shared drop count.
 */
#include "rackmond/studio/NativeStereoMeter.h"

#include "rackmond/base/HostJsonWriter.h"
#include "rackmond/base/NativeThreadCheck.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr int maxBlockFrames = 2048;

void measure (const float* samples, int frames, float& peak, double& sumOfSquares)
{
    peak = 0.0f;
    sumOfSquares = 0.0;
    if (samples == nullptr)
        return;
    for (int i = 0; i < frames; ++i)
    {
        // One NaN or infinity would otherwise spoil the whole block's sum, and with it the RMS.
        const float s = std::isfinite (samples[i]) ? samples[i] : 0.0f;
        peak = std::max (peak, std::abs (s));
        sumOfSquares += (double) s * s;
    }
}
} // namespace

void NativeStereoMeter::reset()
{
    // Zeroing the counts is enough: old slot contents stay, but the reader only copies counts
    // below published.
    started.store (0, std::memory_order_relaxed);
    published.store (0, std::memory_order_relaxed);
    readCount = 0;
    dropped.store (0, std::memory_order_relaxed);
}

bool NativeStereoMeter::publish (const float* left, const float* right, int frames, uint64_t generation,
                                 uint64_t endFrame)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    if (frames < 1 || frames > maxBlockFrames)
        return false;
    float pkL = 0.0f, pkR = 0.0f;
    double sumL = 0.0, sumR = 0.0;
    measure (left, frames, pkL, sumL);
    measure (right, frames, pkR, sumR);

    const uint64_t count = published.load (std::memory_order_relaxed);
    // Announced before any field changes, so a reader that picks up a new field value also sees
    // this count. Writing frame 256 reuses slot 0 and sets started to 257, which exceeds 0 + 256
    // and marks a copy of frame 0 as torn.
    started.store (count + 1, std::memory_order_relaxed);
    auto& slot = slots[count % capacity];
    slot.generation.store (generation, std::memory_order_release);
    slot.endFrame.store (endFrame, std::memory_order_release);
    slot.frames.store ((uint32_t) frames, std::memory_order_release);
    slot.pkL.store (pkL, std::memory_order_release);
    slot.pkR.store (pkR, std::memory_order_release);
    slot.rmsL.store ((float) std::sqrt (sumL / frames), std::memory_order_release);
    slot.rmsR.store ((float) std::sqrt (sumR / frames), std::memory_order_release);
    published.store (count + 1, std::memory_order_release);
    return true;
}

// The copy can mix fields of two frames, so callers must load started afterwards and discard it if
// the slot was being reused.
NativeMeterFrame NativeStereoMeter::copyOf (uint64_t count) const
{
    const auto& slot = slots[count % capacity];
    NativeMeterFrame f;
    f.generation = slot.generation.load (std::memory_order_acquire);
    f.endFrame = slot.endFrame.load (std::memory_order_acquire);
    f.frames = slot.frames.load (std::memory_order_acquire);
    f.pkL = slot.pkL.load (std::memory_order_acquire);
    f.pkR = slot.pkR.load (std::memory_order_acquire);
    f.rmsL = slot.rmsL.load (std::memory_order_acquire);
    f.rmsR = slot.rmsR.load (std::memory_order_acquire);
    return f;
}

void NativeStereoMeter::skipOverwritten (uint64_t upTo)
{
    // The limit is 255, not 256, because the writer may already be filling the slot of frame upTo,
    // which is also that of upTo - 256. With upTo 300 and a read count of 0, 45 frames are dropped
    // and 45 to 299 remain.
    if (upTo - readCount > usable)
    {
        dropped.fetch_add (upTo - usable - readCount, std::memory_order_relaxed);
        readCount = upTo - usable;
    }
}

bool NativeStereoMeter::pop (NativeMeterFrame& out)
{
    for (;;)
    {
        const uint64_t upTo = published.load (std::memory_order_acquire);
        skipOverwritten (upTo);
        if (readCount == upTo)
            return false;
        const NativeMeterFrame f = copyOf (readCount);
        const bool whole = started.load (std::memory_order_relaxed) <= readCount + capacity;
        // Advances for a torn frame too, so the loop moves on to the next one instead of retrying
        // it.
        ++readCount;
        if (whole)
        {
            out = f;
            return true;
        }
        dropped.fetch_add (1, std::memory_order_relaxed);
    }
}

NativeMeterFrame NativeStereoMeter::read (uint64_t generation, uint64_t deviceFrame, uint64_t maxAge)
{
    const uint64_t upTo = published.load (std::memory_order_acquire);
    skipOverwritten (upTo);
    const uint64_t first = readCount;
    std::array<NativeMeterFrame, usable> taken;
    for (uint64_t i = first; i < upTo; ++i)
        taken[i - first] = copyOf (i);
    // Frames whose slots the writer began to reuse while they were copied are the oldest ones.
    const uint64_t startedNow = started.load (std::memory_order_relaxed);
    // With first 45 and started at 304, frames 45 to 47 are torn and 48 is the first whole one.
    const uint64_t firstWhole = startedNow > first + capacity ? startedNow - capacity : first;
    // The min covers a writer that overtook the entire range during the copy: the drop count then
    // stops at upTo and the loop below folds nothing.
    dropped.fetch_add (std::min (firstWhole, upTo) - first, std::memory_order_relaxed);
    readCount = upTo;

    NativeMeterFrame result;
    result.generation = generation;
    uint64_t frames = 0;
    double sumL = 0.0, sumR = 0.0;
    for (uint64_t i = firstWhole; i < upTo; ++i)
    {
        const auto& f = taken[i - first];
        // Testing for a later end frame first keeps the unsigned subtraction from wrapping. Frames
        // rejected here are still consumed, but not counted as dropped.
        if (f.generation != generation || deviceFrame < f.endFrame || deviceFrame - f.endFrame > maxAge)
            continue;
        result.pkL = std::max (result.pkL, f.pkL);
        result.pkR = std::max (result.pkR, f.pkR);
        frames += f.frames;
        // Squared RMS times frames restores the sum of squares, so blocks of unequal length weigh
        // correctly: 100 frames at 0.5 and 300 at 0.1 give 28 / 400, an RMS of about 0.26.
        sumL += f.frames * (double) f.rmsL * f.rmsL;
        sumR += f.frames * (double) f.rmsR * f.rmsR;
        result.endFrame = std::max (result.endFrame, f.endFrame);
    }
    result.frames = (uint32_t) frames;
    if (frames > 0)
    {
        result.rmsL = (float) std::sqrt (sumL / (double) frames);
        result.rmsR = (float) std::sqrt (sumR / (double) frames);
    }
    return result;
}

void writeNativeStudioMeter (HostJsonWriter& w, const NativeMeterFrame& f)
{
    w.beginObject()
        .key ("generation").integer (f.generation)
        .key ("frames").integer (f.frames)
        .key ("endFrame").integer (f.endFrame)
        .key ("pkL").number (f.pkL)
        .key ("pkR").number (f.pkR)
        .key ("rmsL").number (f.rmsL)
        .key ("rmsR").number (f.rmsR)
        .endObject();
}

void writeNativeStudioMeter (std::ostream& out, const NativeMeterFrame& f)
{
    // The numbers are already text when they reach the stream.
    HostJsonWriter w;
    writeNativeStudioMeter (w, f);
    out << w.str();
}
