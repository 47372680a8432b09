#pragma once

#include "rackmond/dsp/MonitorEqBand.h"

#include <array>
#include <cstdint>

/** The parameters of one eight-band EQ device (also the payload of the input monitor's EQ command). */
struct MonitorEqSettings
{
    /** The eight bands, in band order. */
    std::array<MonitorEqBand, 8> bands {};
    /** Output gain in dB, -24..+12. */
    double outputGainDb = 0.0;
    /** Whether the EQ passes its input unchanged. */
    bool bypass = true;
    /** The band heard alone, or -1 for none. */
    std::int32_t soloBand = -1;
};
