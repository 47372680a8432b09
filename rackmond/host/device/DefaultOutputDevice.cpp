#include "rackmond/host/device/DefaultOutputDevice.h"

#include <algorithm>
#include <thread>

namespace
{
/** The type's setup applied again on the first device it lists now: JUCE opens nothing for a
    type that is already the current one, as it is after its device failed to open. */
juce::String reopenCurrentType (juce::AudioDeviceManager& manager, juce::AudioIODeviceType& type)
{
    const auto names = type.getDeviceNames (false);
    auto setup = manager.getAudioDeviceSetup();
    if (! names.contains (setup.outputDeviceName))
        setup.outputDeviceName = names[std::clamp (type.getDefaultDeviceIndex (false), 0, names.size() - 1)];
    return manager.setAudioDeviceSetup (setup, true);
}
} // namespace

juce::String openDefaultOutputDevice (juce::AudioDeviceManager& manager, std::chrono::milliseconds patience)
{
    auto error = manager.initialise (0, 2, nullptr, true);
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    for (int attempt = 1; manager.getCurrentAudioDevice() == nullptr; ++attempt)
    {
        if (attempt > 3 && (error.isEmpty() || std::chrono::steady_clock::now() >= giveUp))
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (100 * std::min (attempt, 5)));
        for (auto* type : manager.getAvailableDeviceTypes())
        {
            type->scanForDevices();
            if (type->getDeviceNames (false).isEmpty())
                continue;
            if (manager.getCurrentAudioDeviceType() != type->getTypeName())
                manager.setCurrentAudioDeviceType (type->getTypeName(), true);
            else
                error = reopenCurrentType (manager, *type);
            break;
        }
    }
    return manager.getCurrentAudioDevice() != nullptr ? juce::String() : error;
}
