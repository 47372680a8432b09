#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <string>

struct ServeState;

/** Keeps a track's "latency" line current. Many plug-ins announce a latency that a state or a
    new effect brings only with their next block, after the reply to the word that caused it was
    printed; the watch listens to the track's instrument and effects and prints a fresh line on
    the message thread whenever the track's latency differs from the line printed last. The reply
    to a state word waits for that block instead, so that it already carries the new latency. */
class TrackLatencyWatch final : public juce::AudioProcessorListener, private juce::AsyncUpdater, private juce::Timer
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
    /** The reply to a state just set: printed once the plug-ins have run a whole block with it
        (or after settleLimitMs when the track does not render), with the latency each plug-in
        reports then, which the announcement of that block brings to the chain a moment later. */
    void printLatencyOnceSettled();
    /** A reply that carried the latency (the shared engine's "loaded") was printed. */
    void noteReported (int latency) { lastReported = latency; }

    // ---- Any thread -------------------------------------------------------------------------------
    /** The track is gone from its engine: no further line. */
    void silence() noexcept { silenced.store (true); }
    /** A plug-in's latency changed (JUCE's processor-changed notification): a check is posted. */
    void audioProcessorChanged (juce::AudioProcessor* processor, const ChangeDetails& details) override;
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}

    /** How long a settled reply waits for the track to render at most. */
    static constexpr int settleLimitMs = 500;

private:
    void handleAsyncUpdate() override;
    void timerCallback() override;
    void print (int latency, const std::string& report = {});

    ServeState& track;
    std::atomic<bool> silenced { false };
    // Message thread only.
    /** -1 before the first line. */
    int lastReported = -1;
    uint64_t linesPrinted = 0;
    /** A settled reply is owed: it is due once the renderer's chain runs reach settleRuns. */
    bool replyOwed = false;
    uint64_t settleRuns = 0;
    uint64_t linesAtRequest = 0;
    juce::uint32 settleDeadline = 0;
};
