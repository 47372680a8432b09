#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** The latency a hosted plug-in reports itself at this moment. JUCE's figure for a VST3 plug-in
    (`getLatencySamples`) follows the plug-in only once its restart request has come through the
    message queues, a moment after a block that changed it; this asks the plug-in. Other formats
    give JUCE's figure. Message thread. */
int reportedLatencyOf (juce::AudioPluginInstance& plugin);
