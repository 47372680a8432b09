// Proves the test harness on a fresh machine: our test plug-ins load through JUCE's
// VST3 hosting, and the harness's JACK server is the default device.
#include "HostTestSupport.h"

#include "test_support/JackServer.h"

#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <thread>

namespace
{
juce::String testBundle (const char* name)
{
    return juce::String (TOVEL_TEST_PLUGIN_DIR) + "/" + name + ".vst3";
}

struct JuceRuntime : ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI juce;
};

using HarnessSmoke = JuceRuntime;

TEST_F (HarnessSmoke, TestInstrumentLoadsAndPlaysANote)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, testBundle ("TovelTestSynth"));
    ASSERT_EQ (found.size(), 1);
    EXPECT_EQ (found[0]->name, "TovelTestSynth");
    EXPECT_TRUE (found[0]->isInstrument);

    juce::String error;
    auto instance = format.createInstanceFromDescription (*found[0], 48000.0, 512, error);
    ASSERT_NE (instance, nullptr) << error;
    instance->setPlayConfigDetails (0, 2, 48000.0, 512);
    instance->prepareToPlay (48000.0, 512);

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 69, (juce::uint8) 100), 0);
    instance->processBlock (buffer, midi);
    EXPECT_GT (buffer.getMagnitude (0, 0, 512), 0.05f);
    instance->releaseResources();
}

TEST_F (HarnessSmoke, DefaultDeviceIsTheHarnessJackServer)
{
    if (tovel_test::harnessJackServer().empty())
        GTEST_SKIP() << "no JACK server from the test harness";

    juce::AudioDeviceManager manager;
    const auto error = manager.initialiseWithDefaultDevices (0, 2);
    ASSERT_TRUE (error.isEmpty()) << error;
    auto* device = manager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getTypeName(), "JACK");
    EXPECT_EQ (device->getCurrentSampleRate(), 48000.0);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), 256);

    struct Counter final : juce::AudioIODeviceCallback
    {
        std::atomic<int> calls { 0 };
        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* out, int numOut, int n,
                                               const juce::AudioIODeviceCallbackContext&) override
        {
            for (int ch = 0; ch < numOut; ++ch)
                juce::FloatVectorOperations::clear (out[ch], n);
            ++calls;
        }
        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
    } counter;

    manager.addAudioCallback (&counter);
    // The device calls back only once it shows the outputs it connected, which JACK may show it
    // only on a later pass of the message loop; a loaded machine also holds the server's cycles back.
    host_test::pumpUntil ([&] { return counter.calls >= 5; }, std::chrono::seconds (10));
    manager.removeAudioCallback (&counter);
    EXPECT_GE (counter.calls.load(), 5);
    manager.closeAudioDevice();
}
} // namespace
