#include "rackmond/host/track/TrackLatencyWatch.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/host/core/EngineOutput.h"
#include "rackmond/host/track/PluginLatency.h"
#include "rackmond/host/track/ServeState.h"

#include <string>

TrackLatencyWatch::TrackLatencyWatch (ServeState& t) : track (t) {}

TrackLatencyWatch::~TrackLatencyWatch()
{
    stopTimer();
    cancelPendingUpdate();
}

void TrackLatencyWatch::watch (juce::AudioPluginInstance& plugin)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    plugin.addListener (this);
}

void TrackLatencyWatch::print (int latency, const std::string& report)
{
    lastReported = latency;
    ++linesPrinted;
    printLine ("latency" + tagSp (track) + " " + std::to_string (latency) + (report.empty() ? "" : " " + report));
}

void TrackLatencyWatch::printLatency (const std::string& report)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    print (track.renderer.chainLatency(), report);
}

void TrackLatencyWatch::printLatencyOnceSettled()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // Renders of one track never overlap: the second run after this point began after it.
    replyOwed = true;
    settleRuns = track.renderer.chainRuns.load() + 2;
    linesAtRequest = linesPrinted;
    settleDeadline = juce::Time::getMillisecondCounter() + (juce::uint32) settleLimitMs;
    startTimer (2);
}

void TrackLatencyWatch::timerCallback()
{
    const bool ran = track.renderer.chainRuns.load() >= settleRuns;
    if (! ran && juce::Time::getMillisecondCounter() < settleDeadline)
        return;
    stopTimer();
    if (! replyOwed || silenced.load())
        return;
    replyOwed = false;
    // What each plug-in reports itself; the chain's own figures follow once its announcement
    // has come through, and then match this line, so no second line is printed for it.
    int latency = 0;
    if (auto* instrument = track.renderer.instrument.load())
        latency += reportedLatencyOf (*instrument);
    for (const auto& slot : track.renderer.effects)
        if (auto* effect = slot.load())
            latency += reportedLatencyOf (*effect);
    // A line printed meanwhile (a new chain, an announcement) that says the same answers it.
    if (linesPrinted != linesAtRequest && latency == lastReported)
        return;
    print (latency);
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
