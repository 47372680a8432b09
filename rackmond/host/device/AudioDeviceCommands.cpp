#include "rackmond/host/device/AudioDeviceCommands.h"

#include "rackmond/base/HostJsonWriter.h"
#include "rackmond/host/core/EngineOutput.h"
#include "rackmond/host/device/DeviceBuffer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace
{
// Message thread only, like every function of this file.

constexpr int maxListedChannels = 64;

/** A device's rate as a whole number; a device that reports no finite rate gives 0. */
long long wholeRate (double rate)
{
    if (! std::isfinite (rate))
        return 0;
    return (long long) std::clamp (rate, -1.0e15, 1.0e15);
}

constexpr int refusedScanLooks = 5;

/** Scans the type's devices. A JACK server can refuse the scan's client for a moment (its
    registry busy while another server starts or stops, or a loaded machine), which the scan
    reports as no device at all: while the engine plays on a device of the type its server is
    up, so a list that came back empty is looked at again a few times, 1.5 s at most. */
void scanDevices (juce::AudioDeviceManager& manager, juce::AudioIODeviceType& type)
{
    type.scanForDevices();
    auto* device = manager.getCurrentAudioDevice();
    if (device == nullptr || ! device->isPlaying() || device->getTypeName() != type.getTypeName())
        return;
    for (int look = 1; look <= refusedScanLooks && type.getDeviceNames (false).isEmpty(); ++look)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (100 * look));
        type.scanForDevices();
    }
}

/** What ran before a switch, so a failed switch can bring it back. */
struct RunningDevice
{
    bool open = false;
    juce::String type;
    juce::AudioDeviceManager::AudioDeviceSetup setup;
};

RunningDevice runningDevice (juce::AudioDeviceManager& manager)
{
    return { manager.getCurrentAudioDevice() != nullptr, manager.getCurrentAudioDeviceType(),
             manager.getAudioDeviceSetup() };
}

/** setAudioDeviceSetup treats the running setup as a no-op even when its device has stopped (a
    JACK server that went away): a device that is not playing is closed first, so it reopens. */
juce::String applySetup (juce::AudioDeviceManager& manager, const juce::AudioDeviceManager::AudioDeviceSetup& setup)
{
    if (auto* device = manager.getCurrentAudioDevice(); device != nullptr && ! device->isPlaying())
        manager.closeAudioDevice();
    return manager.setAudioDeviceSetup (setup, true);
}

/** JUCE closes the running device before it finds that the new one fails: open the old one again. */
void reopen (juce::AudioDeviceManager& manager, const RunningDevice& previous)
{
    if (! previous.open)
        return;
    if (manager.getCurrentAudioDeviceType() != previous.type)
        manager.setCurrentAudioDeviceType (previous.type, true);
    const auto error = applySetup (manager, previous.setup);
    if (error.isNotEmpty())
        printErrorLine (("could not reopen the previous audio device: " + error).toStdString());
}

/** Opens the named output device of the current type on its default channels; when that fails,
    the previous device is opened again. */
juce::String openOutput (juce::AudioDeviceManager& manager, const juce::String& name, const RunningDevice& previous)
{
    auto setup = manager.getAudioDeviceSetup();
    setup.outputDeviceName = name;
    setup.useDefaultOutputChannels = true;
    const auto error = applySetup (manager, setup);
    if (error.isNotEmpty())
        reopen (manager, previous);
    return error;
}

/** The manager's types with the current one first. */
std::vector<juce::AudioIODeviceType*> typesCurrentFirst (juce::AudioDeviceManager& manager)
{
    const auto& types = manager.getAvailableDeviceTypes(); // creates them on first use
    std::vector<juce::AudioIODeviceType*> order;
    auto* current = manager.getCurrentDeviceTypeObject();
    if (current != nullptr)
        order.push_back (current);
    for (auto* type : types)
        if (type != current)
            order.push_back (type);
    return order;
}

void channelList (HostJsonWriter& w, const juce::StringArray& names, const juce::BigInteger& active)
{
    w.beginArray();
    const int count = std::min (names.size(), maxListedChannels);
    for (int i = 0; i < count; ++i)
        w.beginObject()
            .key ("index").integer (i)
            .key ("name").text (names[i].toStdString())
            .key ("enabled").boolean (active[i])
            .endObject();
    w.endArray();
}

std::string switchResult (juce::AudioDeviceManager& manager, bool ok, const juce::String& error)
{
    auto* device = manager.getCurrentAudioDevice();
    const auto type = device != nullptr ? device->getTypeName() : juce::String();
    const auto name = device != nullptr ? device->getName() : juce::String();
    const long long rate = device != nullptr ? wholeRate (device->getCurrentSampleRate()) : 0;
    const int buffer = device != nullptr ? device->getCurrentBufferSizeSamples() : 0;
    HostJsonWriter w;
    w.beginObject()
        .key ("ok").boolean (ok)
        .key ("error").text (error.toStdString())
        .key ("type").text (type.toStdString())
        .key ("name").text (name.toStdString())
        .key ("rate").integer (rate)
        .key ("buffer").integer (buffer)
        .endObject();
    return w.str();
}
} // namespace

