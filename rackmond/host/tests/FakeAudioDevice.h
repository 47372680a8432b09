#pragma once
// The audio device of the engine's tests and benchmarks, and a device type that offers such devices
// to a juce::AudioDeviceManager.

#include "rackmond/base/NativeThreadCheck.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <limits>
#include <utility>
#include <vector>

namespace host_test
{
/** A device's name, channels, format and faults. */
struct FakeDeviceOptions
{
    juce::String name = "Fake";
    /** A device made by FakeDeviceType takes its type's name instead. */
    juce::String type = "Fake";
    juce::StringArray inputNames;
    juce::StringArray outputNames { "out 1", "out 2" };
    double rate = 48000.0;
    juce::Array<int> bufferSizes { 256 };
    int defaultBufferSize = 256;
    int inputLatency = 0;
    int outputLatency = 0;
    /** open() fails with this text when set. */
    juce::String openError;
    /** open() with inputs fails with this text when set. */
    juce::String inputOpenError;
    /** Opens at most this many of the requested inputs (a device that drops channels). */
    int maxActiveInputs = std::numeric_limits<int>::max();
    /** As a JACK device: made without an input side, it names no inputs. */
    bool inputsNeedAnInputSide = false;
    /** As a JACK device on a busy server: open() shows none of the channels it connected; they
        come up on a later pass of the message loop, which stops and restarts the callback. */
    bool channelsComeUpLater = false;
    /** With channelsComeUpLater: the later pass of this many first opens still shows none, as when
        JACK is later still than the device's second reading. */
    int opensLateBeyondTheirLaterPass = 0;
    /** Open from the start, every channel active, for a test that runs it without a manager. */
    bool openAtStart = false;
};

/** "in 1" … "in N" and the like. */
inline juce::StringArray numberedChannels (const juce::String& prefix, int count)
{
    juce::StringArray list;
    for (int i = 1; i <= count; ++i)
        list.add (prefix + " " + juce::String (i));
    return list;
}

/** Outputs "L" and "R" and one input "In" at one rate and block, open from the start. */
inline FakeDeviceOptions fixedFormat (const juce::String& type, double rate, int block, int inputLatency,
                                      int outputLatency)
{
    FakeDeviceOptions options;
    options.name = "Format only";
    options.type = type;
    options.inputNames = { "In" };
    options.outputNames = { "L", "R" };
    options.rate = rate;
    options.bufferSizes = { block };
    options.defaultBufferSize = block;
    options.inputLatency = inputLatency;
    options.outputLatency = outputLatency;
    options.openAtStart = true;
    return options;
}

/** Opens with the channels it is asked for (those it has), plays until stopped, and runs a block
    when the test calls runBlock. Not clocked: nothing runs unless the test says so. */
class FakeAudioDevice final : public juce::AudioIODevice
{
public:
    explicit FakeAudioDevice (FakeDeviceOptions o) : juce::AudioIODevice (o.name, o.type), options (std::move (o))
    {
        if (options.openAtStart)
        {
            activeIn.setRange (0, options.inputNames.size(), true);
            activeOut.setRange (0, options.outputNames.size(), true);
            current = options.defaultBufferSize;
            opened = true;
        }
    }
    ~FakeAudioDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return options.outputNames; }
    juce::StringArray getInputChannelNames() override { return options.inputNames; }
    juce::Array<double> getAvailableSampleRates() override { return { options.rate }; }
    juce::Array<int> getAvailableBufferSizes() override { return options.bufferSizes; }
    int getDefaultBufferSize() override { return options.defaultBufferSize; }
    juce::String open (const juce::BigInteger& inputs, const juce::BigInteger& outputs, double, int buffer) override
    {
        if (options.openError.isNotEmpty())
            return options.openError;
        if (! inputs.isZero() && options.inputOpenError.isNotEmpty())
            return options.inputOpenError;
        connectedIn = {};
        for (int i = 0, n = 0; i < options.inputNames.size() && n < options.maxActiveInputs; ++i)
            if (inputs[i])
            {
                connectedIn.setBit (i);
                ++n;
            }
        connectedOut = outputs.getBitRange (0, options.outputNames.size());
        current = options.bufferSizes.contains (buffer) ? buffer : options.defaultBufferSize;
        opened = true;
        if (options.channelsComeUpLater)
        {
            activeIn = {};
            activeOut = {};
            if (opens++ >= options.opensLateBeyondTheirLaterPass)
                lateChannels.triggerAsyncUpdate();
        }
        else
        {
            activeIn = connectedIn;
            activeOut = connectedOut;
        }
        return {};
    }
    void close() override
    {
        lateChannels.cancelPendingUpdate();
        stop();
        opened = false;
    }
    bool isOpen() override { return opened; }
    /** A start while running re-prepares: the callback hears audioDeviceAboutToStart again. */
    void start (juce::AudioIODeviceCallback* next) override
    {
        if (! opened || next == nullptr)
            return;
        auto* previous = std::exchange (callback, next);
        next->audioDeviceAboutToStart (this);
        if (previous != nullptr && previous != next)
            previous->audioDeviceStopped();
    }
    void stop() override
    {
        if (auto* previous = std::exchange (callback, nullptr))
            previous->audioDeviceStopped();
    }
    bool isPlaying() override { return callback != nullptr; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return opened ? current : 0; }
    double getCurrentSampleRate() override { return options.rate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOut; }
    juce::BigInteger getActiveInputChannels() const override { return activeIn; }
    int getOutputLatencyInSamples() override { return options.outputLatency; }
    int getInputLatencyInSamples() override { return options.inputLatency; }

