/*
 * Fills a fixed buffer with a WAV header in one pass, moving a write position forward chunk by
 * chunk: id and size first, then the fields.
 */
#include "rackmond/base/NativeWavHeader.h"

#include "rackmond/base/NativeLittleEndian.h"

#include <cstring>

size_t NativeWavHeader::write (const Format& format, uint64_t dataBytes, unsigned char (&out)[maxBytes])
{
    using LE = NativeLittleEndian;
    constexpr uint64_t riffLimit = 0xffffffffu;
    const size_t bytes = size (format);
    // The RIFF size leaves out the first 8 bytes, its id and the size itself: 3840 bytes of float
    // samples give 3840 + 58 - 8 = 3890.
    const uint64_t riffSize = dataBytes + bytes - 8;
    const bool rf64 = format.roomForRf64 && riffSize > riffLimit;
    const uint16_t blockAlign = format.blockAlign();
    // Whatever is not set below relies on this 0: the JUNK body, the last 4 bytes of ds64 and the
    // float format's extension size.
    std::memset (out, 0, sizeof out);

    unsigned char* at = out;
    const auto chunk = [&at] (const char* id, uint32_t chunkSize) {
        std::memcpy (at, id, 4);
        LE::put (at + 4, chunkSize);
        at += 8;
    };
    chunk (rf64 ? "RF64" : "RIFF", rf64 ? (uint32_t) riffLimit : (uint32_t) riffSize);
    std::memcpy (at, "WAVE", 4);
    at += 4;
    if (format.roomForRf64)
    {
        chunk (rf64 ? "ds64" : "JUNK", 28);
        if (rf64)
        {
            LE::put (at, riffSize);
            LE::put (at + 8, dataBytes);
            // Needs a blockAlign above 0, as the fact chunk's division does.
            LE::put (at + 16, dataBytes / blockAlign);
        }
        at += 28;
    }
    chunk ("fmt ", format.floating ? 18 : 16);
    LE::put (at, (uint16_t) (format.floating ? 3 : 1));
    LE::put (at + 2, format.channels);
    LE::put (at + 4, format.sampleRate);
    LE::put (at + 8, format.sampleRate * blockAlign);
    LE::put (at + 12, blockAlign);
    LE::put (at + 14, format.bitsPerSample);
    // A format other than PCM states the size of its (empty) extension and its frame count.
    at += format.floating ? 18 : 16;
    if (format.floating)
    {
        chunk ("fact", 4);
        LE::put (at, (uint32_t) (dataBytes / blockAlign));
        at += 4;
    }
    chunk ("data", rf64 ? (uint32_t) riffLimit : (uint32_t) dataBytes);
    return bytes;
}
