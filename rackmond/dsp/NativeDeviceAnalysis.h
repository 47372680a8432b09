#pragma once

#include "rackmond/dsp/NativeAnalysisWindow.h"
#include "rackmond/dsp/NativeFrameRing.h"

#include <array>
#include <atomic>
#include <cstdint>

/** The analysis capture of one rack slot: a three-window NativeFrameRing between the audio thread
    (its producer, which fills a claimed window in place and commits it once whole) and one status
    thread (its consumer, which reads waiting windows in place and frees each). */
class NativeDeviceAnalysis
{
public:
    // Control thread, while the rack is not processing.

    /** Marks the capture prepared at the rate and restarts the window; waiting windows stay. */
    void prepare (double sampleRate);

    // Audio thread (the one writer).

    /** Appends one block of the EQ's input and output (null or non-finite samples store 0); false,
        changing nothing, for device 0, frames outside 0..2048, an unprepared capture or an end frame
        below frames. A block that does not continue the previous one restarts the window. */
    bool capture (const float* preLeft, const float* preRight, const float* postLeft, const float* postRight, int frames,
                  std::uint64_t device, std::uint64_t generation, std::uint64_t revision, std::uint64_t endFrame);

    // Status thread (the one reader).

    /** Consumes every waiting window; copies each fresh one (the generation given, end frame at or
        before now and at most maxAge before it) into out, newest last. True when one was copied. */
    bool takeFresh (NativeAnalysisWindow& out, std::uint64_t generation, std::uint64_t now, std::uint64_t maxAge);
    /** Windows skipped because the reader was behind. */
    std::uint32_t droppedWindows() const { return dropped.load (std::memory_order_relaxed); }

private:
    NativeFrameRing<NativeAnalysisWindow, 3> windows;
    std::atomic<std::uint32_t> dropped { 0 };
    std::uint32_t position = 0;
    NativeAnalysisWindow* writeSlot = nullptr;
    std::uint64_t lastDevice = 0;
    std::uint64_t lastGeneration = 0;
    std::uint64_t lastEndFrame = 0;
    double sampleRate = 0;
    bool prepared = false;
};
