#include "rackmond/host/EngineEntry.h"

#include "rackmond/host/AudioInsertWorker.h"
#include "rackmond/host/DeviceBuffer.h"
#include "rackmond/host/EngineGlobals.h"
#include "rackmond/host/EngineOutput.h"
#include "rackmond/host/JsonEscape.h"
#include "rackmond/host/PcmStream.h"
#include "rackmond/host/PluginInspector.h"
#include "rackmond/host/ServeState.h"
#include "rackmond/host/TrackCommands.h"
#include "rackmond/host/X11Support.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <csignal>
#include <iostream>
#include <string_view>
#include <thread>

namespace
{
/** The per-track engine's PCM stream while one runs (main and message thread only). */
PcmStream* g_pcmStream = nullptr;

struct DeviceFormat
{
    double rate = 44100.0;
    int block = 512;
};

double requestedRate (const ServeOptions& options)
{
    return options.sampleRate > 0.0 ? options.sampleRate : 44100.0;
}

/** Opens the manager's default device (no inputs, two outputs) and applies the requested buffer.
    Empty on success; the device error text otherwise. */
juce::String openDefaultDevice (juce::AudioDeviceManager& manager, const ServeOptions& options, DeviceFormat& format)
{
    const auto error = manager.initialise (0, 2, nullptr, true);
    if (error.isNotEmpty())
        return error;
    applyDeviceBuffer (manager, g_requestedBuffer < 1 ? 256 : g_requestedBuffer);
    format.rate = requestedRate (options);
    format.block = 512;
    if (auto* device = manager.getCurrentAudioDevice())
    {
        format.rate = device->getCurrentSampleRate();
        format.block = device->getCurrentBufferSizeSamples();
    }
    return {};
}

std::string trackReadyLine (const DeviceFormat& format, const LoadedInfo& info)
{
    return "{\"ready\":true,\"sched\":1,\"sprint\":1,\"stream\":2,\"recat\":1,\"sample_rate\":"
         + std::to_string ((long long) format.rate) + ",\"buffer_size\":" + std::to_string (format.block)
         + ",\"plugin_name\":\"" + jsonEscape (info.name.toStdString()) + "\",\"editor_width\":"
         + std::to_string (info.editorWidth) + ",\"editor_height\":" + std::to_string (info.editorHeight) + "}";
}

std::string sharedReadyLine (const DeviceFormat& format)
{
    return "{\"ready\":true,\"multi\":1,\"sched\":1,\"native_master\":1,\"lead\":1,\"mbcast\":1,\"recat\":1,"
           "\"sample_rate\":"
         + std::to_string ((long long) format.rate) + ",\"buffer_size\":" + std::to_string (format.block) + "}";
}

void runMessageLoop()
{
    juce::MessageManager::getInstance()->runDispatchLoop();
}

/** The shared engine's reader until its command loop lands: ends at "quit" or end of input. */
void readSharedCommands()
{
    std::string line;
    while (std::getline (std::cin, line))
        if (line == "quit" || line.rfind ("quit ", 0) == 0)
            break;
    juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
}
} // namespace

void quitOnMessageThread()
{
    // The PCM thread renders the track without a device: it must be gone before the teardown.
    if (g_pcmStream != nullptr)
        g_pcmStream->stop();
    if (g_state != nullptr)
    {
        g_state->deviceManager.removeAudioCallback (&g_state->renderer);
        teardownTrack (*g_state);
    }
    juce::MessageManager::getInstance()->stopDispatchLoop();
}

int runServe (const std::string& path, const ServeOptions& options)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    auto state = std::make_unique<ServeState>();
    g_state = state.get();
    state->formatManager.addDefaultFormats();

    const auto finish = [&state] (int code) {
        teardownTrack (*state);
        g_state = nullptr;
        state.reset();
        return code;
    };

    DeviceFormat format { requestedRate (options), 512 };
    if (options.audioPort <= 0)
    {
        const auto error = openDefaultDevice (state->deviceManager, options, format);
        if (error.isNotEmpty())
        {
            printErrorLine (("audio device: " + error).toStdString());
            return finish (4);
        }
    }
    state->sampleRate = format.rate;
    state->blockSize = format.block;

    LoadedInfo info;
    juce::String error;
    if (! loadInstrumentInto (*state, juce::String::fromUTF8 (path.c_str()), format.rate, format.block, info, error))
    {
        printErrorLine (error.toStdString());
        return finish (error.startsWith ("createPluginInstance") ? 5 : 3);
    }

    if (options.audioPort <= 0)
    {
        state->instrument->prepareToPlay (format.rate, format.block);
        state->deviceManager.addAudioCallback (&state->renderer);
    }
    else
    {
        state->renderer.prepare (format.rate, format.block);
    }
    printLine (trackReadyLine (format, info));
    reportLatencyFor (state.get());

    PcmStream pcm;
    if (options.audioPort > 0)
    {
        g_pcmStream = &pcm;
        pcm.start (*state, options.audioPort, format.rate, format.block);
    }
    std::thread reader ([track = state.get()] { readTrackCommands (*track); });
    runMessageLoop();

    pcm.stop();
    g_pcmStream = nullptr;
    state->broadcastThread.stop();
    state->renderer.broadcast.setBroadcasting (false);
    // The reader may still be blocked on standard input.
    reader.detach();
    return finish (0);
}

int runServeMulti (const ServeOptions& options)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    // Start-up of the shared engine, in its order. The pieces that are not built yet go where
    // their comment stands:
    //  - the master input (FIFO 131,072 frames), master limiter (48000, -0.3 dB, 0.05 s, mode 2),
    //    master recorder ("master-rec-io") and master broadcaster (FIFO 32,768 frames);
    juce::AudioDeviceManager deviceManager;
    //  - the MultiDeviceCallback, the input-monitor watchdog, the master objects handed to the
    //    callback and the bus reverb defaults (0.6, 0.5, 1.0, 2.5 s, 0.4, 1.0, enabled, pending);
    DeviceFormat format;
    const auto error = openDefaultDevice (deviceManager, options, format);
    if (error.isNotEmpty())
    {
        printErrorLine (("audio device: " + error).toStdString());
        return 4;
    }
    //  - the rate and block stored in the callback, the callback attached to the device, the lead
    //    run flag set and the lead thread started;
    printLine (sharedReadyLine (format));
    //  - the shared command loop (readMultiCommands) in place of this reader.
    std::thread reader (readSharedCommands);
    runMessageLoop();

    // Shut-down: lead thread, callback detached, Studio and input takes finished, watchdog and
    // master threads stopped, callback and device manager destroyed, master objects in reverse.
    reader.detach();
    deviceManager.closeAudioDevice();
    return 0;
}

int runRackmond (int argc, char** argv)
{
    std::signal (SIGPIPE, SIG_IGN);
    initialiseX11ForEngine();
    if (argc < 2)
    {
        printErrorLine (usageText);
        return 1;
    }
    const std::string_view first (argv[1]);
    if (first == "audio-insert")
        return runAudioInsertWorker (argc, argv);
    if (first == "serve")
    {
        if (argc < 3)
        {
            printErrorLine (serveUsageText);
            return 1;
        }
        const auto options = parseServeOptions (argc, argv);
        g_requestedBuffer = options.buffer;
        if (std::string_view (argv[2]) == "--multi")
            return runServeMulti (options);
        return runServe (argv[2], options);
    }
    const juce::ScopedJuceInitialiser_GUI gui;
    return runInspector (argv[1]);
}
