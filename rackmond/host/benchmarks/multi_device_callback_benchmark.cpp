// The shared engine's device callback with 64 published tracks of the test instrument (each
// holding a note, both sends up), the two buses, master input, limiter and recorder: callback
// time as a fraction of the real-time budget at 48 kHz / 256 frames (mean, p99.9, max).
#include "rackmond/host/MasterInput.h"
#include "rackmond/host/MasterLimiter.h"
#include "rackmond/host/MasterRecorder.h"
#include "rackmond/host/MultiDeviceCallback.h"
#include "rackmond/host/ServeState.h"
#include "rackmond/host/tests/FormatOnlyDevice.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 256;
constexpr int tracks = 64;
constexpr int warmUpBlocks = 500;
constexpr int measuredBlocks = 20000;
} // namespace

int main()
{
    const juce::ScopedJuceInitialiser_GUI gui;
    const juce::String synth = juce::String (TOVEL_TEST_PLUGIN_DIR) + "/TovelTestSynth.vst3";

    std::vector<std::unique_ptr<ServeState>> states;
    MultiDeviceCallback callback;
    MasterInput masterInput;
    MasterLimiter masterLimiter;
    MasterRecorder masterRecorder;
    callback.masterInput = &masterInput;
    callback.masterLimiter = &masterLimiter;
    callback.masterRecorder = &masterRecorder;
    callback.busVerb.storeBusDefaults();
    callback.busVerb.setEnabled (true);
    for (int i = 0; i < tracks; ++i)
    {
        auto state = std::make_unique<ServeState>();
        state->formatManager.addDefaultFormats();
        state->sampleRate = rate;
        state->blockSize = block;
        state->renderer.prepare (rate, block);
        LoadedInfo info;
        juce::String error;
        if (! loadInstrumentInto (*state, synth, rate, block, info, error))
        {
            std::fprintf (stderr, "cannot load %s: %s\n", synth.toRawUTF8(), error.toRawUTF8());
            return 1;
        }
        state->renderer.sendA.store (0.3f);
        state->renderer.sendB.store (0.3f);
        state->renderer.pushLiveMessage (0x90, (juce::uint8) (48 + i % 24), 100);
        if (! callback.publish (&state->renderer))
            return 1;
        states.push_back (std::move (state));
    }

    FormatOnlyDevice device ("JACK", rate, block, block, block);
    callback.audioDeviceAboutToStart (&device);
    std::vector<float> left (block), right (block), input (block, 0.0f);
    float* outputs[2] = { left.data(), right.data() };
    const float* inputs[1] = { input.data() };
    std::vector<double> seconds;
    seconds.reserve (measuredBlocks);
    for (int i = 0; i < warmUpBlocks + measuredBlocks; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        callback.audioDeviceIOCallbackWithContext (inputs, 1, outputs, 2, block, {});
        const auto end = std::chrono::steady_clock::now();
        if (i >= warmUpBlocks)
            seconds.push_back (std::chrono::duration<double> (end - start).count());
    }
    callback.audioDeviceStopped();

    const double budget = block / rate;
    double sum = 0.0;
    for (double s : seconds)
        sum += s;
    std::sort (seconds.begin(), seconds.end());
    const double mean = sum / (double) seconds.size() / budget;
    const double p999 = seconds[(size_t) ((double) (seconds.size() - 1) * 0.999)] / budget;
    const double worst = seconds.back() / budget;
    std::printf ("multi_device_callback: %d tracks, %.0f Hz, %d frames, %d blocks\n", tracks, rate, block, measuredBlocks);
    std::printf ("  mean %.4f  p99.9 %.4f  max %.4f  (fraction of the %.3f ms budget; targets mean <= 0.15, p99.9 <= 0.40)\n",
                 mean, p999, worst, budget * 1000.0);

    for (int i = 0; i < tracks; ++i)
        callback.unpublish (&states[(size_t) i]->renderer);
    for (auto& state : states)
        teardownTrack (*state);
    return 0;
}
