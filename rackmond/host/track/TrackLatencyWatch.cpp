#include "rackmond/host/track/TrackLatencyWatch.h"

#include "rackmond/host/core/EngineOutput.h"
#include "rackmond/host/track/ServeState.h"

#include <string>

TrackLatencyWatch::TrackLatencyWatch (ServeState& t) : track (t) {}

TrackLatencyWatch::~TrackLatencyWatch()
{
    cancelPendingUpdate();
}

void TrackLatencyWatch::watch (juce::AudioPluginInstance& plugin)
{
    plugin.addListener (this);
}

void TrackLatencyWatch::printLatency (const std::string& report)
{
    lastReported = track.renderer.chainLatency();
    printLine ("latency" + tagSp (track) + " " + std::to_string (lastReported) + (report.empty() ? "" : " " + report));
}

void TrackLatencyWatch::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details)
{
    // A hosted plug-in's latency changes on the message thread (its restart request, or its
    // preparation); the line is printed from there, after the task under way.
    if (details.latencyChanged && ! silenced.load())
        triggerAsyncUpdate();
}

void TrackLatencyWatch::handleAsyncUpdate()
{
    if (! silenced.load() && track.renderer.chainLatency() != lastReported)
        printLatency();
}
