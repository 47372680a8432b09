/*
 * Gives a test a plug-in whose input it can read back and whose output it chooses. Each
 * processBlock logs its MIDI, updates the largest block size, calls `process` if set and raises
 * `blocks` last, so logged block numbers start at 0. The test then reads the counters directly or
 * the log through events().
 */
#pragma once

// A plug-in instance made in the test: it logs the MIDI it gets (without allocating) and writes
// fixed values, so the renderer's MIDI timing and channel handling can be read off exactly.
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>

namespace host_test
{
// Holds the raw MIDI bytes, with the channel still in the low half of status; bytes a message
// lacks are logged as 0.
struct MidiLogEntry
{
    int block = 0;
    int offset = 0;
    int status = 0;
    int note = 0;
    int velocity = 0;
};

class FakePlugin final : public juce::AudioPluginInstance
{
public:
    /** outputs: 1 or 2 channels; `process` runs on every block after the MIDI is logged. */
    explicit FakePlugin (int outputs = 2, int inputs = 0)
        : juce::AudioPluginInstance (makeBuses (inputs, outputs))
    {
    }

    // Left empty, the buffer goes out as it came in. Set it while no block is running, since it is
    // not atomic as the counters are.
    std::function<void (juce::AudioBuffer<float>&)> process;
    // The fixed size is what lets processBlock log without allocating; once it is full, further
    // events are dropped.
    std::array<MidiLogEntry, 8192> log {};
    std::atomic<int> logged { 0 };
    std::atomic<int> blocks { 0 };
    std::atomic<int> largestBlock { 0 };
    std::atomic<int> prepared { 0 };

    /** The logged events of one block (or all when block < 0), as "on@12:60" / "off@0:60". */
    std::vector<std::string> events (int block = -1) const
    {
        std::vector<std::string> out;
        for (int i = 0; i < logged.load(); ++i)
        {
            const auto& e = log[(size_t) i];
            if (block >= 0 && e.block != block)
                continue;
            // The mask removes the channel, so 0x91 at offset 12 with note 60 gives "on@12:60".
            // Every other status reads as "off@", and a note-on with velocity 0 still reads as
            // "on@".
            out.push_back (std::string ((e.status & 0xf0) == 0x90 ? "on@" : "off@") + std::to_string (e.offset) + ":"
                           + std::to_string (e.note));
        }
        return out;
    }
    // Old entries stay until overwritten, and block numbers carry on from `blocks`.
    void clearLog() { logged = 0; }

    void fillInPluginDescription (juce::PluginDescription& d) const override { d.name = "Fake"; }
    const juce::String getName() const override { return "Fake"; }
    void prepareToPlay (double, int) override { ++prepared; }
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        const int block = blocks.load();
        for (const auto meta : midi)
        {
            const int i = logged.load();
            if (i < (int) log.size())
            {
                const auto* data = meta.data;
                log[(size_t) i] = { block, meta.samplePosition, data[0], meta.numBytes > 1 ? data[1] : 0,
                                    meta.numBytes > 2 ? data[2] : 0 };
                // Raised after the entry is written, so a reader that sees the new count also sees
                // the entry.
                logged = i + 1;
            }
        }
        if (buffer.getNumSamples() > largestBlock.load())
            largestBlock = buffer.getNumSamples();
        if (process)
            process (buffer);
        blocks = block + 1;
    }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

private:
    static BusesProperties makeBuses (int inputs, int outputs)
    {
        BusesProperties buses;
        // With 0 inputs there is no input bus at all, as for an instrument.
        if (inputs > 0)
            buses = buses.withInput ("In", juce::AudioChannelSet::canonicalChannelSet (inputs), true);
        return buses.withOutput ("Out", juce::AudioChannelSet::canonicalChannelSet (outputs), true);
    }
};

/** Fills every channel the plug-in writes with one value. */
inline std::function<void (juce::AudioBuffer<float>&)> fillWith (float value, int channels)
{
    // Both values are captured by copy, so the function can outlive this call. Channels beyond
    // `channels` keep what they held.
    return [value, channels] (juce::AudioBuffer<float>& b) {
        for (int ch = 0; ch < juce::jmin (channels, b.getNumChannels()); ++ch)
            juce::FloatVectorOperations::fill (b.getWritePointer (ch), value, b.getNumSamples());
    };
}
} // namespace host_test
