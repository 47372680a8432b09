// The WAV headers every engine writer puts before its samples, read back chunk by chunk: a take's
// float file, a recorder's PCM file below 4 GiB and past it, where it becomes RF64.
#include "rackmond/base/NativeWavHeader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{
// Goes from the last byte down, so the first one ends up lowest: 80 BB 00 00 in hex gives 0xBB80,
// or 48000. Eight bytes are the most the result holds.
uint64_t le (const unsigned char* at, int bytes)
{
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | at[i];
    return value;
}

/** What a reader finds in a header: its chunks in order and the fields it needs. */
struct Reading
{
    // The cases below fill this by position, so the order of the fields matters. Fields of a chunk
    // that is absent stay 0, which is how a case states that nothing was found.
    std::string riff;
    uint64_t riffSize = 0;
    std::vector<std::string> chunks;
    uint64_t ds64Riff = 0, ds64Data = 0, ds64Frames = 0;
    uint64_t tag = 0, channels = 0, rate = 0, byteRate = 0, blockAlign = 0, bits = 0;
    uint64_t factFrames = 0;
    uint64_t dataSize = 0;
    size_t dataOffset = 0;
};

// Walks the chunks by the sizes they state, as a reader would, so a wrong size shows up as a wrong
// chunk list or data offset.
Reading read (const unsigned char* h, size_t bytes)
{
    Reading r;
    r.riff.assign ((const char*) h, 4);
    r.riffSize = le (h + 4, 4);
    EXPECT_EQ (std::string ((const char*) h + 8, 4), "WAVE");
    // The first chunk starts after the RIFF id, its size and WAVE, 12 bytes in; a chunk is entered
    // only if its own 8-byte head fits.
    for (size_t at = 12; at + 8 <= bytes;)
    {
        const std::string id ((const char*) h + at, 4);
        const uint64_t size = le (h + at + 4, 4);
        const unsigned char* body = h + at + 8;
        r.chunks.push_back (id);
        if (id == "data")
        {
            r.dataSize = size;
            r.dataOffset = at + 8;
            // The data size counts samples that are not in this buffer, so the walk must end here.
            break;
        }
        if (id == "ds64")
        {
            r.ds64Riff = le (body, 8);
            r.ds64Data = le (body + 8, 8);
            r.ds64Frames = le (body + 16, 8);
        }
        if (id == "fmt ")
        {
            r.tag = le (body, 2);
            r.channels = le (body + 2, 2);
            r.rate = le (body + 4, 4);
            r.byteRate = le (body + 8, 4);
            r.blockAlign = le (body + 12, 2);
            r.bits = le (body + 14, 2);
        }
        if (id == "fact")
            r.factFrames = le (body, 4);
        // No pad byte is needed: the chunks before data have even sizes (28, 16 or 18, and 4).
        at += 8 + size;
    }
    return r;
}

TEST (WavHeader, EachFormatReadsBackChunkByChunk)
{
    constexpr uint64_t fourGiB = 0x100000000ULL;
    // Two channels of 3 bytes make a 6-byte block, hence 44100 * 6 = 264600 bytes a second in the
    // cases below.
    const NativeWavHeader::Format recorder { false, 2, 44100, 24, true };
    struct Case
    {
        const char* what;
        NativeWavHeader::Format format;
        uint64_t dataBytes;
        Reading expected;
    };
    // The RIFF size is the header less 8 bytes plus the samples: 50 + data for float, 72 + data
    // for the recorder. With 4 GiB - 73 bytes of data it is 0xffffffff, which still fits; one byte
    // more needs RF64, both 32-bit sizes become 0xffffffff and ds64 holds the real ones. That data
    // is no multiple of 6, so the frame count rounds down.
    const std::vector<Case> cases = {
        { "a take's stereo float lane", NativeWavHeader::float32 (2, 48000), 480 * 8,
          { "RIFF", 50 + 3840, { "fmt ", "fact", "data" }, 0, 0, 0, 3, 2, 48000, 384000, 8, 32, 480, 3840, 58 } },
        { "an empty mono input take", NativeWavHeader::float32 (1, 96000), 0,
          { "RIFF", 50, { "fmt ", "fact", "data" }, 0, 0, 0, 3, 1, 96000, 384000, 4, 32, 0, 0, 58 } },
        { "a recorder's file keeps room for RF64", recorder, 6000,
          { "RIFF", 72 + 6000, { "JUNK", "fmt ", "data" }, 0, 0, 0, 1, 2, 44100, 264600, 6, 24, 0, 6000, 80 } },
        { "a RIFF size of exactly 4 GiB - 1 is still RIFF", recorder, fourGiB - 1 - 72,
          { "RIFF", fourGiB - 1, { "JUNK", "fmt ", "data" }, 0, 0, 0, 1, 2, 44100, 264600, 6, 24, 0, fourGiB - 73, 80 } },
        { "one byte more makes it RF64 with its sizes in ds64", recorder, fourGiB - 72,
          { "RF64", fourGiB - 1, { "ds64", "fmt ", "data" }, fourGiB, fourGiB - 72, (fourGiB - 72) / 6, 1, 2, 44100,
            264600, 6, 24, 0, fourGiB - 1, 80 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        unsigned char h[NativeWavHeader::maxBytes];
        const size_t bytes = NativeWavHeader::write (c.format, c.dataBytes, h);
        EXPECT_EQ (bytes, NativeWavHeader::size (c.format));
        // Only the bytes write() reported are walked, since a shorter header leaves the rest of
        // the buffer unused.
        const auto r = read (h, bytes);
        const auto& e = c.expected;
        EXPECT_EQ (r.riff, e.riff);
        EXPECT_EQ (r.riffSize, e.riffSize);
        EXPECT_EQ (r.chunks, e.chunks);
        EXPECT_EQ (r.ds64Riff, e.ds64Riff);
        EXPECT_EQ (r.ds64Data, e.ds64Data);
        EXPECT_EQ (r.ds64Frames, e.ds64Frames);
        EXPECT_EQ (r.tag, e.tag);
        EXPECT_EQ (r.channels, e.channels);
        EXPECT_EQ (r.rate, e.rate);
        EXPECT_EQ (r.byteRate, e.byteRate);
        EXPECT_EQ (r.blockAlign, e.blockAlign);
        EXPECT_EQ (r.bits, e.bits);
        EXPECT_EQ (r.factFrames, e.factFrames);
        EXPECT_EQ (r.dataSize, e.dataSize);
        // Found by adding up the chunks, so it also checks size(): 12 + 26 + 12 + 8 = 58 for
        // float.
        EXPECT_EQ (r.dataOffset, e.dataOffset) << "the samples follow the header";
    }
}
} // namespace
