#pragma once

#include "rackmond/dsp/NativeCompressorSettings.h"

/** The compressor device of an insert rack. */
class NativeCompressor
{
public:
    /** True when every number is finite and within its range (ends included). */
    static bool valid (const NativeCompressorSettings& settings);
};