juce::String chooseOutputDevice (juce::AudioDeviceManager& manager, const juce::String& name)
{
    if (name.isEmpty())
        return {};
    const auto order = typesCurrentFirst (manager);
    if (order.empty())
        return {};

    juce::AudioIODeviceType* chosenType = nullptr;
    juce::String chosen;
    for (auto* type : order)
    {
        scanDevices (manager, *type);
        for (const auto& candidate : type->getDeviceNames (false))
            if (candidate.equalsIgnoreCase (name))
            {
                chosenType = type;
                chosen = candidate;
                break;
            }
        if (chosenType != nullptr)
            break;
    }
    // Every type was scanned by the exact pass when it chose nothing.
    for (auto* type : order)
    {
        if (chosenType != nullptr)
            break;
        for (const auto& candidate : type->getDeviceNames (false))
            if (candidate.isNotEmpty() && (candidate.containsIgnoreCase (name) || name.containsIgnoreCase (candidate)))
            {
                chosenType = type;
                chosen = candidate;
                break;
            }
    }
    if (chosenType == nullptr)
        return {};
    // The type stays as it is, and JUCE would close the running device before finding that the
    // name is not one of its type.
    if (chosenType != order.front())
        return "output device " + chosen + " is a " + chosenType->getTypeName()
             + " device; the current device type is " + order.front()->getTypeName();

    return openOutput (manager, chosen, runningDevice (manager));
}

void setOutputDeviceOnMessageThread (juce::AudioDeviceManager& manager, juce::String name)
{
    const auto error = chooseOutputDevice (manager, name);
    if (error.isNotEmpty())
        printErrorLine (("output_device: " + error).toStdString());
}

void reportDeviceBuffer (juce::AudioDeviceManager& manager)
{
    auto* device = manager.getCurrentAudioDevice();
    printLine ("buffer_size " + std::to_string (device != nullptr ? device->getCurrentBufferSizeSamples() : 0));
}

void applyAndReportDeviceBuffer (juce::AudioDeviceManager& manager, int frames)
{
    if (frames > 0)
        applyDeviceBuffer (manager, frames);
    reportDeviceBuffer (manager);
}

std::string audioDevicesJson (juce::AudioDeviceManager& manager)
{
    auto* device = manager.getCurrentAudioDevice();
    HostJsonWriter w;
    w.beginObject();
    w.key ("current").text (device != nullptr ? device->getName().toStdString() : std::string());
    w.key ("currentType").text (device != nullptr ? device->getTypeName().toStdString() : std::string());
    w.key ("types").beginArray();
    for (auto* type : manager.getAvailableDeviceTypes())
    {
        scanDevices (manager, *type);
        w.beginObject().key ("type").text (type->getTypeName().toStdString()).key ("devices").beginArray();
        for (const auto& name : type->getDeviceNames (false))
            w.text (name.toStdString());
        w.endArray().endObject();
    }
    w.endArray();
    w.key ("inputRoutingVersion").integer (1);
    if (device != nullptr)
    {
        channelList (w.key ("inputChannels"), device->getInputChannelNames(), device->getActiveInputChannels());
        channelList (w.key ("outputChannels"), device->getOutputChannelNames(), device->getActiveOutputChannels());
    }
    else
    {
        w.key ("inputChannels").beginArray().endArray();
        w.key ("outputChannels").beginArray().endArray();
    }
    w.endObject();
    return w.str();
}

void listAudioDevicesJson (juce::AudioDeviceManager& manager)
{
    printLine ("audio_devices " + audioDevicesJson (manager));
}

std::string switchAudioDevice (juce::AudioDeviceManager& manager, const juce::String& type, const juce::String& name)
{
    if (type.trim().isEmpty())
        return switchResult (manager, false, "empty device type");
    if (name.trim().isEmpty())
        return switchResult (manager, false, "empty device name");
    juce::AudioIODeviceType* found = nullptr;
    for (auto* candidate : manager.getAvailableDeviceTypes())
        if (candidate->getTypeName() == type)
        {
            found = candidate;
            break;
        }
    if (found == nullptr)
        return switchResult (manager, false, "no such device type: " + type);
    scanDevices (manager, *found);
    if (! found->getDeviceNames (false).contains (name))
        return switchResult (manager, false, "no such output device: " + name + " (type " + type + ")");

    const auto previous = runningDevice (manager);
    manager.setCurrentAudioDeviceType (type, true);
    const auto error = openOutput (manager, name, previous);
    return switchResult (manager, error.isEmpty(), error);
}

void setAudioDeviceTypedOnMessageThread (juce::AudioDeviceManager& manager, const juce::String& type,
                                         const juce::String& name)
{
    printLine ("audio_device_set " + switchAudioDevice (manager, type, name));
}

bool splitDeviceTypeAndName (const std::string& rest, std::string& type, std::string& name)
{
    const auto bars = rest.find ("||");
    if (bars == std::string::npos)
        return false;
    type = rest.substr (0, bars);
    name = rest.substr (bars + 2);
    return true;
}
