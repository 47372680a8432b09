#include "rackmond/host/device/InputMonitorCommands.h"

#include "rackmond/base/HostJsonWriter.h"
#include "rackmond/base/HostTakeId.h"
#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/dsp/NativeChainTelemetry.h"
#include "rackmond/dsp/NativeRackText.h"
#include "rackmond/host/core/EngineOutput.h"
#include "rackmond/host/core/HostSampleGuard.h"
#include "rackmond/host/device/MultiDeviceCallback.h"
#include "rackmond/host/device/NativeTakeMonitor.h"
#include "rackmond/studio/NativeTakeFile.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include <juce_events/juce_events.h>

namespace
{
/** The one device type whose clients choose their active channels. */
const juce::String g_monitorDeviceType = "JACK";
/** Meter frames one reply drains from a ring (all a 256-slot ring can hold). */
constexpr int g_meterFramesPerReply = 255;
// JUCE's JACK device reads its connections right after making them, and JACK shows them only
// from its next cycle on, which a busy machine delays. The device reads them again once JACK's
// notice of them has come through the message loop, within milliseconds; but when JACK is later
// still, that reading is stale too and no other comes, so the open sets the device up again.
/** How long an open waits for the device to show the channels it connected. */
constexpr auto g_openSettleTime = std::chrono::seconds (5);
/** How long it waits for the device's own second reading before it sets the device up again. */
constexpr auto g_openReadAgainTime = std::chrono::milliseconds (500);
/** How often it looks meanwhile. */
constexpr int g_openRecheckMs = 10;

bool endOfText (std::istream& text)
{
    if (text.eof())
        return true;
    text >> std::ws;
    return text.peek() == std::char_traits<char>::eof();
}

void readEq (std::istream& text, InputMonitorRequest& r)
{
    MonitorEqSettings eq;
    text >> eq.outputGainDb >> eq.bypass;
    for (auto& band : eq.bands)
        text >> band.type >> band.frequency >> band.gainDb >> band.q >> band.slope >> band.enabled;
    r.parsed = ! text.fail();
    r.eq = eq;
}

void readMix (std::istream& text, InputMonitorRequest& r)
{
    text >> r.gain >> r.pan >> r.level >> r.mute;
    r.parsed = ! text.fail();
}

void readRoutes (std::istream& text, InputMonitorRequest& r)
{
    r.routingParsed = readNativeInputChannels (text, r.channel, r.channels);
}

void readTakeId (std::istream& text, InputMonitorRequest& r)
{
    text >> r.takeId;
}

void readChain (std::istream& text, InputMonitorRequest& r)
{
    r.parsed = readNativeChain (text, r.chain);
}

void readRack (std::istream& text, InputMonitorRequest& r)
{
    r.parsed = readNativeRack (text, r.chain, false, false);
}

void readTuneRack (std::istream& text, InputMonitorRequest& r)
{
    r.parsed = readNativeRack (text, r.chain, true, false);
}

/** What a reply carries beyond the monitor's state. */
enum class InputMonitorReply
{
    plain,
    /** The track and master meters, and the chain's telemetry while analysis is on. */
    meters,
    /** The take's record, when the action succeeded. */
    take,
};

/** The device's input channel names once its own inputs are in use. A type with separate input
    and output devices (JACK) names no inputs while the device runs without its input side, as the
    engine's default device does: a short-lived probe of the same device then names them. */
juce::StringArray inputChannelNames (juce::AudioDeviceManager& devices, juce::AudioIODevice& device)
{
    const auto name = device.getName();
    auto* type = devices.getCurrentDeviceTypeObject();
    if (devices.getAudioDeviceSetup().inputDeviceName == name || type == nullptr || ! type->hasSeparateInputsAndOutputs()
        || ! type->getDeviceNames (true).contains (name))
        return device.getInputChannelNames();
    const std::unique_ptr<juce::AudioIODevice> probe (type->createDevice (name, name));
    return probe != nullptr ? probe->getInputChannelNames() : device.getInputChannelNames();
}

/** What an open asked the device for, while the device may still bring it up. */
struct InputMonitorOpening
{
    /** The device the open left current; another one (or none) means the open failed. */
    juce::AudioIODevice* device = nullptr;
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    juce::String name;
    juce::BigInteger inputs;
    juce::BigInteger outputs;
    bool routes = false;
};

/** Message thread: the running device's reach into the monitor, the take record and the capture. */
class InputMonitorAction
{
public:
    InputMonitorAction (MultiDeviceCallback& cb, juce::AudioDeviceManager& deviceManager, const InputMonitorRequest& r)
        : callback (cb), monitor (cb.monitor), capture (cb.inputCapture), devices (deviceManager), request (r)
    {
    }

