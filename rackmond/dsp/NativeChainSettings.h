#pragma once

#include "rackmond/dsp/NativeChainDevice.h"

#include <array>
#include <cstdint>
#include <type_traits>

/** One whole insert-rack description: a revision and up to eight devices in processing order.
    A plain value, copied whole into a rack's control ring. */
struct NativeChainSettings
{
    /** Must exceed the last revision published to the same rack; the readers leave it 0. */
    std::uint64_t revision = 0;
    /** Devices in use, 0..8. */
    std::uint32_t count = 0;
    /** Devices in processing order; only the first count are meaningful. */
    std::array<NativeChainDevice, 8> devices {};

    /** Fills every field with its default. */
    NativeChainSettings() = default;
};

static_assert (std::is_trivially_copyable_v<NativeChainSettings>);
