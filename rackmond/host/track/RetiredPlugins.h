#pragma once

#include "rackmond/host/core/EditorRetirement.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <cstdint>
#include <memory>
#include <vector>

class PluginAudioCallback;

/** Plug-ins taken out of a renderer while a render may still be inside one of them, or whose
    editors must leave the event loop first (EditorRetirement). They are kept until that render has
    ended and their editors are gone, then released and destroyed. Message thread only. */
class RetiredPlugins final : private juce::Timer
{
public:
    explicit RetiredPlugins (PluginAudioCallback& renderer);
    ~RetiredPlugins() override;

    /** Keeps the plug-ins until the renderer is idle or has finished the render that was under
        way when `exitsSeen` was read, and their editors are retired (their windows closed
        already). */
    void retire (std::vector<std::unique_ptr<juce::AudioPluginInstance>> plugins, uint64_t exitsSeen);
    /** Releases and destroys everything kept (the renderer is detached). */
    void destroyAll();
    /** How many plug-ins are being kept. */
    size_t count() const { return kept.size(); }
    /** The plug-ins being kept. */
    const std::vector<std::unique_ptr<juce::AudioPluginInstance>>& plugins() const { return kept; }

private:
    void timerCallback() override;
    void destroyIfDone();

    PluginAudioCallback& renderer;
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> kept;
    std::vector<std::unique_ptr<EditorRetirement>> editors;
    uint64_t waitForExitsAbove = 0;
};

/** Deletes a plug-in's editor if it has one, then the plug-in (its resources released already). */
void destroyPlugin (std::unique_ptr<juce::AudioPluginInstance>& plugin);
