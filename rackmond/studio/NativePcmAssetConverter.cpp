#include "rackmond/studio/NativePcmAssetConverter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace
{
constexpr uint64_t cancelInterval = 256;
constexpr size_t wholeSourcePiece = 4096;

// The overshoot of a loud source may pass the float range; the asset clamps what is kept.
float toFloat (double value)
{
    constexpr double largest = std::numeric_limits<float>::max();
    return (float) std::clamp (value, -largest, largest);
}
} // namespace

bool allNativeSamplesFinite (const float* samples, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (! std::isfinite (samples[i]))
            return false;
    return true;
}

uint64_t NativePcmAssetConverter::convertedFrames (double sourceRate, double targetRate, uint64_t frames)
{
    const double converted = std::round ((double) frames * targetRate / sourceRate);
    if (! (converted >= 0.0))
        return 0;
    return converted >= 0x1p63 ? std::numeric_limits<uint64_t>::max() : (uint64_t) converted;
}

NativePcmAssetConverter::NativePcmAssetConverter (double sourceRate, double targetRate, uint64_t frames,
                                                  bool isStereo)
    : ratio (sourceRate / targetRate),
      cutoff (std::min (targetRate / sourceRate, 1.0)),
      halfWidth (32.0 / cutoff),
      stereo (isStereo),
      sameRate (sourceRate == targetRate),
      sourceFrames (frames),
      outputFrames (sameRate ? frames : convertedFrames (sourceRate, targetRate, frames))
{
    left.resize (outputFrames);
    if (stereo)
        right.resize (outputFrames);
}

bool NativePcmAssetConverter::push (const float* l, const float* r, size_t frames, const std::atomic<bool>& cancel)
{
    const size_t usable = (size_t) std::min<uint64_t> (frames, sourceFrames - received);
    if (sameRate)
    {
        std::copy (l, l + usable, left.begin() + (ptrdiff_t) written);
        if (stereo)
            std::copy (r, r + usable, right.begin() + (ptrdiff_t) written);
        received += usable;
        written += usable;
        return ! cancel.load (std::memory_order_relaxed);
    }
    dropHistoryBefore ((int64_t) std::ceil ((double) written * ratio - halfWidth));
    historyLeft.insert (historyLeft.end(), l, l + usable);
    if (stereo)
        historyRight.insert (historyRight.end(), r, r + usable);
    received += usable;
    return convertAvailable (cancel);
}

bool NativePcmAssetConverter::complete (const std::atomic<bool>& cancel) const
{
    return received == sourceFrames && written == outputFrames && ! cancel.load (std::memory_order_relaxed);
}

void NativePcmAssetConverter::dropHistoryBefore (int64_t firstNeeded)
{
    const int64_t drop = std::clamp<int64_t> (firstNeeded - historyStart, 0, (int64_t) historyLeft.size());
    historyLeft.erase (historyLeft.begin(), historyLeft.begin() + drop);
    if (stereo)
        historyRight.erase (historyRight.begin(), historyRight.begin() + drop);
    historyStart += drop;
}

bool NativePcmAssetConverter::convertAvailable (const std::atomic<bool>& cancel)
{
    constexpr double pi = std::numbers::pi;
    const double sincStep = pi * cutoff;
    const double windowStep = pi / halfWidth;
    const double sinSincStep = std::sin (sincStep), cosSincStep = std::cos (sincStep);
    const double sinWindowStep = std::sin (windowStep), cosWindowStep = std::cos (windowStep);
    const int64_t lastSource = (int64_t) sourceFrames - 1;

    while (written < outputFrames)
    {
        if (written % cancelInterval == 0 && cancel.load (std::memory_order_relaxed))
            return false;
        const double t = (double) written * ratio;
        const int64_t first = (int64_t) std::ceil (t - halfWidth);
        const int64_t last = (int64_t) std::floor (t + halfWidth);
        if (std::min (last, lastSource) >= (int64_t) received)
            break;

        // sin and cos of both angles advance by a fixed step per tap; one rotation replaces three
        // trigonometric calls per tap.
        const double d0 = t - (double) first;
        double sinSinc = std::sin (sincStep * d0), cosSinc = std::cos (sincStep * d0);
        double sinWindow = std::sin (windowStep * d0), cosWindow = std::cos (windowStep * d0);
        double sumLeft = 0.0, sumRight = 0.0, sumWeight = 0.0;
        for (int64_t j = first; j <= last; ++j)
        {
            const double x = sincStep * (t - (double) j);
            // Near its zero the rotated sine has too few correct digits to divide by x.
            const double sinc = std::abs (x) < 1e-4 ? 1.0 - x * x / 6.0 : sinSinc / x;
            const double window = 0.42 + 0.5 * cosWindow + 0.08 * (2.0 * cosWindow * cosWindow - 1.0);
            const double weight = cutoff * sinc * window;
            const size_t at = (size_t) (std::clamp<int64_t> (j, 0, lastSource) - historyStart);
            sumLeft += weight * historyLeft[at];
            if (stereo)
                sumRight += weight * historyRight[at];
            sumWeight += weight;

            const double nextSinSinc = sinSinc * cosSincStep - cosSinc * sinSincStep;
            cosSinc = cosSinc * cosSincStep + sinSinc * sinSincStep;
            sinSinc = nextSinSinc;
            const double nextSinWindow = sinWindow * cosWindowStep - cosWindow * sinWindowStep;
            cosWindow = cosWindow * cosWindowStep + sinWindow * sinWindowStep;
            sinWindow = nextSinWindow;
        }
        const double norm = sumWeight != 0.0 ? 1.0 / sumWeight : 0.0;
        left[written] = toFloat (sumLeft * norm);
        if (stereo)
            right[written] = toFloat (sumRight * norm);
        ++written;
    }
    return true;
}

std::shared_ptr<NativePcmAsset> prepareNativePcm (double sourceRate, double targetRate, std::vector<float> left,
                                                  std::vector<float> right, size_t maxFrames,
                                                  const std::atomic<bool>& cancel)
{
    if (! isNativeSourceRate (sourceRate) || ! isNativeSourceRate (targetRate) || left.empty()
        || (! right.empty() && right.size() != left.size()) || left.size() > maxFrames
        || cancel.load (std::memory_order_relaxed) || ! allNativeSamplesFinite (left.data(), left.size())
        || ! allNativeSamplesFinite (right.data(), right.size()))
        return nullptr;
    if (sourceRate == targetRate)
        return NativePcmAsset::create (targetRate, std::move (left), std::move (right));

    const uint64_t converted = NativePcmAssetConverter::convertedFrames (sourceRate, targetRate, left.size());
    if (converted < 1 || converted > maxFrames)
        return nullptr;
    const bool stereo = ! right.empty();
    NativePcmAssetConverter converter (sourceRate, targetRate, left.size(), stereo);
    for (size_t at = 0; at < left.size(); at += wholeSourcePiece)
    {
        const size_t n = std::min (wholeSourcePiece, left.size() - at);
        if (! converter.push (left.data() + at, stereo ? right.data() + at : nullptr, n, cancel))
            return nullptr;
    }
    if (! converter.complete (cancel))
        return nullptr;
    return NativePcmAsset::create (targetRate, std::move (converter.left), std::move (converter.right));
}
