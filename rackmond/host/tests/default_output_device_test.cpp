// The engine's first device: a server that refuses the scan's or the device's client for a
// moment is waited out; one that keeps refusing ends in the device's error, and a machine that
// lists no device at all starts without one.
#include "FakeAudioDevice.h"
#include "HostTestSupport.h"

#include "rackmond/host/device/DefaultOutputDevice.h"
#include "rackmond/host/device/DeviceOpenDeadline.h"

#include <thread>

using namespace std::chrono_literals;

namespace
{
using host_test::FakeDeviceOptions;
using host_test::FakeDeviceType;

FakeDeviceOptions output (const juce::String& name)
{
    FakeDeviceOptions device;
    device.name = name;
    device.outputNames = host_test::numberedChannels ("out", 2);
    device.rate = 48000.0;
    device.bufferSizes = { 128, 256, 512 };
    return device;
}

using DefaultOutputDevice = host_test::JuceTest;

TEST_F (DefaultOutputDevice, ARefusedServerIsWaitedOutAndOneThatKeepsRefusingEndsInItsError)
{
    struct Case
    {
        const char* what;
        std::vector<FakeDeviceOptions> devices;
        int refusedScans, refusedOpens;
        juce::String error, device;
    };
    const std::vector<Case> cases = {
        { "opens at once", { output ("Desk"), output ("Other") }, 0, 0, "", "Desk" },
        { "the device's client refused twice", { output ("Desk") }, 0, 2, "", "Desk" },
        { "the scan found nothing twice", { output ("Desk") }, 2, 0, "", "Desk" },
        { "refused for longer than the patience", { output ("Desk") }, 0, 1000, "No JACK client running", "(none)" },
        { "no device listed: goes on without one", {}, 0, 0, "", "(none)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::AudioDeviceManager manager;
        auto type = std::make_unique<FakeDeviceType> ("Alpha", c.devices);
        type->refusedScans = c.refusedScans;
        type->refusedOpens = c.refusedOpens;
        manager.addAudioDeviceType (std::move (type));

        EXPECT_EQ (openDefaultOutputDevice (manager, 1500ms), c.error);
        auto* device = manager.getCurrentAudioDevice();
        EXPECT_EQ (device != nullptr ? device->getName() : juce::String ("(none)"), c.device);
    }
}
} // namespace

// A device open that does not return by its deadline (a driver hung inside its own library) ends
// the engine with the device's exit code and an error line that says so; one that returns in time
// ends nothing and is not waited on.
TEST (DeviceOpenDeadlineTest, AnOpenThatHangsEndsTheEngineWithTheDeviceError)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (
        {
            const DeviceOpenDeadline deadline (100ms);
            std::this_thread::sleep_for (10s);
        },
        testing::ExitedWithCode (4), "audio device: did not open within 1 s \\(its driver hung\\)");
    const auto started = std::chrono::steady_clock::now();
    {
        const DeviceOpenDeadline deadline (10s);
        std::this_thread::sleep_for (20ms);
    }
    EXPECT_LT (std::chrono::steady_clock::now() - started, 5s);
}
