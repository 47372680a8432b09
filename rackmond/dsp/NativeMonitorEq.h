#pragma once

#include "rackmond/dsp/MonitorEqSettings.h"

/** The EQ device slot of an insert rack; here, the validity rule of its settings. */
class NativeMonitorEq
{
public:
    /** True when the output gain, the solo band and all eight bands (enabled or not) are in range. */
    static bool valid (const MonitorEqSettings& settings);
};
