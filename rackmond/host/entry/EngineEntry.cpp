#include "rackmond/host/entry/EngineEntry.h"

#include "rackmond/base/HostJsonWriter.h"
#include "rackmond/base/NativeRealtime.h"
#include "rackmond/host/core/EngineOutput.h"
#include "rackmond/host/core/X11Support.h"
#include "rackmond/host/device/DefaultOutputDevice.h"
#include "rackmond/host/device/DeviceBuffer.h"
#include "rackmond/host/device/DeviceOpenDeadline.h"
#include "rackmond/host/device/InputWatchdog.h"
#include "rackmond/host/device/LeadRendering.h"
#include "rackmond/host/device/MultiDeviceCallback.h"
#include "rackmond/host/entry/BundleClassReport.h"
#include "rackmond/host/entry/TerminationDeadline.h"
#include "rackmond/host/insert/AudioInsertWorker.h"
#include "rackmond/host/master/MasterBroadcast.h"
#include "rackmond/host/master/MasterInput.h"
#include "rackmond/host/master/MasterLimiter.h"
#include "rackmond/host/master/MasterRecorder.h"
#include "rackmond/host/protocol/MultiCommands.h"
#include "rackmond/host/protocol/TrackCommands.h"
#include "rackmond/host/track/PcmStream.h"
#include "rackmond/host/track/ServeState.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <csignal>
#include <malloc.h>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace
{
/** The --buffer value; 0 when absent (device start-up then uses 256). */
int g_requestedBuffer = 0;
/** The engine's argv, for a device open that must start the engine again. */
char* const* g_commandLine = nullptr;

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
    // Types the manager makes itself are scanned twice before the device opens, and a JACK scan
    // opens and closes a client: made here, the same types in the same order are scanned once.
    juce::OwnedArray<juce::AudioIODeviceType> types;
    manager.createAudioDeviceTypes (types);
    for (auto* type : types)
        manager.addAudioDeviceType (std::unique_ptr<juce::AudioIODeviceType> (type));
    types.clear (false);

    {
        const DeviceOpenDeadline deadline (DeviceOpenDeadline::engineTryLimit, g_commandLine, DeviceOpenDeadline::engineTries,
                                           TerminationDeadline::requested);
        const auto error = openDefaultOutputDevice (manager);
        if (error.isNotEmpty())
            return error;
        applyDeviceBuffer (manager, g_requestedBuffer < 1 ? 256 : g_requestedBuffer);
    }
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
    HostJsonWriter w;
    w.beginObject().key ("ready").boolean (true);
    w.key ("sched").integer (1).key ("sprint").integer (1).key ("stream").integer (2).key ("recat").integer (1);
    w.key ("sample_rate").integer ((long long) format.rate).key ("buffer_size").integer (format.block);
    w.key ("plugin_name").text (info.name.toStdString());
    w.key ("editor_width").integer (info.editorWidth).key ("editor_height").integer (info.editorHeight);
    w.endObject();
    return w.str();
}

std::string sharedReadyLine (const DeviceFormat& format)
{
    HostJsonWriter w;
    w.beginObject().key ("ready").boolean (true);
    for (const char* feature : { "multi", "sched", "native_master", "lead", "mbcast", "recat" })
        w.key (feature).integer (1);
    w.key ("sample_rate").integer ((long long) format.rate).key ("buffer_size").integer (format.block);
    w.endObject();
    return w.str();
}

void runMessageLoop()
{
    juce::MessageManager::getInstance()->runDispatchLoop();
}

// Message thread: stops the PCM stream (null when none runs), detaches the track from its device
// and stops the message loop. Posted by the per-track reader when its input ends.
void quitOnMessageThread (ServeState& track, PcmStream* pcm)
{
    // The PCM thread renders the track without a device: it must be gone before the teardown.
    if (pcm != nullptr)
        pcm->stop();
    track.deviceManager.removeAudioCallback (&track.renderer);
    // The plug-ins go once the loop has ended (runServe's finish): a plug-in's descriptor callback
    // polled in this round of the loop would still run after they are gone.
    juce::MessageManager::getInstance()->stopDispatchLoop();
}

} // namespace

