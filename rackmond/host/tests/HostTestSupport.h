#pragma once

// Helpers shared by the engine host's tests.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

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