    /** The reply line; none while an open waits for the device's channels (see `opening`). */
    std::optional<std::string> run();

    /** Whether an open's channels have come up: once they have, the routing is published. */
    enum class Opened
    {
        yes,
        notYet,
        no,
    };
    Opened checkOpening (const InputMonitorOpening& asked)
    {
        auto* device = devices.getCurrentAudioDevice();
        if (device != asked.device || ! sameDevice (device, asked.name))
            return Opened::no;
        if (! openedAsRequested (device, asked.inputs, asked.outputs, asked.routes))
            return device->isOpen() ? Opened::notYet : Opened::no;
        publishRouting (device->getActiveInputChannels());
        return Opened::yes;
    }

    /** Sets the device up again as the open asked; the device's error text, empty on success. */
    std::string setUpAgain (InputMonitorOpening& asked)
    {
        const juce::String error = devices.setAudioDeviceSetup (asked.setup, true);
        asked.device = devices.getCurrentAudioDevice();
        return error.toStdString();
    }

    /** The reply of an open that waited: the routing published, or refused after all (with the
        device's error when setting it up again failed). */
    std::string finishOpening (Opened opened, const std::string& error = {})
    {
        if (opened == Opened::yes)
            return reply ({}, InputMonitorReply::plain);
        closeRouting();
        return reply (error.empty() ? notOpened : error, InputMonitorReply::plain);
    }

    /** Set by an open whose device has not shown the requested channels yet. */
    std::optional<InputMonitorOpening> opening;

    // ---- Actions, named by the word table below ----------------------------------------------------

    std::string openChannel() { return open (false); }
    std::string openRoutes() { return open (true); }
    std::string analysisOn() { return setAnalysis (true); }
    std::string analysisOff() { return setAnalysis (false); }
    std::string takeStart() { return startOrStopTake (true); }
    std::string takeStop() { return startOrStopTake (false); }
    std::string status() { return {}; }

    std::string stop()
    {
        checkLease();
        monitor.leaseOff();
        keepResult (capture.stop());
        return {};
    }

    /** "eq", "mix", and "chain", "rack" and "tune_rack": parsed by the reader, handed to the monitor. */
    std::string applyEq()
    {
        return request.parsed && monitor.setEq (request.eq) ? "" : "invalid EQ settings or full monitor control queue";
    }

    std::string applyMix()
    {
        return request.parsed && monitor.setMix (request.gain, request.pan, request.level, request.mute != 0)
                 ? ""
                 : "invalid monitor mixer settings";
    }

    std::string applyRack()
    {
        return request.parsed && monitor.publishRack (request.chain) ? "" : "invalid native chain or full control queue";
    }

    std::string enable()
    {
        checkLease();
        if (monitor.inputIndex.load() < 0 || ! monitor.chain.isPrepared())
            return "input is not ready";
        monitor.grantLease();
        return {};
    }

    std::string heartbeat()
    {
        if (monitor.renewLease())
            return {};
        if (NativeMonitor::steadyNowMs() >= monitor.leaseDeadline.load())
            monitor.leaseOff();
        return "monitoring expired or muted; enable explicitly";
    }

private:
    std::string setAnalysis (bool on)
    {
        monitor.chain.setAnalysisEnabled (on);
        return {};
    }

