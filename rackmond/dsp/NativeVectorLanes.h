#pragma once

/** The vectors the rack's DSP passes run at: W doubles (2, 4 or 8), their lane masks, and the
    floats and 32-bit integers of as many lanes. (Spelt out for each width: GCC drops a vector
    size that depends on a template parameter.) */
template <int W>
struct NativeVectorLanes;

#define TOVEL_NATIVE_VECTOR_LANES(W)                                  \
    template <>                                                       \
    struct NativeVectorLanes<W>                                       \
    {                                                                 \
        using Vec = double __attribute__ ((vector_size (8 * (W))));   \
        using Mask = long __attribute__ ((vector_size (8 * (W))));    \
        using Floats = float __attribute__ ((vector_size (4 * (W)))); \
        using Bits = int __attribute__ ((vector_size (4 * (W))));     \
    };

TOVEL_NATIVE_VECTOR_LANES (2)
TOVEL_NATIVE_VECTOR_LANES (4)
TOVEL_NATIVE_VECTOR_LANES (8)

#undef TOVEL_NATIVE_VECTOR_LANES
