/*
 * Turns one-line text requests into loaded audio assets and clip plans for a timeline. A load
 * request decodes a file path and starts the loader; a later poll collects the result into a map
 * keyed by asset id, and a clip request looks its ids up there, so a clip can only name an asset
 * already collected. Requests are answered with an error text, empty on success, while a load that
 * fails after starting leaves its error in lastError. Loads are refused until reset has supplied a
 * usable rate and a nonzero device generation.
 */
#include "rackmond/studio/NativeStudioSources.h"

#include "rackmond/studio/NativePcmTimeline.h"

#include <charconv>
#include <cstring>
#include <sstream>
#include <vector>

namespace
{
constexpr size_t maxPathWord = 16384;
// 2^53 - 1 = 9007199254740991: a double holds every integer up to here exactly.
constexpr uint64_t maxAssetId = (uint64_t (1) << 53) - 1;

/** Reads the next word as a number of type T, the whole word; false when missing or malformed. */
template <typename T>
bool readNumber (std::istream& in, T& value)
{
    std::string word;
    if (! (in >> word))
        return false;
    // from_chars stops at the first character it can't use, so "12x" leaves end short of the word
    // and is refused.
    const auto [end, error] = std::from_chars (word.data(), word.data() + word.size(), value);
    return error == std::errc() && end == word.data() + word.size();
}

bool readFlag (std::istream& in, bool& value)
{
    uint32_t v = 0;
    if (! readNumber (in, v) || v > 1)
        return false;
    value = v == 1;
    return true;
}

// Skips trailing whitespace first, so a request ending in a space still counts as finished.
bool atEnd (std::istream& in)
{
    in >> std::ws;
    return in.eof();
}

std::string loadAsset (NativeStudioSources& sources, std::istream& in)
{
    uint64_t id = 0;
    std::string word;
    // The limit applies to the encoded word: 16384 base64 characters give at most 12288 path
    // bytes.
    if (! readNumber (in, id) || ! (in >> word) || word.size() > maxPathWord)
        return "Invalid native source request";
    if (! atEnd (in))
        return "Unexpected native source request data";
    juce::MemoryOutputStream bytes;
    if (! juce::Base64::convertFromBase64 (bytes, word.c_str()) || bytes.getDataSize() == 0)
        return "Invalid native source path encoding";
    const auto* data = static_cast<const char*> (bytes.getData());
    const size_t size = bytes.getDataSize();
    if (std::memchr (data, 0, size) != nullptr || ! juce::CharPointer_UTF8::isValidString (data, (int) size))
        return "Invalid native source path";
    const auto path = juce::String::fromUTF8 (data, (int) size);
    if (! juce::File::isAbsolutePath (path))
        return "Native source path must be absolute";
    return sources.start (id, juce::File (path));
}
} // namespace

std::string NativeStudioSources::start (uint64_t assetId, const juce::File& file)
{
    // One load at a time: loadingId stays nonzero until poll collects, even if the loader has
    // already finished. An id in use is refused, not replaced.
    if (deviceGeneration == 0 || ! isNativeSourceRate (sampleRate) || assetId < 1 || assetId > maxAssetId
        || loadingId.load() != 0 || loader.busy() || assets.count (assetId) != 0 || assets.size() >= maxAssets
        || usedFrames >= maxFrames)
        return "Native source identity, capacity or loader state is invalid";
    // Hands over the frames still free; poll adds the result without checking the total again.
    if (! loader.start (file, sampleRate, (size_t) (maxFrames - usedFrames)))
        return "Native source worker could not start";
    loadingId.store (assetId);
    lastError.clear();
    return {};
}

void NativeStudioSources::poll (double rate, uint64_t generation)
{
    if (loadingId.load() == 0 || ! loader.finished())
        return;
    auto result = loader.collect();
    // Cleared before the checks below, so a failed load also makes room for the next one.
    const uint64_t id = loadingId.exchange (0);
    if (rate != sampleRate || generation != deviceGeneration)
    {
        lastError = "Device changed during native source preparation";
        return;
    }
    if (result.asset == nullptr)
    {
        lastError = result.error;
        return;
    }
    // Counted before the move, which gives the asset away.
    usedFrames += result.asset->frames();
    assets[id] = std::move (result.asset);
    lastError.clear();
}

void NativeStudioSources::reset (double rate, uint64_t generation)
{
    // The load must end before the state is cleared, or its result could be collected under the
    // new device.
    loader.cancelAndJoin();
    assets.clear();
    usedFrames = 0;
    loadingId.store (0);
    lastError.clear();
    sampleRate = rate;
    deviceGeneration = generation;
}

// Reads "revision count", then nine words per clip, or eleven with mix. "7 1 3 2 5 0 0 48000 1 0
// 0" is revision 7 with one clip, id 3 on lane 2, playing asset 5. The timeline sees nothing
// unless every entry parses.
std::string NativeStudioSources::publish (NativePcmTimeline& timeline, std::istream& in, bool withMix)
{
    uint64_t revision = 0;
    uint32_t count = 0;
    // Bounded before count sizes the reserve below; zero is accepted and publishes an empty plan.
    if (! readNumber (in, revision) || ! readNumber (in, count) || count > NativePcmTimeline::maxClips)
        return "Invalid native clip plan";
    std::vector<NativePcmTimeline::Clip> clips;
    clips.reserve (count);
    for (uint32_t i = 0; i < count; ++i)
    {
        NativePcmTimeline::Clip clip;
        uint64_t assetId = 0;
        if (! readNumber (in, clip.clipId) || ! readNumber (in, clip.laneId) || ! readNumber (in, assetId)
            || ! readNumber (in, clip.start) || ! readNumber (in, clip.sourceOffset) || ! readNumber (in, clip.length)
            || ! readNumber (in, clip.gain) || ! readFlag (in, clip.muted) || ! readFlag (in, clip.reversed))
            return "Invalid native clip entry";
        bool mono = false;
        if (withMix && (! readNumber (in, clip.pan) || ! readFlag (in, mono)))
            return "Invalid native clip mix";
        clip.panMode = mono ? 1 : 0;
        const auto asset = assets.find (assetId);
        if (asset == assets.end())
            return "Native clip source is not ready";
        clip.asset = asset->second;
        clips.push_back (std::move (clip));
    }
    if (! atEnd (in))
        return "Unexpected native clip data";
    if (! timeline.publish (revision, clips))
        return "Native clip plan rejected or control queue full";
    return {};
}

std::string applyNativeStudioSourceCommand (NativeStudioSources& sources, NativePcmTimeline& timeline,
                                            const std::string& request)
{
    std::istringstream in (request);
    std::string action;
    in >> action;
    if (action == "clips" || action == "clips_mix")
        return sources.publish (timeline, in, action == "clips_mix");
    if (action == "asset_status")
        return atEnd (in) ? "" : "Unexpected native source status data";
    if (action == "asset_load")
        return loadAsset (sources, in);
    return "Unknown native source action";
}
