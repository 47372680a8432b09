/*
 * Builds, swaps and tears down a track's plug-ins, and saves and restores their states as base64
 * text. The renderer reads raw plug-in pointers from atomic slots while the track owns the
 * objects, so a plug-in is prepared before its pointer is published and unhooked before it is
 * destroyed. An effect change empties the slots, waits briefly for the render under way, destroys
 * or retires the old chain, then fills the slots with the new one. Bundles that were left out are
 * kept as JSON until reportLatencyFor hands them on with the latency line.
 */
#include "rackmond/host/track/ServeState.h"

#include "rackmond/base/HostJsonWriter.h"
#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/host/core/BundleLoadFailure.h"
#include "rackmond/host/core/BundlePath.h"
#include "rackmond/host/core/EngineOutput.h"
#include "rackmond/host/core/PluginEditorWindow.h"
#include "rackmond/host/core/RequestRefusal.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace
{
std::unique_ptr<juce::PluginDescription> firstClassOf (const juce::String& path)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> classes;
    findBundleClasses (format, absoluteBundlePath (path), classes);
    if (classes.isEmpty())
        return nullptr;
    // Copied, because the array owns its descriptions and deletes them when this function returns.
    return std::make_unique<juce::PluginDescription> (*classes[0]);
}

void printNoAudioInput (const juce::PluginDescription& description)
{
    printErrorLine (("set_effects: " + description.name + " has no audio input: not inserted as an effect").toStdString());
}

// A text about a bundle without classes, followed by what its module's loading told, if anything.
juce::String withWhy (const juce::String& text, const juce::String& why)
{
    return why.isEmpty() ? text : text + ": " + why;
}

std::string refusalsJson (const std::vector<std::pair<juce::String, juce::String>>& refused)
{
    // Empty text rather than an empty list, so a change that inserted everything adds nothing to
    // the latency line.
    if (refused.empty())
        return {};
    HostJsonWriter w;
    w.beginObject().key ("notInserted").beginArray();
    for (const auto& [path, why] : refused)
        w.beginObject().key ("path").text (path.toStdString()).key ("error").text (why.toStdString()).endObject();
    w.endArray().endObject();
    return w.str();
}

// One direction of a new effect's buses: only the first bus, with channels, stereo when it can.
void layOutEffectBuses (juce::AudioPluginInstance& effect, bool isInput)
{
    // Stops at index 1: the main bus is handled separately below. With three buses, 2 and then 1
    // are disabled.
    for (int i = effect.getBusCount (isInput) - 1; i >= 1; --i)
        if (auto* bus = effect.getBus (isInput, i))
            bus->enable (false);
    auto* first = effect.getBusCount (isInput) > 0 ? effect.getBus (isInput, 0) : nullptr;
    if (first == nullptr)
        return;
    if (first->getNumberOfChannels() == 0)
        first->enable (true);
    // A bus that refuses stereo keeps the layout it has, so a mono-only effect still goes in.
    if (first->isLayoutSupported (juce::AudioChannelSet::stereo()))
        first->setCurrentLayout (juce::AudioChannelSet::stereo());
}

// A new effect, created, laid out and prepared; null, with one error line and `why` set, when it
// cannot be.
std::unique_ptr<juce::AudioPluginInstance> makeEffect (ServeState& track, const juce::PluginDescription& description,
                                                       const juce::String& path, juce::String& why)
{
    auto& renderer = track.renderer;
    juce::String message;
    std::unique_ptr<juce::AudioPluginInstance> effect;
    // A plug-in that cannot have its memory or threads is refused; the others still go in.
    const auto refusal = refusalOf (("set_effects: " + path).toStdString(), [&] {
        effect = track.formatManager.createPluginInstance (description, track.sampleRate, track.blockSize, message);
        if (effect == nullptr)
            return;
        layOutEffectBuses (*effect, true);
        layOutEffectBuses (*effect, false);
        // Leaves the lambda with the effect still set; the same test after it turns this into the
        // "no audio input" refusal. The count is taken after the layout, which may have changed
        // it.
        if (effect->getTotalNumInputChannels() == 0)
            return;
        effect->prepareToPlay (track.sampleRate, track.blockSize);
        effect->setPlayHead (&renderer.head);
        effect->prepareToPlay (renderer.sampleRate, renderer.blockSize);
    });
    // Tested before the null check, because a refusal can also leave the effect null, and the text
    // to report is then the refusal's and not `message`. On each failure path the local pointer
    // destroys whatever was created.
    if (refusal)
    {
        printErrorLine (*refusal);
        why = *refusal;
        return nullptr;
    }
    if (effect == nullptr)
    {
        printErrorLine (("set_effects createPluginInstance: " + message).toStdString());
        why = "createPluginInstance: " + message;
        return nullptr;
    }
    if (effect->getTotalNumInputChannels() == 0)
    {
        printNoAudioInput (description);
        why = description.name + " has no audio input";
        return nullptr;
    }
    return effect;
}

