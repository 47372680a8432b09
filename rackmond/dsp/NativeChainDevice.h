#pragma once

#include "rackmond/dsp/MonitorEqSettings.h"
#include "rackmond/dsp/NativeCompressorSettings.h"
#include "rackmond/dsp/NativeTuneSettings.h"

#include <cstdint>

/** One device of an insert rack. Every device carries all three parameter sets; kind says
    which one is used. */
struct NativeChainDevice
{
    /** Device identity, 1..2^53-1, unique within the rack; 0 never names a device. */
    std::uint64_t id = 0;
    /** Parameters when kind is 0. */
    MonitorEqSettings eq {};
    /** 0 EQ, 1 compressor, 2 tune. */
    std::uint32_t kind = 0;
    /** Parameters when kind is 1. */
    NativeCompressorSettings compressor {};
    /** Studio lane whose signal keys this compressor (0 = none); used only with externalSidechain. */
    std::uint64_t sidechainSource = 0;
    /** Parameters when kind is 2. */
    NativeTuneSettings tune {};
};
