#pragma once

#include <cstdint>

/** Where the device and the lead thread stood when renderers were unpublished (taken after the
    slots were emptied): what MultiDeviceCallback compares against to tell they have left. */
struct RendererLeaveMark
{
    uint64_t callbacks = 0;
    int32_t errorGeneration = 0;
    uint64_t leadPasses = 0;
};
