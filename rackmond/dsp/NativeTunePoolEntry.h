#pragma once

#include "rackmond/dsp/NativeTune.h"
#include "rackmond/dsp/NativeTunePool.h"

#include <atomic>
#include <cstdint>

/** One shared tune instance of the pool. */
struct NativeTunePool::Entry
{
    /** The prepared instance. */
    NativeTune tune;
    /** The device it was made for. */
    std::uint64_t deviceId = 0;
    /** The settings' quality when it was made. */
    bool quality = false;
    /** The rate it was prepared at. */
    double sampleRate = 0;
    /** Holders of this entry; 1 when created. */
    std::atomic<std::int32_t> references { 1 };
};
