#pragma once
// A device that only reports its format, for tests and benchmarks that run the blocks themselves.

#include <juce_audio_devices/juce_audio_devices.h>

/** Two outputs and one input at a fixed rate and block; opening, starting and stopping do nothing
    (a test device that runs blocks overrides starting and stopping). */
class FormatOnlyDevice : public juce::AudioIODevice
{
public:
    FormatOnlyDevice (const juce::String& type, double rateToUse, int blockToUse, int inputLatency, int outputLatency)
        : juce::AudioIODevice ("Format only", type), rate (rateToUse), block (blockToUse), inLatency (inputLatency),
          outLatency (outputLatency)
    {
    }
    juce::StringArray getOutputChannelNames() override { return { "L", "R" }; }
    juce::StringArray getInputChannelNames() override { return { "In" }; }
    juce::Array<double> getAvailableSampleRates() override { return { rate }; }
    juce::Array<int> getAvailableBufferSizes() override { return { block }; }
    int getDefaultBufferSize() override { return block; }
    juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
    void close() override {}
    bool isOpen() override { return true; }
    void start (juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return true; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return block; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return 1; }
    int getOutputLatencyInSamples() override { return outLatency; }
    int getInputLatencyInSamples() override { return inLatency; }

private:
    double rate;
    int block, inLatency, outLatency;
};
