#pragma once

#include "rackmond/dsp/EqEngine.h"
#include "rackmond/dsp/MonitorEqSettings.h"

/** The EQ device slot of an insert rack: one tovel::EqEngine driven by rack EQ settings. */
class NativeMonitorEq
{
public:
    /** True when the output gain, the solo band and all eight bands (enabled or not) are in range. */
    static bool valid (const MonitorEqSettings& settings);

    // Control thread, while the rack is not processing.

    /** Prepares the engine at the rate and, when that succeeds, leaves it bypassed at unity with
        no solo, committed at once; returns (and remembers) whether it succeeded. */
    bool prepare (double sampleRate);

    // Audio thread (the rack's command application and block processing).

    /** Sets the engine's pending parameters from the settings (bands with a type outside 0..5 keep
        their previous values; a solo outside 0..7 is none) and commits them. */
    void applyAudioSettings (const MonitorEqSettings& settings, bool reset);
    /** The slot's engine. */
    tovel::EqEngine& engine() { return eq; }
    /** Whether the last prepare succeeded. */
    bool isPrepared() const { return prepared; }

private:
    tovel::EqEngine eq;
    bool prepared = false;
};
