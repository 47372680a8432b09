#pragma once

#include <cstddef>
#include <cstdint>

/** Writes unsigned integers little-endian into the headers and records of the files the engine writes. */
struct NativeLittleEndian
{
    template <typename Int>
    static void put (unsigned char* at, Int value)
    {
        for (size_t i = 0; i < sizeof (Int); ++i)
            at[i] = (unsigned char) ((uint64_t) value >> (8 * i));
    }
};
