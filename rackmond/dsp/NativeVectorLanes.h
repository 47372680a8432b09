#pragma once

/** The vectors the rack's DSP passes run at: W doubles (2, 4 or 8), their lane masks, and the
    floats and 32-bit integers of as many lanes. (Spelt out for each width: GCC drops a vector
    size that depends on a template parameter.) */
template <int W>
struct NativeVectorLanes;

template <>
struct NativeVectorLanes<2>
{
    using Vec = double __attribute__ ((vector_size (16)));
    using Mask = long __attribute__ ((vector_size (16)));
    using Floats = float __attribute__ ((vector_size (8)));
    using Bits = int __attribute__ ((vector_size (8)));
};

template <>
struct NativeVectorLanes<4>
{
    using Vec = double __attribute__ ((vector_size (32)));
    using Mask = long __attribute__ ((vector_size (32)));
    using Floats = float __attribute__ ((vector_size (16)));
    using Bits = int __attribute__ ((vector_size (16)));
};

template <>
struct NativeVectorLanes<8>
{
    using Vec = double __attribute__ ((vector_size (64)));
    using Mask = long __attribute__ ((vector_size (64)));
    using Floats = float __attribute__ ((vector_size (32)));
    using Bits = int __attribute__ ((vector_size (32)));
};
