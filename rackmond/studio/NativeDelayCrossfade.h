#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

/** A delay whose length changes by crossfading, over 20 ms, from the tap it leaves to the tap it
    takes; a change asked for during a crossfade waits for its end. Shared by the alignment delay
    and the sidechain tap. */
struct NativeDelayCrossfade
{
    /** All delays 0, no crossfade. */
    void prepare (double sampleRate)
    {
        current = previous = 0;
        length = std::max<uint32_t> (1, (uint32_t) std::ceil (0.02 * sampleRate));
        position = length;
    }

    /** Jumps to a delay with no crossfade. */
    void jump (uint32_t delay)
    {
        current = previous = delay;
        position = length;
    }

    /** One frame towards `wanted`: the weight of the current tap (1 once no crossfade runs). */
    double step (uint32_t wanted)
    {
        if (! running() && wanted != current)
        {
            previous = current;
            current = wanted;
            position = 0;
        }
        if (position < length)
            ++position;
        return (double) position / (double) length;
    }

    bool running() const { return position < length; }

    uint32_t current = 0, previous = 0;
    uint32_t position = 1, length = 1;
};
