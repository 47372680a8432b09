// The shared engine's engine-wide command lines (one per input line) as its reader applies them,
// each followed by one device block run through the engine's callback on a device that only reports
// its format. One engine takes every input, as the process keeps its engine for all its lines (and
// making one costs far more than running a line). No JUCE message loop exists, and JUCE drops what
// is posted without one. Left out:
// track lines (loading and unloading need the message thread), "quit", and the master words that
// write a file or connect to a local port.
#include "rackmond/host/core/CommandFields.h"
#include "rackmond/host/device/MultiDeviceCallback.h"
#include "rackmond/host/master/MasterBroadcast.h"
#include "rackmond/host/master/MasterInput.h"
#include "rackmond/host/master/MasterLimiter.h"
#include "rackmond/host/master/MasterRecorder.h"
#include "rackmond/host/protocol/MultiCommands.h"
#include "rackmond/host/tests/FakeAudioDevice.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace
{
// Short blocks: the block after every line, not its length, is what reaches the callback's stages.
constexpr int block = 32;

bool leftOut (const std::string& word)
{
    return word == "t" || word == "quit" || word == "master_record" || word == "master_record_arm"
        || word == "master_broadcast";
}

struct SharedEngine
{
    MasterInput masterInput;
    MasterLimiter masterLimiter;
    MasterRecorder masterRecorder;
    MasterBroadcast masterBroadcast;
    juce::AudioDeviceManager deviceManager;
    MultiDeviceCallback callback;
    host_test::FakeAudioDevice device { host_test::fixedFormat ("Fuzz", 48000.0, block, 32, 64) };
    MultiCommands commands { { callback, masterInput, masterRecorder, masterBroadcast, masterLimiter, deviceManager } };
    std::array<std::vector<float>, 2> out { std::vector<float> (block), std::vector<float> (block) };
    std::vector<float> in = std::vector<float> (block, 0.25f);

    SharedEngine()
    {
        masterLimiter.prepare (48000.0);
        masterLimiter.setSettings (-0.3, 0.05, 2);
        callback.masterInput = &masterInput;
        callback.masterLimiter = &masterLimiter;
        callback.masterRecorder = &masterRecorder;
        callback.masterBroadcast = &masterBroadcast;
        callback.busVerb.storeBusDefaults();
        callback.audioDeviceAboutToStart (&device);
    }
    ~SharedEngine() { callback.audioDeviceStopped(); }

    void runBlock()
    {
        float* outputs[2] = { out[0].data(), out[1].data() };
        const float* inputs[1] = { in.data() };
        callback.audioDeviceIOCallbackWithContext (inputs, 1, outputs, 2, block, {});
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static SharedEngine engine;
    std::string_view text (reinterpret_cast<const char*> (data), size);
    for (int lines = 0; ! text.empty() && lines < 64; ++lines)
    {
        const auto feed = text.find ('\n');
        const std::string line (text.substr (0, feed));
        text = feed == std::string_view::npos ? std::string_view() : text.substr (feed + 1);
        if (leftOut (CommandFields (line).word()))
            continue;
        engine.commands.handleLine (line);
        engine.runBlock();
    }
    return 0;
}
