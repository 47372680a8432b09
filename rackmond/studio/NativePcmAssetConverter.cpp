/*
 * Resamples a source by summing the frames around each output position, weighted with a windowed
 * sinc whose weights are scaled to sum to 1. Equal rates are copied; whole-number rates with a
 * small enough table use weights computed once per phase; other rates compute weights for each
 * output frame. Each push drops the history that later output no longer reaches, appends its
 * piece, then writes until an output frame needs source not yet received. The whole-source
 * function checks its input, feeds such pieces through and keeps the result only when it is
 * complete.
 */
#include "rackmond/studio/NativePcmAssetConverter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

namespace
{
constexpr uint64_t cancelInterval = 256;
constexpr size_t wholeSourcePiece = 4096;

// The overshoot of a loud source may pass the float range; the asset clamps what is kept.
float toFloat (double value)
{
    // Casting a double beyond the float range is undefined, so the clamp comes before the cast.
    constexpr double largest = std::numeric_limits<float>::max();
    return (float) std::clamp (value, -largest, largest);
}
// Four running sums, so the additions do not wait on one another.
double dot (const double* weights, const float* samples, uint32_t count)
{
    double a = 0.0, b = 0.0, c = 0.0, d = 0.0;
    uint32_t t = 0;
    for (; t + 4 <= count; t += 4)
    {
        a += weights[t] * samples[t];
        b += weights[t + 1] * samples[t + 1];
        c += weights[t + 2] * samples[t + 2];
        d += weights[t + 3] * samples[t + 3];
    }
    // The taps left after the groups of four join the first sum: 65 taps make 16 rounds and leave
    // one here.
    for (; t < count; ++t)
        a += weights[t] * samples[t];
    return (a + b) + (c + d);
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
    // 1,000 frames from 44,100 to 48,000 give 1,088.4, so 1,088.
    const double converted = std::round ((double) frames * targetRate / sourceRate);
    // Written as a negation so that NaN, which fails every comparison, gives 0 as well.
    if (! (converted >= 0.0))
        return 0;
    // Saturates from 2^63 up, before the cast could meet a value that uint64_t cannot hold.
    return converted >= 0x1p63 ? std::numeric_limits<uint64_t>::max() : (uint64_t) converted;
}

// Initialisers read members set before them, so cutoff must stay declared ahead of halfWidth, and
// sameRate and sourceFrames' neighbours in their present order. From 96,000 to 48,000 the ratio is
// 2, cutoff 0.5 and halfWidth 64; from 48,000 to 96,000 they are 0.5, 1 and 32.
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
    if (! sameRate)
        buildPhases (sourceRate, targetRate);
    // Reserved, not filled: the pages are touched as frames are written, between cancel checks.
    left.reserve (outputFrames);
    if (stereo)
        right.reserve (outputFrames);
}

// Leaves phaseCount at 0, which makes push use convertByRotation, when a rate is not whole or the
// table would pass maxWeights. For 44,100 to 48,000 the divisor is 300, step 147 and phaseCount
// 160; at 66 taps per phase that is 10,560 weights, well within the limit.
void NativePcmAssetConverter::buildPhases (double sourceRate, double targetRate)
{
    constexpr size_t maxWeights = 1 << 18;
    if (sourceRate != std::floor (sourceRate) || targetRate != std::floor (targetRate))
        return;
    const auto divisor = std::gcd ((uint64_t) sourceRate, (uint64_t) targetRate);
    step = (uint64_t) sourceRate / divisor;
    phaseCount = (uint64_t) targetRate / divisor;
    const size_t tapsPerPhase = (size_t) (2.0 * halfWidth) + 2;
    if (phaseCount * tapsPerPhase > maxWeights)
    {
        phaseCount = 0;
        return;
    }
    constexpr double pi = std::numbers::pi;
    phases.resize (phaseCount);
    weights.reserve (phaseCount * tapsPerPhase);
    for (uint64_t k = 0; k < phaseCount; ++k)
    {
        // Phase k serves outputs lying f past a source frame, and first counts from that frame.
        // With halfWidth 32, f = 0 spans -32..32 (65 taps) and f = 0.5 spans -31..32 (64 taps), so
        // the count differs between phases.
        const double f = (double) k / (double) phaseCount;
        auto& p = phases[k];
        p.first = (int64_t) std::ceil (f - halfWidth);
        const auto last = (int64_t) std::floor (f + halfWidth);
        p.count = (uint32_t) (last - p.first + 1);
        p.weightsAt = weights.size();
        double sum = 0.0;
        for (int64_t j = p.first; j <= last; ++j)
        {
            // At d = 0 the quotient would be 0 / 0; its limit is 1.
            const double d = f - (double) j, x = pi * cutoff * d;
            const double sinc = std::abs (x) < 1e-12 ? 1.0 : std::sin (x) / x;
            // The window is 1 at the centre and falls to 0 at d = ±halfWidth, where 0.42 - 0.5 +
            // 0.08 cancel.
            const double window = 0.42 + 0.5 * std::cos (pi * d / halfWidth) + 0.08 * std::cos (2.0 * pi * d / halfWidth);
            weights.push_back (cutoff * sinc * window);
            sum += weights.back();
        }
        // Scaling to sum 1 keeps a constant signal at its level in every phase.
        for (uint32_t t = 0; t < p.count; ++t)
            weights[p.weightsAt + t] = sum != 0.0 ? weights[p.weightsAt + t] / sum : 0.0;
    }
}

