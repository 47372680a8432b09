#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <string>

struct ServeState;

/** Keeps a track's "latency" line current. Many plug-ins announce a latency that a state or a
    new effect brings only with their next block, after the reply to the word that caused it was
    printed; the watch listens to the track's instrument and effects and prints a fresh line on
    the message thread whenever the track's latency differs from the line printed last. */
class TrackLatencyWatch final : public juce::AudioProcessorListener, private juce::AsyncUpdater
{
public:
    explicit TrackLatencyWatch (ServeState& track);
    ~TrackLatencyWatch() override;

    // ---- Message thread ---------------------------------------------------------------------------
    /** Listens to a plug-in of the track (it stays the listener for the plug-in's life). */
    void watch (juce::AudioPluginInstance& plugin);
    /** Prints "latency<tag> <frames>" for the chain as it is now, then a space and `report` when
        one is given (what an effect change left out). */
    void printLatency (const std::string& report = {});
    /** A reply that carried the latency (the shared engine's "loaded") was printed. */
    void noteReported (int latency) { lastReported = latency; }

    // ---- Any thread -------------------------------------------------------------------------------
    /** The track is gone from its engine: no further line. */
    void silence() noexcept { silenced.store (true); }
    /** A plug-in's latency changed (JUCE's processor-changed notification): a check is posted. */
    void audioProcessorChanged (juce::AudioProcessor* processor, const ChangeDetails& details) override;
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}

private:
    void handleAsyncUpdate() override;

    ServeState& track;
    std::atomic<bool> silenced { false };
    /** Message thread only; -1 before the first line. */
    int lastReported = -1;
};