    /** The server behind the device went away (as a JACK server that quits): it stops and
        closes, but the manager still holds it. */
    void loseServer() { close(); }

    /** One block of the current size through the running callback: every active input holds
        `inputLevel`, the active outputs are left in `out` (not cleared between blocks, so a
        callback that skips writing them shows). */
    void runBlock()
    {
        // As a device's own thread, the caller is the audio thread for the block.
        const NativeAudioThreadScope audioThread;
        const int frames = getCurrentBufferSizeSamples();
        in.assign ((size_t) activeIn.countNumberOfSetBits(), std::vector<float> ((size_t) frames, inputLevel));
        out.resize ((size_t) activeOut.countNumberOfSetBits());
        std::vector<const float*> inputs;
        std::vector<float*> outputs;
        for (auto& plane : in)
            inputs.push_back (plane.data());
        for (auto& plane : out)
        {
            plane.resize ((size_t) frames, 0.0f);
            outputs.push_back (plane.data());
        }
        if (callback != nullptr)
            callback->audioDeviceIOCallbackWithContext (inputs.data(), (int) inputs.size(), outputs.data(),
                                                        (int) outputs.size(), frames, {});
    }

    /** The active outputs of the last block. */
    std::vector<std::vector<float>> out;
    /** The constant every input block holds. */
    float inputLevel = 0.0f;

private:
    /** Shows the channels open() connected, restarting a running callback as JUCE's JACK device
        does when its active channels change. */
    void showConnectedChannels()
    {
        auto* running = std::exchange (callback, nullptr);
        if (running != nullptr)
            running->audioDeviceStopped();
        activeIn = connectedIn;
        activeOut = connectedOut;
        if (running != nullptr)
            start (running);
    }

    struct LateChannels final : juce::AsyncUpdater
    {
        explicit LateChannels (FakeAudioDevice& d) : device (d) {}
        ~LateChannels() override { cancelPendingUpdate(); }
        void handleAsyncUpdate() override { device.showConnectedChannels(); }
        FakeAudioDevice& device;
    };

    FakeDeviceOptions options;
    int current = 0;
    bool opened = false;
    juce::BigInteger activeIn, activeOut;
    /** The channels open() was asked for and has (as many inputs as it may open). */
    juce::BigInteger connectedIn, connectedOut;
    int opens = 0;
    LateChannels lateChannels { *this };
    juce::AudioIODeviceCallback* callback = nullptr;
    std::vector<std::vector<float>> in;
};

/** A device type offering the devices it is given, found by name. */
class FakeDeviceType final : public juce::AudioIODeviceType
{
public:
    FakeDeviceType (const juce::String& name, std::vector<FakeDeviceOptions> d)
        : juce::AudioIODeviceType (name), devices (std::move (d))
    {
    }
    void scanForDevices() override
    {
        ++scans;
        refusing = refusedScans > 0;
        if (refusing)
            --refusedScans;
    }
    /** Every device as an output; as an input, those with inputs. None after a refused scan. */
    juce::StringArray getDeviceNames (bool input) const override
    {
        juce::StringArray list;
        if (refusing)
            return list;
        for (const auto& device : devices)
            if (! input || ! device.inputNames.isEmpty())
                list.add (device.name);
        return list;
    }
    int getDefaultDeviceIndex (bool) const override { return 0; }
    int getIndexOfDevice (juce::AudioIODevice* device, bool input) const override
    {
        return device == nullptr || input ? -1 : getDeviceNames (false).indexOf (device->getName());
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice (const juce::String& output, const juce::String& input) override
    {
        for (auto device : devices)
            if (device.name == (output.isNotEmpty() ? output : input))
            {
                device.type = getTypeName();
                if (refusedOpens > 0)
                {
                    --refusedOpens;
                    device.openError = "No JACK client running";
                }
                if (device.inputsNeedAnInputSide && input.isEmpty())
                    device.inputNames.clear();
                return new FakeAudioDevice (std::move (device));
            }
        return nullptr;
    }

    /** How many times the type was scanned. */
    int scans = 0;
    /** The next scans that find nothing, as a JACK scan does when the server refuses its client. */
    int refusedScans = 0;
    /** The next devices made that do not open, as a JACK device whose client the server refused. */
    int refusedOpens = 0;

private:
    bool refusing = false;
    std::vector<FakeDeviceOptions> devices;
};
} // namespace host_test
