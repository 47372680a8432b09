#pragma once

#include "rackmond/studio/NativeLittleEndian.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

/** The 58-byte header of a take's 32-bit float WAV (format 3, an 18-byte fmt chunk and a fact
    chunk), for any channel count; the samples follow it interleaved, as the machine stores
    floats, which must be little-endian. */
struct NativeFloatWav
{
    static constexpr size_t headerBytes = 58;
    static_assert (std::endian::native == std::endian::little, "take files hold little-endian floats");

    static std::array<unsigned char, headerBytes> header (uint16_t channels, uint32_t sampleRate, uint32_t frames)
    {
        using LE = NativeLittleEndian;
        const uint32_t blockAlign = 4u * channels;
        std::array<unsigned char, headerBytes> h {};
        std::memcpy (h.data(), "RIFF", 4);
        LE::put (h.data() + 4, (uint32_t) (50 + blockAlign * frames));
        std::memcpy (h.data() + 8, "WAVEfmt ", 8);
        LE::put (h.data() + 16, (uint32_t) 18);
        LE::put (h.data() + 20, (uint16_t) 3);
        LE::put (h.data() + 22, channels);
        LE::put (h.data() + 24, sampleRate);
        LE::put (h.data() + 28, sampleRate * blockAlign);
        LE::put (h.data() + 32, (uint16_t) blockAlign);
        LE::put (h.data() + 34, (uint16_t) 32);
        LE::put (h.data() + 36, (uint16_t) 0);
        std::memcpy (h.data() + 38, "fact", 4);
        LE::put (h.data() + 42, (uint32_t) 4);
        LE::put (h.data() + 46, frames);
        std::memcpy (h.data() + 50, "data", 4);
        LE::put (h.data() + 54, blockAlign * frames);
        return h;
    }
};