    void checkLease() { NativeTakeMonitor::checkLease (monitor, capture); }

    /** A pending take keeps what its capture reported and is no longer pending. */
    void keepResult (const NativeTakeCapture::Result& result)
    {
        if (! callback.inputTake.inputTakePending)
            return;
        callback.inputTake.inputTakeResult = result;
        callback.inputTake.inputTakePending = false;
    }

    void endInputTake()
    {
        capture.fail (NativeTakeCapture::deviceChanged);
        checkLease();
        keepResult (capture.stop());
    }

    void closeRouting()
    {
        callback.inputChannel = -1;
        monitor.leaseOff();
        monitor.inputIndex.store (-1);
        monitor.routedInputMask.store (0);
    }

    std::string startOrStopTake (bool start)
    {
        checkLease();
        if (! HostTakeId::isValid (request.takeId))
            return "invalid take identity";
        return start ? startTake() : stopTake();
    }

    // ---- Opening the input: "open" takes one input channel, "open_routes" the enabled inputs and
    // an output pair -------------------------------------------------------------------------------

    std::string open (bool routes)
    {
        endInputTake();
        monitor.generation.fetch_add (1);
        // The lease and routing end before any check, so a refused open leaves the monitor closed.
        closeRouting();
        if (routes && ! request.routingParsed)
            return "invalid enabled channel configuration";
        auto* device = devices.getCurrentAudioDevice();
        if (device == nullptr || device->getTypeName() != g_monitorDeviceType)
            return "JACK device is not open";
        if (const auto refused = unavailableChannel (*device, routes); ! refused.empty())
            return refused;

        const auto inputs = requestedInputs (routes);
        const auto outputs = requestedOutputs (routes);
        const juce::String name = device->getName();
        const auto setup = setupFor (name, inputs, outputs, routes);
        callback.inputChannel = request.channel;
        const juce::String error = devices.setAudioDeviceSetup (setup, true);

        if (error.isNotEmpty())
        {
            closeRouting();
            return error.toStdString();
        }
        const InputMonitorOpening asked { devices.getCurrentAudioDevice(), setup, name, inputs, outputs, routes };
        const auto opened = checkOpening (asked);
        if (opened == Opened::notYet)
            opening = asked;
        else if (opened == Opened::no)
        {
            closeRouting();
            return notOpened;
        }
        return {};
    }

    std::string unavailableChannel (juce::AudioIODevice& device, bool routes)
    {
        const int inputNames = inputChannelNames (devices, device).size();
        const int outputNames = device.getOutputChannelNames().size();
        if (request.channel < 0 || request.channel >= inputNames)
            return "invalid input channel";
        if (routes
            && (request.channels.enabled.empty() || request.channels.enabled.back() >= inputNames
                || request.channels.outputSecond >= outputNames))
            return "enabled channel is unavailable";
        return {};
    }

    juce::BigInteger requestedInputs (bool routes) const
    {
        juce::BigInteger inputs;
        if (routes)
            for (const int c : request.channels.enabled)
                inputs.setBit (c);
        else
            inputs.setBit (request.channel);
        return inputs;
    }

    juce::BigInteger requestedOutputs (bool routes) const
    {
        juce::BigInteger outputs;
        if (routes)
        {
            outputs.setBit (request.channels.outputFirst);
            outputs.setBit (request.channels.outputSecond);
        }
        return outputs;
    }

    juce::AudioDeviceManager::AudioDeviceSetup setupFor (const juce::String& name, const juce::BigInteger& inputs,
                                                         const juce::BigInteger& outputs, bool routes) const
    {
        auto setup = devices.getAudioDeviceSetup();
        setup.inputDeviceName = name;
        setup.useDefaultInputChannels = false;
        setup.inputChannels = inputs;
        if (routes)
        {
            setup.useDefaultOutputChannels = false;
            setup.outputChannels = outputs;
        }
        return setup;
    }

