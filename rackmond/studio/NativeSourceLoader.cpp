#include "rackmond/studio/NativeSourceLoader.h"

#include "rackmond/studio/NativePcmAssetConverter.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>

namespace
{
constexpr int decodePiece = 4096;

NativeSourceLoader::Result failure (const char* error)
{
    return { nullptr, error };
}
} // namespace

NativeSourceLoader::~NativeSourceLoader()
{
    cancelAndJoin();
}

bool NativeSourceLoader::start (juce::File file, double targetRate, size_t maxFrames)
{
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
    if (worker.joinable())
        worker.join();
    finishedFlag.store (false);
    return std::exchange (result, Result {});
}

void NativeSourceLoader::cancelAndJoin()
{
    cancel.store (true);
    if (worker.joinable())
        worker.join();
    finishedFlag.store (false);
    result = {};
}

NativeSourceLoader::Result NativeSourceLoader::load (const juce::File& file, double targetRate, size_t maxFrames,
                                                     const std::atomic<bool>& cancel)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return failure ("Unsupported or unreadable native source file");

    const double sourceRate = reader->sampleRate;
    const int64_t length = reader->lengthInSamples;
    const int channels = (int) reader->numChannels;
    // Every limit is checked before the output is allocated.
    if ((channels != 1 && channels != 2) || length < 1 || (uint64_t) length > maxFrames
        || ! isNativeSourceRate (sourceRate)
        || NativePcmAssetConverter::convertedFrames (sourceRate, targetRate, (uint64_t) length) > maxFrames)
        return failure ("Native source format or decoded frame budget is unsupported");
    if (NativePcmAssetConverter::convertedFrames (sourceRate, targetRate, (uint64_t) length) < 1)
        return failure ("Invalid native source samples or converted duration");

    const bool stereo = channels == 2;
    NativePcmAssetConverter converter (sourceRate, targetRate, (uint64_t) length, stereo);
    juce::AudioBuffer<float> piece (channels, decodePiece);
    for (int64_t at = 0; at < length; at += decodePiece)
    {
        if (cancel.load (std::memory_order_relaxed))
            return failure ("Native source loading cancelled");
        const int n = (int) std::min<int64_t> (decodePiece, length - at);
        if (! reader->read (piece.getArrayOfWritePointers(), channels, at, n))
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
