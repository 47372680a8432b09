// A source file's bytes as the loader meets them: the kind its first bytes announce and, for MPEG
// audio (or bytes that announce nothing, as a file named .mp3 would be read), the stream decoded
// through libmpg123 piece by piece as a clip's source is, up to a cap on the frames.
#include "rackmond/studio/NativeMpegReader.h"
#include "rackmond/studio/NativeSourceFormat.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    constexpr juce::int64 maxFrames = 1 << 16;
    constexpr int piece = 4096;
    auto stream = std::make_unique<juce::MemoryInputStream> (data, size, false);
    const auto kind = NativeSourceFormat::ofContent (*stream);
    if (kind != NativeSourceFormat::Kind::mpeg && kind != NativeSourceFormat::Kind::unknown)
        return 0;
    const auto reader = NativeMpegReader::open (stream.get());
    if (reader == nullptr)
        return 0;
    stream.release();
    const int channels = (int) reader->numChannels;
    juce::AudioBuffer<float> buffer (channels, piece);
    const juce::int64 frames = std::min (reader->lengthInSamples, maxFrames);
    for (juce::int64 at = 0; at < frames; at += piece)
        if (! reader->read (buffer.getArrayOfWritePointers(), channels, at, (int) std::min<juce::int64> (piece, frames - at)))
            break;
    return 0;
}
