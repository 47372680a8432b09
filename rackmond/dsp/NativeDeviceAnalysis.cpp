/*
 * Collects consecutive blocks of an EQ's input and output into fixed-length windows and passes
 * whole ones to the status thread. capture writes straight into a ring slot claimed at a window's
 * first sample, stamps it after the last and only then commits it, so the reader meets no
 * half-filled window. takeFresh drains the ring, which frees slots for capture.
 */
#include "rackmond/dsp/NativeDeviceAnalysis.h"

#include "rackmond/base/NativeThreadCheck.h"

#include <cmath>

namespace
{
float stored (const float* channel, int i)
{
    return channel != nullptr && std::isfinite (channel[i]) ? channel[i] : 0.0f;
}
} // namespace

void NativeDeviceAnalysis::prepare (double rate)
{
    prepared = true;
    sampleRate = rate;
    position = 0;
    lastDevice = lastGeneration = lastEndFrame = 0;
    // An uncommitted slot needs no return: the write index has not moved, so a later claim gives
    // the same slot.
    writeSlot = nullptr;
}

bool NativeDeviceAnalysis::capture (const float* preLeft, const float* preRight, const float* postLeft,
                                    const float* postRight, int frames, std::uint64_t device, std::uint64_t generation,
                                    std::uint64_t revision, std::uint64_t endFrame)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    if (device == 0 || frames < 0 || frames > 2048 || ! prepared || endFrame < static_cast<std::uint64_t> (frames))
        return false;
    const std::uint64_t start = endFrame - static_cast<std::uint64_t> (frames);
    // A block of 512 ending at 1512 starts at 1000, so it continues only a block that ended at
    // 1000.
    if (device != lastDevice || generation != lastGeneration || start != lastEndFrame)
        position = 0; // a window never mixes two streams
    lastDevice = device;
    lastGeneration = generation;
    lastEndFrame = endFrame;
    for (int i = 0; i < frames; ++i)
    {
        // Claiming only here keeps a window wholly stored or wholly skipped, even when the reader
        // frees a slot midway.
        if (position == 0)
            writeSlot = windows.claim();
        if (writeSlot == nullptr)
        {
            if (++position == NativeAnalysisWindow::frames)
            {
                position = 0;
                dropped.fetch_add (1, std::memory_order_relaxed);
            }
            continue;
        }
        auto& window = *writeSlot;
        window.samples[0][position] = stored (preLeft, i);
        window.samples[1][position] = stored (preRight, i);
        window.samples[2][position] = stored (postLeft, i);
        window.samples[3][position] = stored (postRight, i);
        if (++position == NativeAnalysisWindow::frames)
        {
            position = 0;
            window.device = device;
            window.generation = generation;
            window.revision = revision;
            // With start 1000, a window completed at i = 23 ends at 1024.
            window.endFrame = start + static_cast<std::uint64_t> (i) + 1;
            window.sampleRate = sampleRate;
            windows.commit();
        }
    }
    return true;
}

bool NativeDeviceAnalysis::takeFresh (NativeAnalysisWindow& out, std::uint64_t generation, std::uint64_t now,
                                      std::uint64_t maxAge)
{
    bool copied = false;
    for (const auto* window = windows.front(); window != nullptr; window = windows.front())
    {
        // The end frame is compared with now first, so the unsigned age cannot wrap.
        if (window->generation == generation && window->endFrame <= now && now - window->endFrame <= maxAge)
        {
            out = *window;
            copied = true;
        }
        windows.popFront();
    }
    return copied;
}