bool NativePcmAssetConverter::push (const float* l, const float* r, size_t frames, const std::atomic<bool>& cancel)
{
    // Since received never passes sourceFrames, this subtraction cannot wrap.
    const size_t usable = (size_t) std::min<uint64_t> (frames, sourceFrames - received);
    if (sameRate)
    {
        left.insert (left.end(), l, l + usable);
        if (stereo)
            right.insert (right.end(), r, r + usable);
        received += usable;
        written += usable;
        return ! cancel.load (std::memory_order_relaxed);
    }
    // Dropping before appending keeps the history to the next output's window plus this piece.
    dropHistoryBefore (firstNeeded());
    historyLeft.insert (historyLeft.end(), l, l + usable);
    if (stereo)
        historyRight.insert (historyRight.end(), r, r + usable);
    received += usable;
    return phaseCount != 0 ? convertByPhases (cancel) : convertByRotation (cancel);
}

bool NativePcmAssetConverter::complete (const std::atomic<bool>& cancel) const
{
    return received == sourceFrames && written == outputFrames && ! cancel.load (std::memory_order_relaxed);
}

int64_t NativePcmAssetConverter::firstNeeded() const
{
    // Both branches must give the same first tap as the conversion loops; a later one would drop
    // frames that are still to be read.
    if (phaseCount != 0)
        return base + phases[phase].first;
    return (int64_t) std::ceil ((double) written * ratio - halfWidth);
}

void NativePcmAssetConverter::dropHistoryBefore (int64_t first)
{
    // Near the source's start first is negative and nothing is dropped, so frame 0 stays for the
    // taps clamped to it.
    const int64_t drop = std::clamp<int64_t> (first - historyStart, 0, (int64_t) historyLeft.size());
    historyLeft.erase (historyLeft.begin(), historyLeft.begin() + drop);
    if (stereo)
        historyRight.erase (historyRight.begin(), historyRight.begin() + drop);
    historyStart += drop;
}

float NativePcmAssetConverter::sourceLeft (int64_t frame) const
{
    // Taps before the source repeat its first frame and taps after it the last. The clamped frame
    // must still be in the history.
    return historyLeft[(size_t) (std::clamp<int64_t> (frame, 0, (int64_t) sourceFrames - 1) - historyStart)];
}

float NativePcmAssetConverter::sourceRight (int64_t frame) const
{
    return historyRight[(size_t) (std::clamp<int64_t> (frame, 0, (int64_t) sourceFrames - 1) - historyStart)];
}

bool NativePcmAssetConverter::convertByPhases (const std::atomic<bool>& cancel)
{
    const int64_t lastSource = (int64_t) sourceFrames - 1;
    while (written < outputFrames)
    {
        if (written % cancelInterval == 0 && cancel.load (std::memory_order_relaxed))
            return false;
        const Phase& p = phases[phase];
        const int64_t first = base + p.first;
        const int64_t last = first + p.count - 1;
        // Taps past the source's end wait for nothing, as they repeat the last frame; without the
        // min the final outputs would never be written. Stopping here is no failure: the next push
        // resumes at this output.
        if (std::min (last, lastSource) >= (int64_t) received)
            break;
        const double* w = weights.data() + p.weightsAt;
        double sumLeft = 0.0, sumRight = 0.0;
        if (first >= 0 && last <= lastSource)
        {
            // Away from the ends no tap needs clamping.
            sumLeft = dot (w, historyLeft.data() + (first - historyStart), p.count);
            if (stereo)
                sumRight = dot (w, historyRight.data() + (first - historyStart), p.count);
        }
        else
            for (uint32_t t = 0; t < p.count; ++t)
            {
                sumLeft += w[t] * sourceLeft (first + t);
                if (stereo)
                    sumRight += w[t] * sourceRight (first + t);
            }
        left.push_back (toFloat (sumLeft));
        if (stereo)
            right.push_back (toFloat (sumRight));
        ++written;
        // Integer steps keep the position exact over any number of frames. With step 147 and
        // phaseCount 160, phase goes 0, 147, then 294, which becomes base 1 and phase 134.
        phase += step;
        base += (int64_t) (phase / phaseCount);
        phase %= phaseCount;
    }
    return true;
}