    static bool sameDevice (juce::AudioIODevice* device, const juce::String& name)
    {
        return device != nullptr && device->getTypeName() == g_monitorDeviceType && device->getName() == name;
    }

    /** The device runs with exactly the requested inputs (and outputs) and a stereo output. */
    static bool openedAsRequested (juce::AudioIODevice* opened, const juce::BigInteger& inputs,
                                   const juce::BigInteger& outputs, bool routes)
    {
        return opened->getActiveOutputChannels().countNumberOfSetBits() >= 2
            && opened->getActiveInputChannels() == inputs && (! routes || opened->getActiveOutputChannels() == outputs);
    }

    static constexpr const char* notOpened = "requested JACK input was not opened";

    /** The monitor's input index among the active inputs, and the mask of every active input. */
    void publishRouting (const juce::BigInteger& active)
    {
        const int index = active.getBitRange (0, request.channel).countNumberOfSetBits();
        const int count = active.countNumberOfSetBits();
        // A shift by 64 is undefined: all 64 inputs are every bit.
        uint64_t mask = 0;
        if (count >= 64)
            mask = ~uint64_t { 0 };
        else if (count > 0)
            mask = (uint64_t { 1 } << count) - 1;
        else if (index < 64)
            mask = uint64_t { 1 } << index;
        monitor.inputIndex.store (index);
        monitor.routedInputMask.store (mask);
    }

    std::string startTake()
    {
        if (request.takeId == callback.inputTake.inputTakeId)
            return callback.inputTake.inputTakePending ? "" : "take already finalized";
        if (callback.inputTake.inputTakePending)
            return "another take is active";
        if (callback.studioDriver.outputOwned.load())
            return "native Studio take writer is not connected";
        if (! monitor.isActive() || callback.inputChannel < 0)
            return "enable owned JACK monitoring before recording";

        const auto folder = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                                .getChildFile ("TovelSession")
                                .getChildFile ("native-takes");
        if (folder.createDirectory().failed())
            return "cannot create take directory";
        const auto file = folder.getChildFile (juce::Uuid().toString() + ".wav");
        const std::string path = file.getFullPathName().toStdString();
        auto sink = NativeTakeFile::create (path);
        if (sink == nullptr)
            return "cannot create native take";
        if (! capture.start (std::move (sink), (uint32_t) std::max (0, callback.deviceRate.load()),
                             monitor.inputIndex.load(), callback.deviceGeneration.load()))
        {
            // No take is behind the file: leave no empty file behind either.
            file.deleteFile();
            return "cannot create native take";
        }
        callback.inputTake.inputTakeId = request.takeId;
        callback.inputTake.inputTakePath = file.getFullPathName();
        callback.inputTake.inputTakePending = true;
        callback.inputTake.inputTakeResult = {};
        return {};
    }

    std::string stopTake()
    {
        if (request.takeId != callback.inputTake.inputTakeId)
            return "take identity mismatch";
        callback.finishInputTake();
        return {};
    }

    // ---- Reply ------------------------------------------------------------------------------------

