#pragma once
// Rack descriptions for tests and benchmarks of everything that runs insert racks.

#include "rackmond/dsp/NativeChainSettings.h"

#include <cstdint>
#include <vector>

namespace rack_fixtures
{
/** An EQ with one peaking band at 1 kHz. */
inline NativeChainDevice eqDevice (std::uint64_t id, double bandGainDb = 0)
{
    NativeChainDevice d;
    d.id = id;
    d.kind = 0;
    d.eq.bypass = false;
    d.eq.bands[0] = { 0, 1000, bandGainDb, 1, 12, true };
    return d;
}

/** A compressor that leaves a quiet signal at unity. */
inline NativeChainDevice compressorDevice (std::uint64_t id, double lookaheadMs = 0)
{
    NativeChainDevice d;
    d.id = id;
    d.kind = 1;
    d.compressor.makeupDb = 0;
    d.compressor.thresholdDb = 0;
    d.compressor.lookaheadMs = lookaheadMs;
    return d;
}

inline NativeChainDevice tuneDevice (std::uint64_t id, bool quality = false)
{
    NativeChainDevice d;
    d.id = id;
    d.kind = 2;
    d.tune.quality = quality;
    return d;
}

inline NativeChainSettings rack (std::uint64_t revision, const std::vector<NativeChainDevice>& devices)
{
    NativeChainSettings s;
    s.revision = revision;
    s.count = static_cast<std::uint32_t> (devices.size());
    for (std::size_t i = 0; i < devices.size() && i < 8; ++i)
        s.devices[i] = devices[i];
    return s;
}
} // namespace rack_fixtures
