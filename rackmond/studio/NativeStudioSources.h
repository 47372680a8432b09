#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct NativePcmTimeline;

/** One decoded audio source of the Studio engine. */
struct NativePcmAsset
{
    double sampleRate = 0.0;
    std::vector<float> left;
    std::vector<float> right;
    /** Decoded frames (the length of the left channel). */
    uint64_t frames() const { return (uint64_t) left.size(); }
};

/** The Studio engine's decoded sources, loaded one at a time in the background and kept across
    commands until the engine is configured again. Message thread only. */
class NativeStudioSources
{
public:
    NativeStudioSources() = default;
    NativeStudioSources (const NativeStudioSources&) = delete;
    NativeStudioSources& operator= (const NativeStudioSources&) = delete;

    /** Cancels a running load and drops every asset and the last error (after a configure). */
    void reset (double sampleRate, uint64_t deviceGeneration);
    /** Takes over a finished background load: its asset, or its error. No decoder is built into
        this engine yet, so no load is ever running. */
    void poll (double sampleRate, uint64_t deviceGeneration);

    /** The asset being loaded; 0 when none. */
    std::atomic<uint64_t> loadingId { 0 };
    /** The last load's error; empty when it succeeded. */
    std::string lastError;
    /** The decoded assets by id. */
    std::map<uint64_t, std::shared_ptr<const NativePcmAsset>> assets;
};

/** Applies a source request ("asset_load", "asset_status", "clips", "clips_mix"); an error text,
    empty on success. */
std::string applyNativeStudioSourceCommand (NativeStudioSources& sources, NativePcmTimeline& timeline,
                                            const std::string& request);