    std::string reply (const std::string& error, InputMonitorReply extra)
    {
        HostJsonWriter w;
        w.beginObject()
            .key ("requestId").integer (request.requestId)
            .key ("error").text (error)
            .key ("active").boolean (monitor.isActive())
            .key ("inputChannel").integer (callback.inputChannel)
            .key ("inputRoutingVersion").integer (1)
            .key ("chainVersion").integer (1)
            .key ("rackVersion").integer (1)
            .key ("tuneVersion").integer (1)
            .key ("processingLatencyFrames").integer (monitor.chain.latencyFrames())
            .key ("sampleRate").integer (callback.deviceRate.load())
            .key ("analysisVersion").integer (1)
            .key ("peak").number (finiteOrZero<double> (monitor.peak()));
        if (auto* device = devices.getCurrentAudioDevice())
        {
            channelList (w.key ("enabledInputs"), device->getActiveInputChannels());
            channelList (w.key ("outputPair"), device->getActiveOutputChannels());
        }
        if (extra == InputMonitorReply::meters)
        {
            const uint64_t generation = monitor.generation.load();
            const uint64_t processed = monitor.framesProcessed.load();
            const uint64_t leaseFrames = monitor.leaseFrames.load();
            meter (w.key ("trackMeter"), monitor.trackMeter, generation, processed, leaseFrames / 10);
            meter (w.key ("masterMeter"), monitor.masterMeter, generation, processed, leaseFrames / 10);
            if (monitor.chain.isAnalysisEnabled())
                writeNativeChainTelemetry (w, monitor.chain, generation, processed, leaseFrames / 4, leaseFrames / 10);
        }
        if (extra == InputMonitorReply::take && error.empty())
            take (w.key ("take"));
        w.endObject();
        return "input_monitor " + w.str();
    }

    static void channelList (HostJsonWriter& w, const juce::BigInteger& bits)
    {
        w.beginArray();
        for (int i = 0; i <= bits.getHighestBit(); ++i)
            if (bits[i])
                w.integer (i);
        w.endArray();
    }

    /** Drains a meter ring into one reading of the fresh frames of this generation. */
    static void meter (HostJsonWriter& w, NativeStereoMeter& ring, uint64_t generation, uint64_t processed,
                       uint64_t maxAge)
    {
        uint64_t frames = 0, endFrame = 0;
        double pkL = 0, pkR = 0, sumL = 0, sumR = 0;
        NativeMeterFrame f;
        for (int n = 0; n < g_meterFramesPerReply && ring.pop (f); ++n)
        {
            if (f.generation != generation || f.endFrame > processed || processed - f.endFrame > maxAge)
                continue;
            frames += f.frames;
            endFrame = std::max (endFrame, f.endFrame);
            pkL = std::max (pkL, finiteOrZero<double> (f.pkL));
            pkR = std::max (pkR, finiteOrZero<double> (f.pkR));
            sumL += f.frames * finiteOrZero<double> (f.rmsL) * finiteOrZero<double> (f.rmsL);
            sumR += f.frames * finiteOrZero<double> (f.rmsR) * finiteOrZero<double> (f.rmsR);
        }
        const double rmsL = frames > 0 ? std::sqrt (sumL / (double) frames) : 0.0;
        const double rmsR = frames > 0 ? std::sqrt (sumR / (double) frames) : 0.0;
        w.beginObject()
            .key ("frames").integer (frames)
            .key ("generation").integer (generation)
            .key ("endFrame").integer (endFrame)
            .key ("pkL").number (finiteOrZero (pkL))
            .key ("pkR").number (finiteOrZero (pkR))
            .key ("rmsL").number (finiteOrZero (rmsL))
            .key ("rmsR").number (finiteOrZero (rmsR))
            .endObject();
    }

    void take (HostJsonWriter& w) const
    {
        const auto& r = callback.inputTake.inputTakeResult;
        w.beginObject()
            .key ("id").text (request.takeId)
            .key ("pending").boolean (callback.inputTake.inputTakePending)
            .key ("path").text (callback.inputTake.inputTakePath.toStdString())
            .key ("complete").boolean (r.complete && r.sourceFailure == 0)
            .key ("frames").integer (r.writtenFrames)
            .key ("sampleRate").integer (r.sampleRate)
            .key ("hasStart").boolean (r.hasStart)
            .key ("firstDeviceFrame").integer (r.firstDeviceFrame)
            .key ("endDeviceFrame").integer (r.endDeviceFrame)
            .key ("generation").integer (r.deviceGeneration)
            .key ("sourceFailure").integer (r.sourceFailure)
            .key ("storageFailure").integer (r.storageFailure)
            .endObject();
    }

