#pragma once

#include "rackmond/studio/NativePcmAsset.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

/** Converts a source to another sample rate with a Blackman-windowed sinc (a half-width of 32
    zero crossings of the lower of the two Nyquist frequencies). The source arrives in pieces and
    only a window of it is kept, so a long file converts in little more memory than its result.
    Runs on the source-decoding thread. */
class NativePcmAssetConverter
{
public:
    /** Output length of a source of `frames` frames: frames x target / source, rounded half away
        from zero. */
    static uint64_t convertedFrames (double sourceRate, double targetRate, uint64_t frames);

    /** Sizes the output for a source of `sourceFrames` frames at valid source rates; throws
        std::bad_alloc when it does not fit in memory. */
    NativePcmAssetConverter (double sourceRate, double targetRate, uint64_t sourceFrames, bool stereo);

    /** Takes the next `frames` source frames (`right` unused for mono; frames past the announced
        length are ignored) and writes every output frame they complete. False, with the output
        unfinished, when the cancel flag is seen; it is checked before every 256th output frame. */
    bool push (const float* left, const float* right, size_t frames, const std::atomic<bool>& cancel);

    /** True when every source frame has been pushed, every output frame written, and no cancel is
        set. */
    bool complete (const std::atomic<bool>& cancel) const;

    /** The converted channels (`right` empty for a mono source), final once complete. */
    std::vector<float> left;
    std::vector<float> right;

private:
    // The taps of one fractional position between source frames, normalised to sum 1.
    struct Phase
    {
        int64_t first = 0;
        uint32_t count = 0;
        size_t weightsAt = 0;
    };

    void buildPhases (double sourceRate, double targetRate);
    bool convertByPhases (const std::atomic<bool>& cancel);
    bool convertByRotation (const std::atomic<bool>& cancel);
    int64_t firstNeeded() const;
    void dropHistoryBefore (int64_t first);
    float sourceLeft (int64_t frame) const;
    float sourceRight (int64_t frame) const;

    const double ratio;      // source frames per output frame
    const double cutoff;     // the cut-off as a fraction of the source Nyquist frequency
    const double halfWidth;  // source frames on each side of an output frame
    const bool stereo;
    const bool sameRate;
    const uint64_t sourceFrames;
    const uint64_t outputFrames;
    uint64_t received = 0;
    uint64_t written = 0;
    // Source frames [historyStart, received) that later output frames still reach.
    int64_t historyStart = 0;
    std::vector<float> historyLeft;
    std::vector<float> historyRight;
    // Rates in a small integer ratio step / phaseCount repeat their taps every phaseCount output
    // frames: output frame `written` lies at source frame base + phase / phaseCount.
    std::vector<Phase> phases;
    std::vector<double> weights;
    uint64_t step = 0;
    uint64_t phaseCount = 0;
    uint64_t phase = 0;
    int64_t base = 0;
};

/** Converts whole decoded channels (`right` empty for mono) from `sourceRate` to `targetRate` and
    makes the asset; null when a rate is not a valid source rate, the left channel is empty, a
    non-empty right channel has another length, the source or the result is longer than `maxFrames`
    or empty, a sample is not finite, or the cancel flag is seen. */
std::shared_ptr<NativePcmAsset> prepareNativePcm (double sourceRate, double targetRate, std::vector<float> left,
                                                  std::vector<float> right, size_t maxFrames,
                                                  const std::atomic<bool>& cancel);

/** True when every one of `count` samples is finite. */
bool allNativeSamplesFinite (const float* samples, size_t count);