std::string base64Of (const juce::MemoryBlock& block)
{
    if (block.getSize() == 0)
        return {};
    return juce::Base64::toBase64 (block.getData(), block.getSize()).toStdString();
}

std::string stateOf (juce::AudioPluginInstance* plugin)
{
    if (plugin == nullptr)
        return {};
    juce::MemoryBlock block;
    plugin->getStateInformation (block);
    return base64Of (block);
}

// Text that does not decode, or decodes to no bytes, returns before the plug-in is touched, so its
// current state survives bad input.
void setStateOf (juce::AudioPluginInstance& plugin, const juce::String& base64)
{
    juce::MemoryOutputStream bytes;
    if (! juce::Base64::convertFromBase64 (bytes, base64) || bytes.getDataSize() == 0)
        return;
    plugin.setStateInformation (bytes.getData(), (int) bytes.getDataSize());
}

void destroyEffectEditors (ServeState& track)
{
    while (! track.effectEditors.empty())
        track.effectEditors.pop_back();
}

// Releases every effect, then destroys them, the last first; only once no render can be inside one.
void releaseAndDestroyEffects (ServeState& track)
{
    // Two passes: every effect has released its resources before the first one is destroyed.
    // destroyPlugin then removes a remaining editor ahead of its processor.
    for (auto& effect : track.effects)
        if (effect != nullptr)
            effect->releaseResources();
    while (! track.effects.empty())
    {
        destroyPlugin (track.effects.back());
        track.effects.pop_back();
    }
}

// Waits until no render can still be inside a plug-in that was unhooked before the call: the
// renderer is idle, or the render under way has ended (renders of one track never overlap).
bool quiesceRenderer (PluginAudioCallback& renderer, uint64_t exitsSeen)
{
    for (int i = 0;; ++i)
    {
        // Either condition is enough. An idle renderer can only start a render that finds the
        // slots already emptied, and an exit count above `exitsSeen` means the render that might
        // have read an old pointer has returned.
        if (renderer.inRender.load() == 0 || renderer.renderExits.load() > exitsSeen)
            return true;
        // Gives up after 200 sleeps of at least 1 ms each, so a stuck plug-in cannot block the
        // caller forever. On false, the caller must not destroy the unhooked plug-ins.
        if (i == 200)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}
} // namespace

// Constructor and destructor are defined here because the header only forward-declares
// PluginEditorWindow, and the unique_ptr members need the complete type to delete it.
ServeState::ServeState() = default;
ServeState::~ServeState() = default;

std::string tagSp (const ServeState& track)
{
    // The leading space belongs to the tag: "t3" gives " t3", and an untagged track leaves no
    // stray space in the reply line.
    return track.tag.empty() ? std::string() : " " + track.tag;
}

juce::String loadInstrumentInto (ServeState& track, const juce::String& path, double rate, int block,
                                 LoadedInfo& info)
{
    const auto description = firstClassOf (path);
    if (description == nullptr)
    {
        return withWhy ("no VST3 sub-plugins found", bundleLoadFailure (path));
    }
    juce::String message;
    auto instance = track.formatManager.createPluginInstance (*description, rate, block, message);
    if (instance == nullptr)
    {
        return "createPluginInstance: " + message;
    }
    instance->enableAllBuses();
    instance->setPlayHead (&track.renderer.head);
    // Prepared before the renderer sees it, so no block reaches an unprepared instrument.
    instance->prepareToPlay (track.renderer.sampleRate, track.renderer.blockSize);
    track.instrument = std::move (instance);
    // The release store publishes the pointer after the preparation above. The track keeps
    // ownership; the renderer holds a plain pointer that must be cleared before the instrument
    // goes.
    track.renderer.instrument.store (track.instrument.get(), std::memory_order_release);
    track.latencyWatch.watch (*track.instrument);

    info.name = description->name;
    // The editor is created here to be measured and is not deleted: it stays the plug-in's active
    // editor, which destroyPlugin looks for. Without an editor the sizes in `info` are left as the
    // caller set them.
    if (auto* editor = track.instrument->createEditorIfNeeded())
    {
        info.editorWidth = editor->getWidth();
        info.editorHeight = editor->getHeight();
    }
    return {};
}

