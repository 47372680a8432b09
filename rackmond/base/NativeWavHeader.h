#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

/** The header of every WAV file the engine writes: RIFF (RF64 past 4 GiB, when the format keeps
    room for it), that room as a 28-byte chunk, the fmt chunk, a fact chunk for floating-point
    samples and the data chunk's header. The samples follow it interleaved, little-endian, as the
    writers copy them from memory. Pure functions, any thread. */
class NativeWavHeader
{
public:
    static_assert (std::endian::native == std::endian::little, "the writers copy samples as the machine stores them");

    /** How the samples are stored. */
    struct Format
    {
        /** IEEE floating point, else integer PCM. */
        bool floating = false;
        uint16_t channels = 0;
        uint32_t sampleRate = 0;
        uint16_t bitsPerSample = 0;
        /** A chunk every reader skips keeps room for the ds64 chunk a file past 4 GiB needs;
            without it the sizes of such a file keep only their low 32 bits. */
        bool roomForRf64 = false;

        uint16_t blockAlign() const { return (uint16_t) (channels * (bitsPerSample / 8)); }
    };

    /** A take's file: 32-bit float samples, without room for RF64. */
    static constexpr Format float32 (uint16_t channels, uint32_t sampleRate)
    {
        return { true, channels, sampleRate, 32, false };
    }
    /** Bytes before the samples of a take's file. */
    static constexpr size_t float32Bytes = 58;

    /** The longest header: integer PCM with room for RF64. */
    static constexpr size_t maxBytes = 80;

    /** Bytes before the first sample. */
    static constexpr size_t size (const Format& format)
    {
        const size_t room = format.roomForRf64 ? 8 + 28 : 0;
        const size_t fmt = 8 + (format.floating ? 18 : 16);
        const size_t fact = format.floating ? 8 + 4 : 0;
        return 12 + room + fmt + fact + 8;
    }
    /** Writes the header of a file holding `dataBytes` of samples; returns its size. */
    static size_t write (const Format& format, uint64_t dataBytes, unsigned char (&out)[maxBytes]);
};

static_assert (NativeWavHeader::size ({ .floating = false, .roomForRf64 = true }) == NativeWavHeader::maxBytes);
static_assert (NativeWavHeader::size (NativeWavHeader::float32 (1, 0)) == NativeWavHeader::float32Bytes);
