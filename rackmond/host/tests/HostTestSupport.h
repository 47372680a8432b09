#pragma once

// Helpers shared by the engine host's tests.
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace host_test
{
inline std::string bundle (const std::string& name)
{
    return std::string (TOVEL_TEST_PLUGIN_DIR) + "/" + name + ".vst3";
}

inline std::string rackmond()
{
    return std::string (TOVEL_BIN_DIR) + "/rackmond";
}

/** The state block a host saves for the bundle's first class once the named parameters are set
    (values 0..1). */
inline juce::MemoryBlock hostedState (const std::string& path,
                                      const std::vector<std::pair<juce::String, float>>& parameters)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, path);
    if (found.isEmpty())
        throw std::runtime_error ("no class in " + path);
    juce::String error;
    auto instance = format.createInstanceFromDescription (*found[0], 48000.0, 512, error);
    if (instance == nullptr)
        throw std::runtime_error (error.toStdString());
    instance->prepareToPlay (48000.0, 512);
    for (auto* parameter : instance->getParameters())
        for (const auto& [name, value] : parameters)
            if (parameter->getName (64) == name)
                parameter->setValueNotifyingHost (value);
    // The plug-in takes host-side parameter changes with its next block.
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    juce::MidiBuffer midi;
    instance->processBlock (buffer, midi);
    juce::MemoryBlock block;
    instance->getStateInformation (block);
    instance->releaseResources();
    return block;
}

/** hostedState as the base64 text that "set_state" and "set_effect_states" take. */
inline std::string hostedStateBase64 (const std::string& path,
                                      const std::vector<std::pair<juce::String, float>>& parameters)
{
    const auto block = hostedState (path, parameters);
    return juce::Base64::toBase64 (block.getData(), block.getSize()).toStdString();
}

/** Runs the JUCE message loop on this thread until `done` holds or the time runs out. */
inline bool pumpUntil (const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds (5))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (! done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    }
    return true;
}

/** A test whose thread is the JUCE message thread. */
struct JuceTest : ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI juce;
};
} // namespace host_test