void setEffectsOnMessageThread (ServeState& track, juce::StringArray paths)
{
    auto& renderer = track.renderer;

    destroyEffectEditors (track);
    for (auto& slot : renderer.effects)
        slot.store (nullptr);
    // Must be read after the slots are cleared. Read earlier, the count could be passed by a
    // render that ended before the clearing, while a later one still held an old pointer.
    const uint64_t exitsSeen = renderer.renderExits.load();
    const bool quiesced = quiesceRenderer (renderer, exitsSeen);
    if (! quiesced)
        printStderrLine ("[rackmond] renderQuiesce timed out - a plugin is stuck in processBlock");
    // Closing the windows above does not prove that the editors are gone, so each plug-in is
    // asked. One remaining editor sends the whole chain to `retired`.
    const bool withEditors = std::any_of (track.effects.begin(), track.effects.end(), [] (const auto& effect) {
        return effect != nullptr && effect->getActiveEditor() != nullptr;
    });
    if (quiesced && ! withEditors)
        releaseAndDestroyEffects (track);
    else
    {
        // A render is still inside one of them, or their editors must leave the event loop
        // first: they go once both are done.
        track.retired.retire (std::move (track.effects), exitsSeen);
        track.effects.clear();
    }

    // Counts only effects that went in, and is also the next free slot. For the paths A, B, C with
    // B refused, A takes slot 0 and C slot 1, so `track.effects` and the renderer's slots keep the
    // same indices.
    int created = 0;
    std::vector<std::pair<juce::String, juce::String>> refused;
    for (const auto& path : paths)
    {
        if (created >= PluginAudioCallback::effectSlots)
            break;
        if (path.isEmpty())
            continue;
        const auto description = firstClassOf (path);
        if (description == nullptr)
        {
            const auto why = bundleLoadFailure (path);
            printErrorLine (withWhy ("set_effects: no VST3 sub-plugins in " + path, why).toStdString());
            refused.emplace_back (path, withWhy ("no VST3 sub-plugins found", why));
            continue;
        }
        // An instrument or a MIDI-only plug-in would replace the track's audio with its own. Its
        // own declared buses decide (the inspector's count): the layout below may switch on an
        // input the plug-in declared as off, and it would then pass for an effect.
        if (description->numInputChannels == 0)
        {
            printNoAudioInput (*description);
            refused.emplace_back (path, description->name + " has no audio input");
            continue;
        }
        juce::String why;
        auto effect = makeEffect (track, *description, path, why);
        if (effect == nullptr)
        {
            refused.emplace_back (path, why);
            continue;
        }
        // Published only after makeEffect has laid out and prepared the effect. Moving the
        // unique_ptr into the vector below leaves the object where it is, so the stored pointer
        // stays valid.
        renderer.effects[(size_t) created].store (effect.get(), std::memory_order_release);
        track.latencyWatch.watch (*effect);
        track.effects.push_back (std::move (effect));
        ++created;
    }
    track.refusedEffects = refusalsJson (refused);
}

void reportLatencyFor (ServeState* track)
{
    // The exchange empties `refusedEffects`, so the refusals go out with one latency line and are
    // not repeated by the next. A null track prints nothing.
    if (track != nullptr)
        track->latencyWatch.printLatency (std::exchange (track->refusedEffects, {}));
}

// The order matters: the latency watch is silenced and the windows are closed while the plug-ins
// still exist, and the renderer's pointers are cleared before any plug-in is released. Unlike an
// effect change, nothing here waits for a render to end.
void teardownTrack (ServeState& track)
{
    track.latencyWatch.silence();
    track.editorWindow.reset();
    destroyEffectEditors (track);

    track.broadcastThread.stop();
    track.renderer.broadcast.setBroadcasting (false);

    track.renderer.instrument.store (nullptr);
    for (auto& slot : track.renderer.effects)
        slot.store (nullptr);

    if (track.instrument != nullptr)
        track.instrument->releaseResources();
    destroyPlugin (track.instrument);
    releaseAndDestroyEffects (track);
    track.retired.destroyAll();
}

std::string instrumentStateBase64 (ServeState& track)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    return stateOf (track.instrument.get());
}

void setInstrumentStateBase64 (ServeState& track, const juce::String& base64)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (track.instrument != nullptr && base64.isNotEmpty())
        setStateOf (*track.instrument, base64);
}

std::string effectStatesText (ServeState& track)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    std::string out;
    for (size_t i = 0; i < track.effects.size(); ++i)
    {
        // An effect without state still gets its separator, so positions hold: states "AA==", none
        // and "BB==" give "AA==||BB==". Base64 never contains "|", so the list splits cleanly.
        if (i > 0)
            out += "|";
        out += stateOf (track.effects[i].get());
    }
    return out;
}

void setEffectStatesText (ServeState& track, const juce::String& list)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (list.isEmpty())
        return;
    juce::StringArray items;
    items.addTokens (list, "|", "");
    // Stops at the shorter of the two lists: surplus items are ignored, and effects beyond the
    // last item keep their state.
    for (int i = 0; i < items.size() && i < (int) track.effects.size(); ++i)
        if (track.effects[(size_t) i] != nullptr && items[i].isNotEmpty())
            setStateOf (*track.effects[(size_t) i], items[i]);
}
