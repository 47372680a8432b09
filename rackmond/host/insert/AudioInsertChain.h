#pragma once

#include "rackmond/host/core/HostPlayHead.h"
#include "rackmond/host/core/PluginEditorWindow.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

/** One plug-in of a "load" request, as the reader read it. */
struct AudioInsertEntry
{
    juce::String path;
    juce::String state; // JUCE's own base-64 form of a memory block; empty: keep the plug-in's defaults
    bool bypassed = false;
};

/** The offline worker's chain of up to eight effect plug-ins, their editor windows and
    bypass flags, run over fixed 2,048-frame stereo blocks. The reader thread processes;
    the message thread builds, shows and reads the chain, and the reader waits for it
    meanwhile, so the two never touch the chain at the same time. */
class AudioInsertChain
{
public:
    /** Frames in every block the chain processes. */
    static constexpr int blockFrames = 2048;
    /** The most plug-ins one chain holds. */
    static constexpr int maxPlugins = 8;

    AudioInsertChain();
    /** Call release() on the message thread first. */
    ~AudioInsertChain();

    // Message thread: build, show and read the chain.

    /** Replaces the chain with the entries, in order, at the worker rate; the old editors close. The
        first entry that fails ends the load, leaving the ones before it; returns its error text, empty on success. */
    juce::String load (const std::vector<AudioInsertEntry>& entries);
    /** Opens or brings forward the editor window of plug-in index (a valid index); an error text or
        empty. A plug-in without an editor gets no window. */
    juce::String showEditor (int index);
    /** Each plug-in's state in JUCE's base-64 form of a memory block, in chain order. */
    juce::StringArray states();
    /** Takes the latency every plug-in announces now. A plug-in announces the latency it has once
        prepared, or after its first blocks, through a restart request that reaches JUCE's copy only
        later, through the message loop. */
    void takeAnnouncedLatencies();
    /** Destroys the editor windows and releases and destroys the plug-ins; once the message loop has ended. */
    void release();

    // Reader thread: run the chain (while the message thread leaves it alone).

    /** Stores the rate the next load creates and prepares its plug-ins at, and the play head's rate. */
    void setRate (double rate);
    /** Runs four blocks of silence through every plug-in, then resets it. */
    void warmUp();
    /** Runs one block through the plug-ins that are not bypassed, in place; mono plug-ins get the mid. */
    void process (float* left, float* right);
    /** reset() on every plug-in, bypassed ones too. */
    void reset();
    /** Sum of the latencies of the plug-ins that are not bypassed. */
    int latency() const;
    /** How many plug-ins are loaded. */
    int size() const { return (int) plugins.size(); }
    /** The transport given to every plug-in: there is no clock, only each "process" request moves it. */
    HostPlayHead& playHead() { return head; }

private:
    juce::String loadOne (const AudioInsertEntry& entry);
    void closeEditors();

    juce::AudioPluginFormatManager formats;
    juce::VST3PluginFormat vst3;
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> plugins;
    // Plug-ins a load took out of the chain, released but not yet destroyed (see load()).
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> retired;
    std::vector<std::unique_ptr<PluginEditorWindow>> editors;
    std::vector<bool> bypassed;
    HostPlayHead head;
    double workerRate = 48000.0;
    // Silence for the warm-up, allocated before any block runs.
    std::vector<float> silenceLeft;
    std::vector<float> silenceRight;
    juce::MidiBuffer noMidi;
};
