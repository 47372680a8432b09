/*
 * Turns decoded channels into an immutable asset. The factory checks the rate and the channel
 * lengths, cleans the samples while the vectors can still be changed, then moves them into const
 * members through the private constructor, which checks nothing itself.
 */
#include "rackmond/studio/NativePcmAsset.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr float sampleLimit = 1000000.0f;

void clean (std::vector<float>& samples)
{
    for (auto& s : samples)
        s = std::isfinite (s) ? std::clamp (s, -sampleLimit, sampleLimit) : 0.0f;
}
} // namespace

bool isNativeSourceRate (double sampleRate)
{
    return std::isfinite (sampleRate) && sampleRate >= 8000.0 && sampleRate <= 192000.0;
}

NativePcmAsset::NativePcmAsset (double rate, std::vector<float> l, std::vector<float> r)
    : sampleRate (rate), left (std::move (l)), right (std::move (r))
{
}

std::shared_ptr<NativePcmAsset> NativePcmAsset::create (double sampleRate, std::vector<float> left,
                                                        std::vector<float> right)
{
    if (! isNativeSourceRate (sampleRate) || left.empty() || (! right.empty() && right.size() != left.size()))
        return nullptr;
    clean (left);
    // The left channel is already clean here, so its copy needs no second pass.
    if (right.empty())
        right = left;
    else
        clean (right);
    return std::shared_ptr<NativePcmAsset> (new NativePcmAsset (sampleRate, std::move (left), std::move (right)));
}
