#include "rackmond/studio/NativeSourceFormat.h"

#include <cstdint>
#include <cstring>

namespace
{
using Kind = NativeSourceFormat::Kind;

bool is (const uint8_t* bytes, const char* magic)
{
    return std::memcmp (bytes, magic, std::strlen (magic)) == 0;
}

/** A plausible MPEG audio frame header: the sync bits, and no reserved version, layer, bitrate
    or sample rate. */
bool mpegFrame (const uint8_t* b)
{
    return b[0] == 0xff && (b[1] & 0xe0) == 0xe0 && ((b[1] >> 3) & 3) != 1 && ((b[1] >> 1) & 3) != 0
        && (b[2] >> 4) != 15 && ((b[2] >> 2) & 3) != 3;
}

/** The bytes an ID3v2 tag at `b` takes, header and footer included; 0 when `b` holds none. */
int64_t id3v2Bytes (const uint8_t* b)
{
    if (! is (b, "ID3") || b[3] < 2 || b[3] > 4 || b[4] == 0xff)
        return 0;
    int64_t size = 0;
    for (int i = 6; i < 10; ++i)
    {
        if (b[i] & 0x80)
            return 0;
        size = (size << 7) | b[i];
    }
    const bool footer = b[3] == 4 && (b[5] & 0x10) != 0;
    return 10 + size + (footer ? 10 : 0);
}
} // namespace

NativeSourceFormat::Kind NativeSourceFormat::ofContent (juce::InputStream& stream)
{
    // A few files carry more than one tag in front; more than this is not a tag but a puzzle.
    constexpr int maxTags = 8;
    int64_t at = 0;
    for (int tags = 0; tags <= maxTags; ++tags)
    {
        uint8_t b[12] {};
        if (! stream.setPosition (at) || stream.read (b, (int) sizeof b) != (int) sizeof b)
            return tags > 0 ? Kind::mpeg : Kind::unknown;
        if (const int64_t tag = id3v2Bytes (b); tag > 0)
        {
            at += tag;
            continue;
        }
        if (is (b, "fLaC"))
            return Kind::flac;
        // By custom only MPEG audio (and now and then FLAC) follows an ID3v2 tag; the decoder
        // looks for its first frame after whatever comes.
        if (tags > 0)
            return Kind::mpeg;
        if ((is (b, "RIFF") || is (b, "RF64")) && is (b + 8, "WAVE"))
            return Kind::wav;
        if (is (b, "FORM") && (is (b + 8, "AIFF") || is (b + 8, "AIFC")))
            return Kind::aiff;
        if (is (b, "OggS"))
            return Kind::ogg;
        return mpegFrame (b) ? Kind::mpeg : Kind::unknown;
    }
    return Kind::mpeg;
}

NativeSourceFormat::Kind NativeSourceFormat::ofName (const juce::File& file)
{
    const auto extension = file.getFileExtension().toLowerCase();
    if (extension == ".wav" || extension == ".wave" || extension == ".bwf")
        return Kind::wav;
    if (extension == ".aif" || extension == ".aiff" || extension == ".aifc")
        return Kind::aiff;
    if (extension == ".flac")
        return Kind::flac;
    if (extension == ".ogg" || extension == ".oga")
        return Kind::ogg;
    if (extension == ".mp3" || extension == ".mp2" || extension == ".mp1" || extension == ".mpga")
        return Kind::mpeg;
    return Kind::unknown;
}

NativeSourceFormat::Kind NativeSourceFormat::of (juce::InputStream& stream, const juce::File& file)
{
    const auto kind = ofContent (stream);
    return kind != Kind::unknown ? kind : ofName (file);
}