int runServe (const std::string& path, const ServeOptions& options)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    auto state = std::make_unique<ServeState>();
    state->formatManager.addDefaultFormats();

    const auto finish = [&state] (int code) {
        teardownTrack (*state);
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
    if (const auto error = loadInstrumentInto (*state, juce::String::fromUTF8 (path.c_str()), format.rate, format.block, info);
        error.isNotEmpty())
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
    PcmStream* const runningPcm = options.audioPort > 0 ? &pcm : nullptr;
    if (runningPcm != nullptr)
        pcm.start (*state, options.audioPort, format.rate, format.block);
    // The loop runs until this task does, so the track and the stream outlive it.
    std::thread reader ([track = state.get(), runningPcm] {
        readTrackCommands (*track);
        juce::MessageManager::callAsync ([track, runningPcm] { quitOnMessageThread (*track, runningPcm); });
    });
    runMessageLoop();

    pcm.stop();
    state->broadcastThread.stop();
    state->renderer.broadcast.setBroadcasting (false);
    // The loop stops only through the reader's last task: the reader is done reading and at most
    // returning from posting that task, which must end before the message system goes.
    reader.join();
    return finish (0);
}

int runServeMulti (const ServeOptions& options)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    // Start-up in its fixed order: master objects, device manager and callback, watchdog, bus
    // defaults, device, buffer, callback attached, lead thread, ready line, reader, message loop.
    auto masterInput = std::make_unique<MasterInput>();
    auto masterLimiter = std::make_unique<MasterLimiter>();
    masterLimiter->prepare (48000.0);
    masterLimiter->setSettings (-0.3, 0.05, 2);
    auto masterRecorder = std::make_unique<MasterRecorder>();
    auto masterBroadcast = std::make_unique<MasterBroadcast>();
    auto deviceManager = std::make_unique<juce::AudioDeviceManager>();
    auto callback = std::make_unique<MultiDeviceCallback>();
    auto watchdog = std::make_unique<InputWatchdog> (callback->monitor, callback->inputCapture);
    callback->masterInput = masterInput.get();
    callback->masterLimiter = masterLimiter.get();
    callback->masterRecorder = masterRecorder.get();
    callback->masterBroadcast = masterBroadcast.get();
    callback->busVerb.storeBusDefaults();

    // The master objects go in reverse order of creation, after the callback and the device.
    const auto shutDownMaster = [&] {
        watchdog.reset();
        callback.reset();
        deviceManager.reset();
        masterBroadcast.reset();
        masterRecorder.reset();
        masterLimiter.reset();
        masterInput.reset();
    };

    DeviceFormat format;
    const auto error = openDefaultDevice (*deviceManager, options, format);
    if (error.isNotEmpty())
    {
        printErrorLine (("audio device: " + error).toStdString());
        shutDownMaster();
        return 4;
    }
    callback->sampleRate.store (format.rate);
    callback->blockSize.store (format.block);
    NativeRealtime::start();
    callback->realtimeDeviceThread.store (true);
    deviceManager->addAudioCallback (callback.get());

    std::atomic<bool> leadRun { true };
    std::thread lead ([&callback, &leadRun] {
        juce::Thread::setCurrentThreadName ("rackmond-lead");
        runLeadThread (*callback, leadRun);
    });
    printLine (sharedReadyLine (format));

    MultiCommands commands ({ *callback, *masterInput, *masterRecorder, *masterBroadcast, *masterLimiter, *deviceManager });
    std::thread reader ([&commands] { commands.readMultiCommands (STDIN_FILENO); });
    runMessageLoop();

    leadRun.store (false);
    lead.join();
    deviceManager->removeAudioCallback (callback.get());
    // The native Studio engine lets go of the device: a take still recording ends with its lanes
    // failed and their files finalized; then a pending input take is finished.
    callback->studioDriver.attached.store (nullptr);
    if (callback->studioSession.state.load() != NativeStudioRecordingSession::idle)
        callback->studioSession.poll (callback->studioDriver, callback->studioSession.take.completed);
    callback->finishInputTake();
    // The loop stops only after the reader's last task, so the reader has ended or is ending;
    // were it still reading, it would be left blocked on standard input.
    if (commands.finished())
        reader.join();
    else
        reader.detach();
    shutDownMaster();
    return 0;
}

int runRackmond (int argc, char** argv)
{
    // Buffers of a MiB or more (a long input line, the state it carries) get mappings of their own,
    // which go back to the system when freed; left to itself, glibc raises this bound after the
    // first such buffer and keeps the next ones in its arenas for good.
    ::mallopt (M_MMAP_THRESHOLD, 1 << 20);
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
        g_commandLine = argv;
        // A serve engine records: told to end (the bridge gone), it finishes its files first.
        if (! TerminationDeadline::install())
            printStderrLine ("[rackmond] SIGTERM ends this engine at once: its end thread could not start");
        // Before any plug-in can print: standard output then carries nothing but the protocol.
        if (! keepProtocolOnDuplicateOfStdout())
            printStderrLine ("[rackmond] could not keep standard output for the protocol");
        if (std::string_view (argv[2]) == "--multi")
            return runServeMulti (options);
        return runServe (argv[2], options);
    }
    const juce::ScopedJuceInitialiser_GUI gui;
    return runInspector (argv[1]);
}