bool NativePcmAssetConverter::convertByRotation (const std::atomic<bool>& cancel)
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
        // Multiplied out afresh for each frame, so rounding errors do not add up along the source.
        const double t = (double) written * ratio;
        const int64_t first = (int64_t) std::ceil (t - halfWidth);
        const int64_t last = (int64_t) std::floor (t + halfWidth);
        if (std::min (last, lastSource) >= (int64_t) received)
            break;

        // sin and cos of both angles advance by a fixed step per tap; one rotation replaces three
        // trigonometric calls per tap.
        const double d0 = t - (double) first;
        // Each output frame starts from fresh sines and cosines, which confines the rotation's
        // rounding error to the taps of one frame.
        double sinSinc = std::sin (sincStep * d0), cosSinc = std::cos (sincStep * d0);
        double sinWindow = std::sin (windowStep * d0), cosWindow = std::cos (windowStep * d0);
        double sumLeft = 0.0, sumRight = 0.0, sumWeight = 0.0;
        for (int64_t j = first; j <= last; ++j)
        {
            const double x = sincStep * (t - (double) j);
            // Near its zero the rotated sine has too few correct digits to divide by x.
            const double sinc = std::abs (x) < 1e-4 ? 1.0 - x * x / 6.0 : sinSinc / x;
            // The last bracket is the cosine of twice the window angle, so that term needs no
            // rotation of its own.
            const double window = 0.42 + 0.5 * cosWindow + 0.08 * (2.0 * cosWindow * cosWindow - 1.0);
            const double weight = cutoff * sinc * window;
            sumLeft += weight * sourceLeft (j);
            if (stereo)
                sumRight += weight * sourceRight (j);
            sumWeight += weight;

            // The distance shrinks by 1 per tap, so the angles turn backwards. The new sine is
            // held aside because the cosine's update still needs the old one.
            const double nextSinSinc = sinSinc * cosSincStep - cosSinc * sinSincStep;
            cosSinc = cosSinc * cosSincStep + sinSinc * sinSincStep;
            sinSinc = nextSinSinc;
            const double nextSinWindow = sinWindow * cosWindowStep - cosWindow * sinWindowStep;
            cosWindow = cosWindow * cosWindowStep + sinWindow * sinWindowStep;
            sinWindow = nextSinWindow;
        }
        const double norm = sumWeight != 0.0 ? 1.0 / sumWeight : 0.0;
        left.push_back (toFloat (sumLeft * norm));
        if (stereo)
            right.push_back (toFloat (sumRight * norm));
        ++written;
    }
    return true;
}

std::shared_ptr<NativePcmAsset> prepareNativePcm (double sourceRate, double targetRate, std::vector<float> left,
                                                  std::vector<float> right, size_t maxFrames,
                                                  const std::atomic<bool>& cancel)
{
    // An empty right channel passes the finite check with a count of 0.
    if (! isNativeSourceRate (sourceRate) || ! isNativeSourceRate (targetRate) || left.empty()
        || (! right.empty() && right.size() != left.size()) || left.size() > maxFrames
        || cancel.load (std::memory_order_relaxed) || ! allNativeSamplesFinite (left.data(), left.size())
        || ! allNativeSamplesFinite (right.data(), right.size()))
        return nullptr;
    if (sourceRate == targetRate)
        return NativePcmAsset::create (targetRate, std::move (left), std::move (right));

    // Checked before the converter exists, because its constructor reserves the whole output.
    const uint64_t converted = NativePcmAssetConverter::convertedFrames (sourceRate, targetRate, left.size());
    if (converted < 1 || converted > maxFrames)
        return nullptr;
    const bool stereo = ! right.empty();
    NativePcmAssetConverter converter (sourceRate, targetRate, left.size(), stereo);
    // 10,000 frames go in as 4,096, 4,096 and 1,808; small pieces keep the history short.
    for (size_t at = 0; at < left.size(); at += wholeSourcePiece)
    {
        const size_t n = std::min (wholeSourcePiece, left.size() - at);
        if (! converter.push (left.data() + at, stereo ? right.data() + at : nullptr, n, cancel))
            return nullptr;
    }
    if (! converter.complete (cancel))
        return nullptr;
    // Making the asset clamps any overshoot and, for mono, copies left to the empty right channel.
    return NativePcmAsset::create (targetRate, std::move (converter.left), std::move (converter.right));
}
