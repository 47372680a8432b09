#pragma once

#include "rackmond/studio/NativePcmAsset.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

/** The Studio engine's one background decoder: opens a regular audio file (WAV, AIFF, FLAC, Ogg
    Vorbis or MPEG audio, told by its first bytes), decodes it in pieces and converts it to the
    engine rate. A source that is damaged or cut short is refused, never padded with silence.

    Hand-over: the worker stores its result and then sets `finished` (release); the message thread
    reads `finished` (acquire) before it joins the worker and takes the result. `cancel` is read by
    the worker before every decoded piece, in every read of the file and every 256 converted
    frames, so cancelling and joining a load waits at most for one read of a regular file. */
class NativeSourceLoader
{
public:
    /** What a load produced: the asset, or null and the error text. */
    struct Result
    {
        std::shared_ptr<NativePcmAsset> asset;
        std::string error;
    };

    NativeSourceLoader() = default;
    NativeSourceLoader (const NativeSourceLoader&) = delete;
    NativeSourceLoader& operator= (const NativeSourceLoader&) = delete;
    /** Cancels and joins a running load. */
    ~NativeSourceLoader();

    // ---- Message thread -------------------------------------------------------------------------
    /** Starts decoding `file` for `targetRate`, at most `maxFrames` frames at either rate; false
        while an earlier worker has not been collected, for a budget of 0, a rate outside
        8,000..192,000, or when the thread cannot be created. */
    bool start (juce::File file, double targetRate, size_t maxFrames);
    /** True once the worker has stored its result. */
    bool finished() const { return finishedFlag.load (std::memory_order_acquire); }
    /** True while a worker exists that has not been collected. */
    bool busy() const { return worker.joinable(); }
    /** Joins a finished worker and hands over its result. */
    Result collect();
    /** Stops a running load, joins it and drops its result. */
    void cancelAndJoin();

    // ---- Worker thread --------------------------------------------------------------------------
    /** Decodes and converts one file, reading `cancel` as it goes. */
    static Result load (const juce::File& file, double targetRate, size_t maxFrames, const std::atomic<bool>& cancel);

private:
    std::thread worker;
    std::atomic<bool> cancel { false };
    std::atomic<bool> finishedFlag { false };
    Result result;
};