    MultiDeviceCallback& callback;
    NativeMonitor& monitor;
    NativeTakeCapture& capture;
    juce::AudioDeviceManager& devices;
    const InputMonitorRequest& request;
};
} // namespace

// ---- Words ----------------------------------------------------------------------------------------
// One row per action word: the fields the reader parses after the header, what the message thread
// does, and what its reply adds.

struct InputMonitorWord
{
    std::string_view word;
    void (*read) (std::istream& text, InputMonitorRequest& request);
    std::string (*act) (InputMonitorAction& action);
    InputMonitorReply reply;
};

namespace
{
template <std::string (InputMonitorAction::*Act)()>
std::string act (InputMonitorAction& action)
{
    return (action.*Act)();
}

const InputMonitorWord inputMonitorWords[] = {
    { "open", nullptr, act<&InputMonitorAction::openChannel>, InputMonitorReply::plain },
    { "open_routes", readRoutes, act<&InputMonitorAction::openRoutes>, InputMonitorReply::plain },
    { "enable", nullptr, act<&InputMonitorAction::enable>, InputMonitorReply::plain },
    { "heartbeat", nullptr, act<&InputMonitorAction::heartbeat>, InputMonitorReply::meters },
    { "stop", nullptr, act<&InputMonitorAction::stop>, InputMonitorReply::plain },
    { "status", nullptr, act<&InputMonitorAction::status>, InputMonitorReply::meters },
    { "analysis_on", nullptr, act<&InputMonitorAction::analysisOn>, InputMonitorReply::plain },
    { "analysis_off", nullptr, act<&InputMonitorAction::analysisOff>, InputMonitorReply::plain },
    { "chain", readChain, act<&InputMonitorAction::applyRack>, InputMonitorReply::plain },
    { "rack", readRack, act<&InputMonitorAction::applyRack>, InputMonitorReply::plain },
    { "tune_rack", readTuneRack, act<&InputMonitorAction::applyRack>, InputMonitorReply::plain },
    { "eq", readEq, act<&InputMonitorAction::applyEq>, InputMonitorReply::plain },
    { "mix", readMix, act<&InputMonitorAction::applyMix>, InputMonitorReply::plain },
    { "take_start", readTakeId, act<&InputMonitorAction::takeStart>, InputMonitorReply::take },
    { "take_stop", readTakeId, act<&InputMonitorAction::takeStop>, InputMonitorReply::take },
};

const InputMonitorWord* findInputMonitorWord (const std::string& word)
{
    for (const auto& row : inputMonitorWords)
        if (row.word == word)
            return &row;
    return nullptr;
}
} // namespace

std::optional<std::string> InputMonitorAction::run()
{
    if (! request.refusal.empty())
        return reply (request.refusal, InputMonitorReply::plain);
    if (request.word == nullptr)
        return reply ("unknown input monitor action", InputMonitorReply::plain);
    const std::string error = request.word->act (*this);
    if (opening)
        return std::nullopt;
    return reply (error, request.word->reply);
}

// ---- The order of the replies (message thread) ---------------------------------------------------
// Requests are answered in the order they came. While an open waits for the device's channels,
// the family's later requests wait behind it; every other word of the engine goes on.

