#pragma once

#include <cstdint>
#include <memory>
#include <vector>

/** One decoded source of the Studio engine at a fixed sample rate, shared by the source store and
    every clip plan that plays it. Immutable once made: the audio thread reads it without locks.
    Both channels have the same length, at least 1; a mono source has its samples on both sides;
    every sample is finite and within -1,000,000..1,000,000. */
class NativePcmAsset
{
public:
    /** Makes an asset; null when the rate is not finite or outside 8,000..192,000, the left
        channel is empty or a non-empty right channel has another length. An empty right channel
        becomes a copy of the left; non-finite samples become 0 and all are clamped. */
    static std::shared_ptr<NativePcmAsset> create (double sampleRate, std::vector<float> left,
                                                   std::vector<float> right);

    /** Decoded frames (the length of each channel). */
    uint64_t frames() const { return (uint64_t) left.size(); }

    const double sampleRate;
    const std::vector<float> left;
    const std::vector<float> right;

private:
    NativePcmAsset (double rate, std::vector<float> l, std::vector<float> r);
};

/** Whether a rate is one the Studio engine's sources and clips accept: finite, 8,000..192,000. */
bool isNativeSourceRate (double sampleRate);
