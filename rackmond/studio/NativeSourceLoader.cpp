#include "rackmond/studio/NativeSourceLoader.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/studio/NativeFlacCheck.h"
#include "rackmond/studio/NativeMpegReader.h"
#include "rackmond/studio/NativeOggCheck.h"
#include "rackmond/studio/NativePcmAssetConverter.h"
#include "rackmond/studio/NativeSourceFormat.h"
#include "rackmond/studio/NativeSourceStream.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>

namespace
{
constexpr int decodePiece = 4096;

NativeSourceLoader::Result failure (const char* error)
{
    return { nullptr, error };
}

/** The decoders of the kinds of source, one of each for a load. */
struct Decoders
{
    juce::WavAudioFormat wav;
    juce::AiffAudioFormat aiff;
    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;

    /** The reader of `kind` over the stream, which then owns it; null, the stream left with the
        caller, when that decoder does not open its bytes. */
    std::unique_ptr<juce::AudioFormatReader> open (NativeSourceFormat::Kind kind, std::unique_ptr<NativeSourceStream>& stream)
    {
        stream->setPosition (0);
        std::unique_ptr<juce::AudioFormatReader> reader;
        if (kind == NativeSourceFormat::Kind::mpeg)
            reader = NativeMpegReader::open (stream.get());
        else if (auto* format = of (kind))
            reader.reset (format->createReaderFor (stream.get(), false));
        if (reader != nullptr)
            stream.release();
        return reader;
    }

    juce::AudioFormat* of (NativeSourceFormat::Kind kind)
    {
        switch (kind)
        {
            case NativeSourceFormat::Kind::wav: return &wav;
            case NativeSourceFormat::Kind::aiff: return &aiff;
            case NativeSourceFormat::Kind::flac: return &flac;
            case NativeSourceFormat::Kind::ogg: return &ogg;
            case NativeSourceFormat::Kind::mpeg:
            case NativeSourceFormat::Kind::unknown: break;
        }
        return nullptr;
    }
};
} // namespace

NativeSourceLoader::~NativeSourceLoader()
{
    cancelAndJoin();
}

bool NativeSourceLoader::start (juce::File file, double targetRate, size_t maxFrames)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (worker.joinable() || maxFrames == 0 || ! isNativeSourceRate (targetRate))
        return false;
    cancel.store (false);
    finishedFlag.store (false);
    result = {};
    try
    {
        worker = std::thread ([this, file = std::move (file), targetRate, maxFrames] {
            Result r;
            try
            {
                r = load (file, targetRate, maxFrames, cancel);
            }
            catch (...)
            {
                r = failure ("Native source decoding or allocation failed");
            }
            result = std::move (r);
            finishedFlag.store (true, std::memory_order_release);
        });
    }
    catch (...)
    {
        return false;
    }
    return true;
}

NativeSourceLoader::Result NativeSourceLoader::collect()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (worker.joinable())
        worker.join();
    finishedFlag.store (false);
    return std::exchange (result, Result {});
}

void NativeSourceLoader::cancelAndJoin()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    cancel.store (true);
    if (worker.joinable())
        worker.join();
    finishedFlag.store (false);
    result = {};
}

NativeSourceLoader::Result NativeSourceLoader::load (const juce::File& file, double targetRate, size_t maxFrames,
                                                     const std::atomic<bool>& cancel)
{
    // Anything but a regular file is refused before a byte is read: a FIFO or a device could
    // block the open or never end.
    auto opened = NativeSourceStream::open (file, cancel);
    if (opened == nullptr)
        return failure ("Unsupported or unreadable native source file");
    NativeSourceStream& source = *opened;
    // The decoder is the one the first bytes ask for; the name only speaks for bytes that say nothing.
    const auto kind = NativeSourceFormat::of (source, file);
    Decoders decoders;
    const auto reader = source.cancelled() || source.failed() ? nullptr : decoders.open (kind, opened);
    if (source.cancelled())
        return failure ("Native source loading cancelled");
    if (source.failed())
        return failure ("Native source decoding failed");
    if (reader == nullptr)
        return failure ("Unsupported or unreadable native source file");

    const double sourceRate = reader->sampleRate;
    const int64_t length = reader->lengthInSamples;
    const int channels = (int) reader->numChannels;

    // The compressed formats' readers hide damage; their own checks find it.
    const bool flac = kind == NativeSourceFormat::Kind::flac;
    const bool ogg = kind == NativeSourceFormat::Kind::ogg;
    const auto intact = [&] {
        // The reader's decoder goes on from where it stopped after the header.
        const auto resumeAt = source.getPosition();
        const bool whole = flac ? NativeFlacCheck::intact (source) : NativeOggCheck::intact (source);
        source.setPosition (resumeAt);
        return whole;
    };
    const auto damaged = [&] {
        return failure (source.cancelled() ? "Native source loading cancelled" : "Native source decoding failed");
    };
    // An Ogg cut before its first page of audio ends has no length: that is damage, not its format.
    if (length < 1 && (flac || ogg) && ! intact())
        return damaged();
    // Every limit is checked before the output is allocated.
    if ((channels != 1 && channels != 2) || length < 1 || (uint64_t) length > maxFrames
        || ! isNativeSourceRate (sourceRate)
        || NativePcmAssetConverter::convertedFrames (sourceRate, targetRate, (uint64_t) length) > maxFrames)
        return failure ("Native source format or decoded frame budget is unsupported");
    if (NativePcmAssetConverter::convertedFrames (sourceRate, targetRate, (uint64_t) length) < 1)
        return failure ("Invalid native source samples or converted duration");
    if ((flac || ogg) && ! intact())
        return damaged();

    const bool stereo = channels == 2;
    // WAV and AIFF readers fill a short read of their samples with silence: a stream that comes
    // up short while they read is a file cut short.
    const bool rawSamples = kind == NativeSourceFormat::Kind::wav || kind == NativeSourceFormat::Kind::aiff;
    source.clearShortRead();
    NativePcmAssetConverter converter (sourceRate, targetRate, (uint64_t) length, stereo);
    juce::AudioBuffer<float> piece (channels, decodePiece);
    for (int64_t at = 0; at < length; at += decodePiece)
    {
        if (cancel.load (std::memory_order_relaxed))
            return failure ("Native source loading cancelled");
        const int n = (int) std::min<int64_t> (decodePiece, length - at);
        const bool read = reader->read (piece.getArrayOfWritePointers(), channels, at, n);
        if (source.cancelled())
            return failure ("Native source loading cancelled");
        if (! read || source.failed() || (rawSamples && source.cameUpShort()))
            return failure ("Native source decoding failed");
        const float* l = piece.getReadPointer (0);
        const float* r = stereo ? piece.getReadPointer (1) : nullptr;
        if (! allNativeSamplesFinite (l, (size_t) n) || (stereo && ! allNativeSamplesFinite (r, (size_t) n)))
            return failure ("Invalid native source samples or converted duration");
        if (! converter.push (l, r, (size_t) n, cancel))
            return failure ("Native source loading cancelled");
    }
    if (! converter.complete (cancel))
        return failure (cancel.load() ? "Native source loading cancelled"
                                      : "Invalid native source samples or converted duration");
    auto asset = NativePcmAsset::create (targetRate, std::move (converter.left), std::move (converter.right));
    if (asset == nullptr)
        return failure ("Invalid native source samples or converted duration");
    return { std::move (asset), {} };
}
