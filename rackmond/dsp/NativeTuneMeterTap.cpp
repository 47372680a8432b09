/*
 * Cuts the stream of processed blocks into meter frames of fixed length, independent of the block
 * size. Peaks build up sample by sample in one pending frame, which is completed with the tune's
 * pitch state and pushed when its length is reached. The pending frame also remembers which stream
 * it belongs to, so a change or a gap is noticed at the next block. Each capture must follow the
 * tune's process for the same block, because it reads the output buffers of that call.
 */
#include "rackmond/dsp/NativeTuneMeterTap.h"

#include "rackmond/base/NativeThreadCheck.h"

#include <algorithm>
#include <cmath>

namespace
{
double peakOf (const float* channel, int n)
{
    if (channel == nullptr || ! std::isfinite (channel[n]))
        return 0.0;
    return std::abs (static_cast<double> (channel[n]));
}
} // namespace

// Leaves the stream's identity in place, so the next frame can continue without a restart.
void NativeTuneMeterTap::clearAccumulation()
{
    count = 0;
    accumulating.inputPeakLeft = accumulating.inputPeakRight = 0;
    accumulating.outputPeakLeft = accumulating.outputPeakRight = 0;
}

void NativeTuneMeterTap::capture (const float* inLeft, const float* inRight, const NativeTune& tune, int frames,
                                  unsigned roundedRate, std::uint64_t deviceId, std::uint64_t generation,
                                  std::uint64_t endFrame, bool metering)
{
    NATIVE_ASSERT_AUDIO_THREAD();
    // The last test keeps endFrame - blockFrames from wrapping below zero. A rejected block also
    // wipes the identity, and as device id 0 is not accepted, the next valid block starts a new
    // frame.
    if (deviceId == 0 || roundedRate < 32000 || roundedRate > 192000 || frames < 1 || frames > NativeTune::maxFrames
        || ! metering || endFrame < static_cast<std::uint64_t> (frames))
    {
        clearAccumulation();
        accumulating = {};
        lastEndFrame = 0;
        return;
    }
    const auto blockFrames = static_cast<std::uint64_t> (frames);
    const std::uint32_t latency = tune.isPrepared() ? tune.latency() : 0;
    // Peaks from two devices, rates or latencies are not mixed in one frame, and neither are
    // blocks with a gap between them.
    if (deviceId != accumulating.deviceId || generation != accumulating.generation
        || roundedRate != accumulating.sampleRate || latency != accumulating.latencyFrames
        || lastEndFrame != endFrame - blockFrames)
    {
        clearAccumulation();
        accumulating.deviceId = deviceId;
        accumulating.generation = generation;
        accumulating.sampleRate = roundedRate;
        accumulating.latencyFrames = latency;
    }
    lastEndFrame = endFrame;
    // 2400 samples at 48 kHz. At 32 kHz it is 1600, so a block of 2048 can complete two frames.
    const auto length = static_cast<std::uint32_t> (std::lround (0.05 * roundedRate));
    for (int i = 0; i < frames; ++i)
    {
        accumulating.inputPeakLeft = std::max (accumulating.inputPeakLeft, peakOf (inLeft, i));
        accumulating.inputPeakRight = std::max (accumulating.inputPeakRight, peakOf (inRight, i));
        accumulating.outputPeakLeft = std::max (accumulating.outputPeakLeft, peakOf (tune.outputLeft(), i));
        accumulating.outputPeakRight = std::max (accumulating.outputPeakRight, peakOf (tune.outputRight(), i));
        if (++count < length)
            continue;
        // The frame may end inside the block: with 512 frames ending at 10000, completion at i =
        // 99 gives 9588. The pitch state is that of the whole block, so pitchFrame stays 10000.
        accumulating.endFrame = endFrame - blockFrames + static_cast<std::uint64_t> (i) + 1;
        accumulating.pitchFrame = endFrame;
        accumulating.frames = count;
        accumulating.detected = tune.trajectory().detectedNote();
        accumulating.target = tune.trajectory().targetNote();
        accumulating.corrected = tune.trajectory().correctedNote();
        accumulating.confidence = tune.detector().confidence();
        accumulating.failed = tune.failed();
        ring.push (accumulating);
        clearAccumulation();
    }
}
