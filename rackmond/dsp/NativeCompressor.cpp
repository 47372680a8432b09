#include "rackmond/dsp/NativeCompressor.h"

#include <cmath>

namespace
{
bool within (double value, double low, double high)
{
    return std::isfinite (value) && value >= low && value <= high;
}
} // namespace

bool NativeCompressor::valid (const NativeCompressorSettings& s)
{
    return within (s.thresholdDb, -60.0, 0.0) && within (s.ratio, 1.0, 20.0) && within (s.kneeDb, 0.0, 24.0)
        && within (s.attackMs, 0.1, 200.0) && within (s.releaseMs, 10.0, 2000.0)
        && within (s.makeupDb, -20.0, 20.0) && within (s.mixPercent, 0.0, 100.0)
        && within (s.stereoLinkPercent, 0.0, 100.0) && within (s.lookaheadMs, 0.0, 10.0)
        && within (s.sidechainFilterHz, 20.0, 2000.0);
}
