#pragma once

#include "rackmond/studio/NativePcmAsset.h"
#include "rackmond/studio/NativeSourceLoader.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>

class NativePcmTimeline;

/** The Studio engine's decoded sources: loaded one at a time in the background, converted to the
    engine rate, at most 1024 assets and 33,554,432 frames in all, and kept until the engine is
    configured again. Turns the text of a clip plan into clips for the timeline. Message thread
    only; assets reach the audio thread only inside clip plans. */
class NativeStudioSources
{
public:
    static constexpr size_t maxAssets = 1024;
    static constexpr uint64_t maxFrames = 33554432;

    NativeStudioSources() = default;
    NativeStudioSources (const NativeStudioSources&) = delete;
    NativeStudioSources& operator= (const NativeStudioSources&) = delete;

    /** Starts loading `file` as asset `assetId`; "" or the error text. */
    std::string start (uint64_t assetId, const juce::File& file);
    /** Takes over a finished background load (its asset, or its error); a load finished for
        another rate or device generation is dropped. */
    void poll (double sampleRate, uint64_t deviceGeneration);
    /** Cancels and joins a running load, drops every asset and the last error, and binds the store
        to a rate and device generation (after every configure). */
    void reset (double sampleRate, uint64_t deviceGeneration);
    /** Reads a clip plan (revision, count, clips; with pan and pan mode when `withMix`) and hands it
        to the timeline; "" or the error text. */
    std::string publish (NativePcmTimeline& timeline, std::istream& text, bool withMix);

    /** Frames of the stored assets, summed. */
    uint64_t framesUsed() const { return usedFrames; }

    // Read by the studio_engine reply; written only here.
    /** The asset being loaded; 0 when none. */
    std::atomic<uint64_t> loadingId { 0 };
    /** The last load's error; empty after a successful load or a new start. */
    std::string lastError;
    /** The decoded assets by id. */
    std::map<uint64_t, std::shared_ptr<const NativePcmAsset>> assets;

private:
    NativeSourceLoader loader;
    uint64_t usedFrames = 0;
    uint64_t deviceGeneration = 0;
    double sampleRate = 0.0;
};

/** Applies a source request ("asset_load", "asset_status", "clips", "clips_mix"); an error text,
    empty on success. */
std::string applyNativeStudioSourceCommand (NativeStudioSources& sources, NativePcmTimeline& timeline,
                                            const std::string& request);
