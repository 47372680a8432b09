#pragma once

#include "rackmond/host/track/PluginAudioCallback.h"
#include "rackmond/host/track/RetiredPlugins.h"
#include "rackmond/host/track/TrackBroadcastThread.h"
#include "rackmond/host/track/TrackLatencyWatch.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class PluginEditorWindow;

/** One hosted plug-in track: the instrument, up to eight effects, their editor windows, the
    per-track device manager, the renderer and the track's bookkeeping. Plug-ins and windows are
    made and destroyed on the message thread only; the render thread sees the renderer's copies
    of the plug-in pointers. `teardownTrack` must run before the record is destroyed. */
struct ServeState
{
    ServeState();
    ~ServeState();
    ServeState (const ServeState&) = delete;
    ServeState& operator= (const ServeState&) = delete;

    /** The track id in the shared engine; empty in the per-track engine. */
    std::string tag;
    /** Prints the fresh latency lines; declared before the plug-ins it listens to, so it outlives them. */
    TrackLatencyWatch latencyWatch { *this };
    std::unique_ptr<juce::AudioPluginInstance> instrument;
    std::unique_ptr<PluginEditorWindow> editorWindow;
    /** Effects in chain order (at most 8); entry i is the renderer's effect slot i. */
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> effects;
    /** The editor window of effect i at index i, null where none is open. */
    std::vector<std::unique_ptr<PluginEditorWindow>> effectEditors;
    /** The per-track engine's own device; never opened in the shared engine. */
    juce::AudioDeviceManager deviceManager;
    PluginAudioCallback renderer;
    /** Creates the plug-in instances; the creator of the track adds the formats. */
    juce::AudioPluginFormatManager formatManager;
    /** Rate and block given to new effects. */
    double sampleRate = 44100.0;
    int blockSize = 512;
    /** Sends the renderer's broadcast queue; declared after the renderer, so it stops first. */
    TrackBroadcastThread broadcastThread { renderer.broadcast };
    // Lead arming and position resync of the track's control words.
    long long leadArmed = 0;
    long long leadRequested = -1;
    unsigned armedGeneration = 0;
    long long leadReal = 0;
    unsigned long long topups = 0;
    unsigned long long snaps = 0;
    long long lastAnchorOffset = -1;
    /** Effects swapped out while a render may still have been inside them. */
    RetiredPlugins retired { renderer };
    /** Message thread: the bundles the last effect change did not insert, as the JSON object the
        latency line that answers the change carries; empty when every one went in. */
    std::string refusedEffects;
};

/** The name and editor size of a loaded instrument (0 x 0 without an editor). */
struct LoadedInfo
{
    juce::String name;
    int editorWidth = 0;
    int editorHeight = 0;
};

/** Loads the bundle's first class as the track's instrument and hands it to the renderer. Empty
    on success; else "no VST3 sub-plugins found" or "createPluginInstance: <message>". */
juce::String loadInstrumentInto (ServeState& track, const juce::String& path, double rate, int block,
                                 LoadedInfo& info);

/** Replaces the track's effect chain with the bundles at `paths` (empty items skipped, at most
    eight created; each failure, and each plug-in without an audio input, is one error line on
    standard error and takes no slot). What was not inserted, and why, is kept in `refusedEffects`
    for the latency line that answers the change. */
void setEffectsOnMessageThread (ServeState& track, juce::StringArray paths);

/** Prints "latency<tag> <frames>": the instrument's and every effect slot's latency summed, followed
    after an effect change that left bundles out by " {"notInserted":[{"path":..,"error":..},..]}".
    Later changes that the plug-ins announce print further lines (TrackLatencyWatch). */
void reportLatencyFor (ServeState* track);

/** Closes the windows, stops the broadcast thread and releases and destroys every plug-in; the
    renderer must already be detached from every audio thread. */
void teardownTrack (ServeState& track);

/** " <tag>" for a tagged track, else empty: the track prefix of reply lines. */
std::string tagSp (const ServeState& track);

// ---- Message-thread tasks of the state words ----------------------------------------------------

/** Base64 of the instrument's state; empty without an instrument or for an empty state. */
std::string instrumentStateBase64 (ServeState& track);
/** Sets the instrument's state from base64; undecodable or empty text changes nothing. */
void setInstrumentStateBase64 (ServeState& track, const juce::String& base64);
/** Each effect's state as base64, joined with "|". */
std::string effectStatesText (ServeState& track);
/** Sets effect states by position from a "|" list; empty items leave their effect alone. */
void setEffectStatesText (ServeState& track, const juce::String& list);