namespace
{
struct HeldInputMonitorRequest
{
    MultiDeviceCallback* callback;
    juce::AudioDeviceManager* devices;
    InputMonitorRequest request;
};

struct InputMonitorOrder
{
    /** The open that waits, and what it waits for; unset while none does. */
    std::optional<HeldInputMonitorRequest> waiting;
    InputMonitorOpening opening;
    std::chrono::steady_clock::time_point deadline;
    /** When it sets the device up again, unless the channels have come by then. */
    std::chrono::steady_clock::time_point setUpAgainAt;
    std::deque<HeldInputMonitorRequest> held;
};

InputMonitorOrder g_inputMonitorRequests;

void runAndAnswer (HeldInputMonitorRequest next);

void checkOpeningLater()
{
    juce::Timer::callAfterDelay (g_openRecheckMs, [] {
        auto& order = g_inputMonitorRequests;
        auto& open = *order.waiting;
        InputMonitorAction action (*open.callback, *open.devices, open.request);
        auto opened = action.checkOpening (order.opening);
        std::string error;
        const auto now = std::chrono::steady_clock::now();
        if (opened == InputMonitorAction::Opened::notYet && now < order.deadline && now >= order.setUpAgainAt)
        {
            error = action.setUpAgain (order.opening);
            opened = error.empty() ? action.checkOpening (order.opening) : InputMonitorAction::Opened::no;
            order.setUpAgainAt = std::chrono::steady_clock::now() + g_openReadAgainTime;
        }
        if (opened == InputMonitorAction::Opened::notYet && now < order.deadline)
        {
            checkOpeningLater();
            return;
        }
        printLine (action.finishOpening (opened, error));
        order.waiting.reset();
        while (! order.waiting && ! order.held.empty())
        {
            auto next = std::move (order.held.front());
            order.held.pop_front();
            runAndAnswer (std::move (next));
        }
    });
}

void runAndAnswer (HeldInputMonitorRequest next)
{
    InputMonitorAction action (*next.callback, *next.devices, next.request);
    if (const auto line = action.run())
    {
        printLine (*line);
        return;
    }
    auto& order = g_inputMonitorRequests;
    order.opening = *action.opening;
    const auto now = std::chrono::steady_clock::now();
    order.deadline = now + g_openSettleTime;
    order.setUpAgainAt = now + g_openReadAgainTime;
    order.waiting = std::move (next);
    checkOpeningLater();
}
} // namespace

// ---- Reader thread --------------------------------------------------------------------------------

bool readNativeInputChannels (std::istream& text, int32_t headerChannel, NativeInputChannels& out)
{
    NativeInputChannels read;
    int count = 0;
    if (! (text >> count) || count < 1 || count > 64)
        return false;
    for (int i = 0; i < count; ++i)
    {
        int channel = 0;
        if (! (text >> channel) || channel < 0 || channel > 63 || (! read.enabled.empty() && channel <= read.enabled.back()))
            return false;
        read.enabled.push_back (channel);
    }
    if (! (text >> read.outputFirst >> read.outputSecond) || read.outputFirst < 0 || read.outputFirst > 62
        || read.outputFirst % 2 != 0 || read.outputSecond != read.outputFirst + 1 || ! endOfText (text))
        return false;
    if (std::find (read.enabled.begin(), read.enabled.end(), headerChannel) == read.enabled.end())
        return false;
    out = std::move (read);
    return true;
}

InputMonitorRequest parseInputMonitorRequest (std::istream& text)
{
    InputMonitorRequest r;
    text >> r.action >> r.channel >> r.requestId;
    r.word = findInputMonitorWord (r.action);
    if (r.word != nullptr && r.word->read != nullptr)
        r.word->read (text, r);
    return r;
}

InputMonitorRequest refusedInputMonitorRequest (std::istream& header, std::string why)
{
    InputMonitorRequest r;
    header >> r.action >> r.channel >> r.requestId;
    r.refusal = std::move (why);
    return r;
}

// ---- Message thread -------------------------------------------------------------------------------

std::string runInputMonitorCommand (MultiDeviceCallback& callback, juce::AudioDeviceManager& devices,
                                    const InputMonitorRequest& request)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    InputMonitorAction action (callback, devices, request);
    if (auto line = action.run())
        return *line;
    return action.finishOpening (InputMonitorAction::Opened::no);
}

void handleInputMonitorCommand (MultiDeviceCallback& callback, juce::AudioDeviceManager& devices,
                                const InputMonitorRequest& request)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    HeldInputMonitorRequest next { &callback, &devices, request };
    if (g_inputMonitorRequests.waiting)
        g_inputMonitorRequests.held.push_back (std::move (next));
    else
        runAndAnswer (std::move (next));
}
