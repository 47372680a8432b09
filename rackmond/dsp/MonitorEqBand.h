#pragma once

#include <cstdint>

/** One band of an insert-rack EQ as the rack text and the control code describe it.
    Ranges are checked by NativeMonitorEq::valid when the rack is read or published. */
struct MonitorEqBand
{
    /** 0 peaking, 1 low shelf, 2 high shelf, 3 high-pass, 4 low-pass, 5 notch. */
    std::int32_t type = 0;
    /** Centre or corner frequency in Hz, 20..20000. */
    double frequency = 1000.0;
    /** Gain in dB, -24..+24. */
    double gainDb = 0.0;
    /** Quality factor, 0.1..18. */
    double q = 1.0;
    /** Slope of the pass filters in dB per octave: 12, 24, 36 or 48. */
    std::int32_t slope = 12;
    /** Whether the band takes part in the sound. */
    bool enabled = false;
};
