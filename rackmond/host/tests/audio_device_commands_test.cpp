// The device words: name matching across device types, the switch with its errors and its
// recovery, the device list with its channel cap, and the buffer-size reply, on device types of
// the test (two types, several names, fixed buffer sizes) and on a real JACK server.
#include "FakeAudioDevice.h"
#include "HostTestSupport.h"
#include "StdoutCapture.h"

#include "rackmond/host/device/AudioDeviceCommands.h"
#include "test_support/JackServer.h"
#include "test_support/TempHome.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <limits>

using namespace std::chrono_literals;

namespace
{
using host_test::FakeDeviceOptions;
using host_test::FakeDeviceType;

/** One device a test type offers: sizes 64 to 1024, 256 by default. */
FakeDeviceOptions fake (const juce::String& name, int inputs = 0, int outputs = 2, double rate = 48000.0,
                        const juce::String& openError = {})
{
    // A non-empty openError makes the device refuse to open with that text; the rate is passed on
    // unchecked, so a case can offer NaN or infinity.
    FakeDeviceOptions device;
    device.name = name;
    device.inputNames = host_test::numberedChannels ("in", inputs);
    device.outputNames = host_test::numberedChannels ("out", outputs);
    device.rate = rate;
    device.bufferSizes = { 64, 128, 256, 512, 1024 };
    device.openError = openError;
    return device;
}

/** Counts the device's starts and stops, to tell a device left alone from one reopened. */
struct CountingCallback final : juce::AudioIODeviceCallback
{
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int outputCount, int frames,
                                           const juce::AudioIODeviceCallbackContext&) override
    {
        // JUCE leaves filling the outputs to the callback, and whatever stays in them would be
        // played. A null pointer stands for a channel that is not active.
        for (int c = 0; c < outputCount; ++c)
            if (outputs[c] != nullptr)
                juce::FloatVectorOperations::clear (outputs[c], frames);
        blocks.fetch_add (1);
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override { starts.fetch_add (1); }
    void audioDeviceStopped() override { stops.fetch_add (1); }
    // The device may call back on its own thread while the test thread reads the counts, so they
    // are atomic.
    std::atomic<int> blocks { 0 }, starts { 0 }, stops { 0 };
};

std::vector<FakeDeviceOptions> alphaDevices()
{
    // The names are chosen to collide with Beta's: "USB Speakers" contains Beta's "usb", and
    // "SHARED" equals "Shared" but for its case. 44100.6 shows whether a reply truncates or
    // rounds, and the 80 channels of "Big Interface" exceed the list's cap of 64.
    return { fake ("Desk Out", 0, 2, 44100.6),
             fake ("USB Speakers"),
             fake ("SHARED"),
             fake ("Broken Out", 0, 2, 48000.0, "device is busy"),
             fake ("Odd Rate", 0, 2, std::numeric_limits<double>::quiet_NaN()),
             fake ("Endless Rate", 0, 2, std::numeric_limits<double>::infinity()),
             fake ("Big Interface", 80, 80, 96000.0) };
}

std::vector<FakeDeviceOptions> betaDevices()
{
    // The order counts: the list test reads "Studio "A"" at index 4. Its quotes show whether names
    // are escaped in JSON.
    return { fake ("usb"), fake ("Shared"), fake ("Beta Only"), fake ("Broken B", 0, 2, 48000.0, "no clock source"),
             fake ("Studio \"A\"") };
}

/** A manager with the test types Alpha and Beta (in that order) and nothing else, its device
    open on `type` / `name`, and a counting callback attached. */
struct Devices
{
    Devices (const juce::String& type, const juce::String& name)
    {
        // JUCE creates the platform's own device types only while the manager has none, so adding
        // these two before anything asks for the list keeps real hardware out of the tests. Tests
        // rely on the order too: Alpha is type 0 and Beta type 1.
        manager.addAudioDeviceType (std::make_unique<FakeDeviceType> ("Alpha", alphaDevices()));
        manager.addAudioDeviceType (std::make_unique<FakeDeviceType> ("Beta", betaDevices()));
        // The type is chosen before the name because the manager looks a device name up within its
        // current type.
        manager.setCurrentAudioDeviceType (type, true);
        auto setup = manager.getAudioDeviceSetup();
        setup.outputDeviceName = name;
        // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot
        // be used in a constructor. Tests that need the device therefore assert playing()
        // themselves.
        EXPECT_EQ (manager.setAudioDeviceSetup (setup, true), juce::String());
        manager.addAudioCallback (&callback);
        // Attaching a callback to an open device already announces a start to it. The counts are
        // zeroed afterwards, so that they show only what the word under test causes.
        callback.starts = 0;
        callback.stops = 0;
    }
    // callback is declared after manager and so is destroyed first; without this the manager would
    // still hold a pointer to it.
    ~Devices() { manager.removeAudioCallback (&callback); }
    // The placeholder makes a lost device show up as a failed name comparison instead of a null
    // dereference.
    juce::String deviceName() { return device() != nullptr ? device()->getName() : "(none)"; }
    juce::String deviceType() { return device() != nullptr ? device()->getTypeName() : "(none)"; }
    juce::AudioIODevice* device() { return manager.getCurrentAudioDevice(); }
    bool playing() { return device() != nullptr && device()->isPlaying(); }

    juce::AudioDeviceManager manager;
    CountingCallback callback;
};

using DeviceWords = host_test::JuceTest;

TEST_F (DeviceWords, OutputDeviceMatchesNamesAcrossTypesAndNeverSilencesTheDevice)
{
    struct Case
    {
        const char* what;
        const char* startType;
        const char* startName;
        const char* request;
        const char* expectedType;
        const char* expectedName;
        const char* expectedError;
        bool leftAlone; // the running device was never stopped
    };
    // Together the cases fix the order of the search: an exact match in the current type, then an
    // exact match in another type, which is refused, and only then a contained name. "USB" shows
    // it: it is contained in Alpha's "USB Speakers", but Beta's "usb" equals it, so the request is
    // refused. The error spells the device as its type lists it, not as it was requested.
    const std::vector<Case> cases = {
        { "an exact match ignores case", "Alpha", "Desk Out", "usb speakers", "Alpha", "USB Speakers", "", false },
        { "a contained name is chosen when nothing matches exactly", "Alpha", "Desk Out", "SPEAK", "Alpha",
          "USB Speakers", "", false },
        { "a device name contained in the request is chosen", "Alpha", "USB Speakers", "desk out left", "Alpha",
          "Desk Out", "", false },
        { "an exact match under another type wins over a contained one and is refused", "Alpha", "Desk Out", "USB",
          "Alpha", "Desk Out", "output device usb is a Beta device; the current device type is Alpha", true },
        { "a name only under another type leaves the device playing", "Alpha", "Desk Out", "beta only", "Alpha",
          "Desk Out", "output device Beta Only is a Beta device; the current device type is Alpha", true },
        { "the current type is searched first", "Beta", "usb", "shared", "Beta", "Shared", "", false },
        { "a device that fails to open brings back the one before", "Alpha", "Desk Out", "broken out", "Alpha",
          "Desk Out", "device is busy", false },
        { "an unknown name does nothing", "Alpha", "Desk Out", "Nowhere At All", "Alpha", "Desk Out", "", true },
        { "an empty name does nothing", "Alpha", "Desk Out", "", "Alpha", "Desk Out", "", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Devices devices (c.startType, c.startName);
        ASSERT_TRUE (devices.playing());
        auto* before = devices.device();
        // An empty result stands for success and also for a name that matches nothing, so the
        // checks of type, name and device below tell the two apart.
        EXPECT_EQ (chooseOutputDevice (devices.manager, c.request), juce::String (c.expectedError));
        EXPECT_EQ (devices.deviceType(), juce::String (c.expectedType));
        EXPECT_EQ (devices.deviceName(), juce::String (c.expectedName));
        EXPECT_TRUE (devices.playing()) << "the engine never goes silent";
        if (c.leftAlone)
        {
            // The same object with no stop counted means it was never touched. The pointer alone
            // would miss a device that was stopped and started again.
            EXPECT_EQ (devices.device(), before);
            EXPECT_EQ (devices.callback.stops.load(), 0);
        }
    }
}

TEST_F (DeviceWords, SetAudioDeviceRepliesWithTheRunningDevice)
{
    struct Case
    {
        const char* what;
        const char* type;
        const char* name;
        std::string reply;
    };
    // The tail shared by the replies that end on the starting device. It closes the object, so
    // each text put before it ends with a comma. The rate 44100.6 appears here as 44100.
    const std::string deskOut = R"("type":"Alpha","name":"Desk Out","rate":44100,"buffer":256})";
    // The replies are compared as whole texts, which fixes the order of the keys as well. Raw
    // strings with the delimiter j are needed where the message holds a closing bracket followed
    // by a quote, as in "(type Alpha)", since that pair would end a plain raw string.
    const std::vector<Case> cases = {
        { "a blank type", " \t", "usb", R"({"ok":false,"error":"empty device type",)" + deskOut },
        { "a blank name", "Beta", "  ", R"({"ok":false,"error":"empty device name",)" + deskOut },
        { "a type in another letter case is not found", "beta", "usb",
          R"({"ok":false,"error":"no such device type: beta",)" + deskOut },
        { "a missing device", "Alpha", "Missing Device",
          R"j({"ok":false,"error":"no such output device: Missing Device (type Alpha)",)j" + deskOut },
        { "device names are compared with their case", "Alpha", "usb speakers",
          R"j({"ok":false,"error":"no such output device: usb speakers (type Alpha)",)j" + deskOut },
        { "a name as received: surrounding spaces are kept", "Alpha", " USB Speakers",
          R"j({"ok":false,"error":"no such output device:  USB Speakers (type Alpha)",)j" + deskOut },
        { "a switch within the type", "Alpha", "USB Speakers",
          R"({"ok":true,"error":"","type":"Alpha","name":"USB Speakers","rate":48000,"buffer":256})" },
        { "the rate is truncated to a whole number", "Alpha", "Desk Out", R"({"ok":true,"error":"",)" + deskOut },
        { "a rate that is not a number is written as 0", "Alpha", "Odd Rate",
          R"({"ok":true,"error":"","type":"Alpha","name":"Odd Rate","rate":0,"buffer":256})" },
        { "an infinite rate is written as 0", "Alpha", "Endless Rate",
          R"({"ok":true,"error":"","type":"Alpha","name":"Endless Rate","rate":0,"buffer":256})" },
        { "a device that fails reports the error and the device reopened", "Alpha", "Broken Out",
          R"({"ok":false,"error":"device is busy",)" + deskOut },
        { "a switch to another type", "Beta", "Studio \"A\"",
          R"({"ok":true,"error":"","type":"Beta","name":"Studio \"A\"","rate":48000,"buffer":256})" },
        { "a failed switch to another type comes back to the type before", "Beta", "Broken B",
          R"({"ok":false,"error":"no clock source",)" + deskOut },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Every case starts on Desk Out, so a refused or failed request must report Desk Out
        // again, whichever type it named.
        Devices devices ("Alpha", "Desk Out");
        const auto reply = switchAudioDevice (devices.manager, c.type, c.name);
        EXPECT_EQ (reply, c.reply);
        // This guards the expected texts themselves: a mistake in escaping, or a bare nan or inf,
        // which JSON has no way to write, would fail here even if both sides agreed.
        EXPECT_TRUE (nlohmann::json::accept (reply));
        EXPECT_TRUE (devices.playing()) << "a device runs after every answer";
    }
}

TEST_F (DeviceWords, ReapplyingTheSetupOfAStoppedDeviceReopensIt)
{
    // Both words must cope with the same trap: the JUCE manager returns success without doing
    // anything when the requested setup equals the current one and a device object exists, even if
    // that device has stopped.
    for (const bool byOutputDevice : { false, true })
    {
        SCOPED_TRACE (byOutputDevice ? "output_device" : "set_audio_device");
        Devices devices ("Alpha", "USB Speakers");
        // The device stops playing but stays the manager's current one, with its setup unchanged.
        // The cast to a reference throws if the device is not the test's own kind.
        dynamic_cast<host_test::FakeAudioDevice&> (*devices.device()).loseServer();
        ASSERT_FALSE (devices.playing());
        if (byOutputDevice)
            EXPECT_EQ (chooseOutputDevice (devices.manager, "USB Speakers"), juce::String());
        else
            EXPECT_EQ (switchAudioDevice (devices.manager, "Alpha", "USB Speakers"),
                       R"({"ok":true,"error":"","type":"Alpha","name":"USB Speakers","rate":48000,"buffer":256})");
        EXPECT_TRUE (devices.playing()) << "success means the device plays again";
        // One start and no more: the device is reopened, and not twice over.
        EXPECT_EQ (devices.callback.starts.load(), 1);
    }
}

TEST_F (DeviceWords, AudioDevicesListsEveryTypeAndAtMost64Channels)
{
    Devices devices ("Alpha", "Desk Out");
    // A type without devices must still be listed, with an empty array.
    devices.manager.addAudioDeviceType (std::make_unique<FakeDeviceType> ("Gamma", std::vector<FakeDeviceOptions> {}));
    auto setup = devices.manager.getAudioDeviceSetup();
    setup.outputDeviceName = "Big Interface";
    setup.inputDeviceName = "Big Interface";
    // With the default flag left on, the manager would replace the chosen bits with its own
    // default channels.
    setup.useDefaultInputChannels = false;
    setup.inputChannels.clear();
    // Bits 0 and 63 are the first and the last channel that fit into the list; 64 and 79 are
    // enabled beyond the cap and must not show up in it.
    for (const int bit : { 0, 63, 64, 79 })
        setup.inputChannels.setBit (bit);
    setup.useDefaultOutputChannels = false;
    setup.outputChannels.clear();
    setup.outputChannels.setRange (0, 80, true);
    ASSERT_EQ (devices.manager.setAudioDeviceSetup (setup, true), juce::String());
    auto* type = dynamic_cast<FakeDeviceType*> (devices.manager.getAvailableDeviceTypes()[0]);
    ASSERT_NE (type, nullptr);
    auto* device = devices.device();
    ASSERT_NE (device, nullptr);
    // Makes sure the device really has more channels than the list may hold; otherwise the 64
    // entries below would prove nothing about the cap.
    ASSERT_EQ (device->getInputChannelNames().size(), 80);
    // Opening the device may have scanned the type already, so only the difference across the call
    // is checked.
    const auto scansBefore = type->scans;
    const auto text = audioDevicesJson (devices.manager);
    EXPECT_EQ (type->scans, scansBefore + 1) << "each type is scanned before it is listed";

    // The ordered variant keeps the keys as they were written; the plain json type sorts them, and
    // the check of their order would then say nothing about the text.
    const auto list = nlohmann::ordered_json::parse (text);
    std::vector<std::string> keys;
    for (const auto& item : list.items())
        keys.push_back (item.key());
    EXPECT_EQ (keys, (std::vector<std::string> { "current", "currentType", "types", "inputRoutingVersion",
                                                 "inputChannels", "outputChannels" }));
    EXPECT_EQ (list["current"], "Big Interface");
    EXPECT_EQ (list["currentType"], "Alpha");
    ASSERT_EQ (list["types"].size(), 3u);
    EXPECT_EQ (list["types"][0]["type"], "Alpha");
    EXPECT_EQ (list["types"][0]["devices"].size(), alphaDevices().size());
    EXPECT_EQ (list["types"][1]["devices"][4], "Studio \"A\"") << "names are escaped";
    EXPECT_EQ (list["types"][2].dump(), R"({"type":"Gamma","devices":[]})");
    EXPECT_EQ (list["inputRoutingVersion"], 1);

    const auto& inputs = list["inputChannels"];
    ASSERT_EQ (inputs.size(), 64u) << "80 channels list 64 entries";
    // The index counts from 0 while the test's channel names count from 1, so index 63 belongs to
    // "in 64".
    EXPECT_EQ (inputs[0].dump(), R"({"index":0,"name":"in 1","enabled":true})");
    EXPECT_EQ (inputs[1]["enabled"], false);
    EXPECT_EQ (inputs[62]["enabled"], false);
    EXPECT_EQ (inputs[63].dump(), R"({"index":63,"name":"in 64","enabled":true})") << "the 64th bit is read";
    const auto& outputs = list["outputChannels"];
    ASSERT_EQ (outputs.size(), 64u);
    for (const auto& channel : outputs)
        EXPECT_EQ (channel["enabled"], true);

    juce::AudioDeviceManager none;
    none.addAudioDeviceType (std::make_unique<FakeDeviceType> ("Alpha", alphaDevices()));
    // 41 is the length of the expected beginning, up to the brace that opens the first type; the
    // two have to change together.
    EXPECT_EQ (audioDevicesJson (none).substr (0, 41), R"({"current":"","currentType":"","types":[{)");
    EXPECT_NE (audioDevicesJson (none).find (R"(],"inputRoutingVersion":1,"inputChannels":[],"outputChannels":[]})"),
               std::string::npos)
        << "without a running device both channel lists are empty";
}

TEST_F (DeviceWords, AScanThatFoundNothingWhileTheTypePlaysIsLookedAtAgain)
{
    enum class Word { list, setAudioDevice, outputDevice };
    struct Case
    {
        const char* what;
        Word word;
        // How many scans of the type come back empty before one finds its devices. With 2 refused,
        // the third scan succeeds, which is why the first case expects 3 scans and the full list.
        int alphaRefused, betaRefused;
        bool stopped;
        int alphaScans, betaScans;
        // For the list: the devices it names of each type.
        size_t alphaListed, betaListed;
    };
    const size_t alpha = alphaDevices().size(), beta = betaDevices().size();
    // An empty scan is repeated only for the type whose device is playing, as a playing device
    // shows that its server is there. The looks are limited: with 100 refusals the type is scanned
    // 6 times, the first look and five more, and then listed as empty. A word that finds its
    // device in the current type does not scan Beta at all, hence the zeros.
    const std::vector<Case> cases = {
        { "the list, while the device plays", Word::list, 2, 0, false, 3, 1, alpha, beta },
        { "a switch within the type", Word::setAudioDevice, 3, 0, false, 4, 0, 0, 0 },
        { "an output device by name", Word::outputDevice, 1, 0, false, 2, 0, 0, 0 },
        { "refused for longer than the looks: listed as found", Word::list, 100, 0, false, 6, 1, 0, beta },
        { "another type: nothing says its server is up", Word::list, 0, 2, false, 1, 1, alpha, 0 },
        { "a device that stopped: its server may be gone", Word::list, 2, 0, true, 1, 1, 0, beta },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Devices devices ("Alpha", "Desk Out");
        if (c.stopped)
            dynamic_cast<host_test::FakeAudioDevice&> (*devices.device()).loseServer();
        auto& alphaType = dynamic_cast<FakeDeviceType&> (*devices.manager.getAvailableDeviceTypes()[0]);
        auto& betaType = dynamic_cast<FakeDeviceType&> (*devices.manager.getAvailableDeviceTypes()[1]);
        // Reset only after the device is open, because opening it may scan as well; refusals set
        // earlier could be used up before the word under test runs.
        alphaType.scans = betaType.scans = 0;
        alphaType.refusedScans = c.alphaRefused;
        betaType.refusedScans = c.betaRefused;

        if (c.word == Word::list)
        {
            const auto list = nlohmann::json::parse (audioDevicesJson (devices.manager));
            EXPECT_EQ (list["types"][0]["devices"].size(), c.alphaListed);
            EXPECT_EQ (list["types"][1]["devices"].size(), c.betaListed);
        }
        else if (c.word == Word::setAudioDevice)
            EXPECT_EQ (switchAudioDevice (devices.manager, "Alpha", "USB Speakers"),
                       R"({"ok":true,"error":"","type":"Alpha","name":"USB Speakers","rate":48000,"buffer":256})");
        else
        {
            EXPECT_EQ (chooseOutputDevice (devices.manager, "usb speakers"), juce::String());
            // The empty result above would also come from a name that was not found, so the device
            // itself is checked.
            EXPECT_EQ (devices.deviceName(), "USB Speakers");
        }
        EXPECT_EQ (alphaType.scans, c.alphaScans);
        EXPECT_EQ (betaType.scans, c.betaScans);
    }
}

TEST_F (DeviceWords, BufferSizeTakesTheNearestAtOrAboveElseTheLargest)
{
    struct Case
    {
        const char* what;
        int request;
        const char* reply;
    };
    // The sizes on offer are 64, 128, 256, 512 and 1024. For 300 the first one not below it is
    // 512; for 20000 there is none, so the last one, 1024, is taken. Zero and negative requests
    // leave the running 256 as it is.
    const std::vector<Case> cases = {
        { "0 only reports", 0, "buffer_size 256" },
        { "a negative request only reports", -64, "buffer_size 256" },
        { "a listed size", 512, "buffer_size 512" },
        { "between sizes rounds up", 300, "buffer_size 512" },
        { "below the smallest takes the smallest", 40, "buffer_size 64" },
        { "above every size takes the largest", 20000, "buffer_size 1024" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Devices devices ("Alpha", "Desk Out");
        // The capture begins once the device is open, so that only the reply lands in it. finish()
        // gives standard output back before the comparison, and a failure message is therefore
        // printed where it can be seen.
        host_test::StdoutCapture out;
        applyAndReportDeviceBuffer (devices.manager, c.request);
        EXPECT_EQ (out.finish(), std::string (c.reply) + "\n");
        EXPECT_TRUE (devices.playing());
    }
    // This manager gets no types and never opens a device, so there is no buffer size to report
    // and the answer is 0 whatever was requested.
    juce::AudioDeviceManager none;
    host_test::StdoutCapture out;
    applyAndReportDeviceBuffer (none, 256);
    EXPECT_EQ (out.finish(), "buffer_size 0\n") << "no device still answers";
}

TEST (DeviceWordsReader, SetAudioDeviceSplitsAtTheFirstPairOfBars)
{
    struct Case
    {
        const char* what;
        const char* rest;
        bool accepted;
        const char* type;
        const char* name;
    };
    // The split is at the first two adjacent bars: "A|B||c|d" gives "A|B" and "c|d", and later
    // pairs stay in the name. Nothing is trimmed here; a blank type or name is refused by
    // switchAudioDevice.
    const std::vector<Case> cases = {
        { "type and name", "JACK||system", true, "JACK", "system" },
        { "only the first pair splits", "JACK||a||b", true, "JACK", "a||b" },
        { "a single bar is part of the text", "A|B||c|d", true, "A|B", "c|d" },
        { "spaces are kept for the switch to judge", " JACK || x ", true, " JACK ", " x " },
        { "no pair of bars: ignored", "JACK|system", false, "", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Both start empty, so the refused case also shows that nothing was written to them.
        std::string type, name;
        EXPECT_EQ (splitDeviceTypeAndName (c.rest, type, name), c.accepted);
        EXPECT_EQ (type, c.type);
        EXPECT_EQ (name, c.name);
    }
}

/** Waits, pumping the message loop, until the callback has run `more` further blocks. */
bool blocksAdvance (CountingCallback& callback, int more)
{
    // The target is relative to the present count, so blocks played before the call do not count.
    // At 48 kHz and 256 frames a block lasts about 5.3 ms and four take some 21 ms; the 10 s limit
    // only leaves room for a loaded machine.
    const int target = callback.blocks.load() + more;
    return host_test::pumpUntil ([&] { return callback.blocks.load() >= target; }, 10s);
}

TEST_F (DeviceWords, OnTheJackServerBesideATestType)
{
    tovel_test::JackServer jack (48000, 256);
    ASSERT_TRUE (jack.running());
    tovel_test::ScopedEnv env;
    // The JACK library picks its server by this variable when a client opens, so it is set before
    // the manager touches JACK; otherwise the test could end up on a server of the machine it runs
    // on.
    env.set ("JACK_DEFAULT_SERVER", jack.name());
    tovel_test::JackCapture listener (jack.name()); // a second JACK output device: "tovel-capture"
    ASSERT_TRUE (listener.ok());

    // The list is asked for before the test's type is added, because JUCE creates its own types
    // only while there are none; with "Test" added first, JACK would be missing.
    juce::AudioDeviceManager manager;
    (void) manager.getAvailableDeviceTypes(); // JUCE's own types first, then the test's
    // "systemic" is a decoy: it contains "system", so a search that took contained names before
    // exact ones, or looked beyond the current type first, could go wrong on "SYSTEM" below.
    manager.addAudioDeviceType (std::make_unique<FakeDeviceType> (
        "Test", std::vector<FakeDeviceOptions> { fake ("Studio Speakers"), fake ("systemic") }));
    manager.setCurrentAudioDeviceType ("JACK", true);
    auto setup = manager.getAudioDeviceSetup();
    setup.outputDeviceName = "system";
    ASSERT_EQ (manager.setAudioDeviceSetup (setup, true), juce::String());
    CountingCallback callback;
    manager.addAudioCallback (&callback);
    ASSERT_TRUE (blocksAdvance (callback, 4)) << "the JACK device plays";
    // Kept to show later that the refused requests and the request for the running device leave
    // this very object in place.
    auto* jackDevice = manager.getCurrentAudioDevice();

    EXPECT_EQ (chooseOutputDevice (manager, "studio speakers"),
               juce::String ("output device Studio Speakers is a Test device; the current device type is JACK"));
    EXPECT_EQ (manager.getCurrentAudioDevice(), jackDevice);
    EXPECT_EQ (callback.stops.load(), 0);
    EXPECT_TRUE (blocksAdvance (callback, 4)) << "still playing after the refused name";

    EXPECT_EQ (switchAudioDevice (manager, "JACK", "Studio Speakers"),
               R"j({"ok":false,"error":"no such output device: Studio Speakers (type JACK)","type":"JACK",)j"
               R"("name":"system","rate":48000,"buffer":256})");
    EXPECT_EQ (switchAudioDevice (manager, "jack", "system"),
               R"({"ok":false,"error":"no such device type: jack","type":"JACK","name":"system","rate":48000,)"
               R"("buffer":256})");
    EXPECT_TRUE (blocksAdvance (callback, 4));

    EXPECT_EQ (chooseOutputDevice (manager, "SYSTEM"), juce::String()) << "exact, and the one running";
    EXPECT_EQ (manager.getCurrentAudioDevice(), jackDevice);
    EXPECT_EQ (chooseOutputDevice (manager, "capture"), juce::String()) << "contained, under JACK";
    // The result of a search that found nothing would be empty too, so the test checks which
    // device runs now, and stops here if there is none.
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (manager.getCurrentAudioDevice()->getName(), "tovel-capture");
    EXPECT_TRUE (blocksAdvance (callback, 4));

    const auto list = nlohmann::json::parse (audioDevicesJson (manager));
    EXPECT_EQ (list["current"], "tovel-capture");
    EXPECT_EQ (list["currentType"], "JACK");
    bool listed = false;
    // The types are searched by name, since which ones JUCE offers besides JACK depends on the
    // platform and the build.
    for (const auto& type : list["types"])
        if (type["type"] == "JACK")
            listed = std::find (type["devices"].begin(), type["devices"].end(), "system") != type["devices"].end();
    EXPECT_TRUE (listed);
    EXPECT_EQ (list["outputChannels"].size(), 2u) << "the capture client's two inputs";

    // Back to the first device, so that the buffer request below goes to the server's own ports
    // and not to the capture client.
    EXPECT_EQ (switchAudioDevice (manager, "JACK", "system"),
               R"({"ok":true,"error":"","type":"JACK","name":"system","rate":48000,"buffer":256})");
    host_test::StdoutCapture out;
    applyAndReportDeviceBuffer (manager, 1024);
    EXPECT_EQ (out.finish(), "buffer_size 256\n") << "JACK offers only the server's size";
    EXPECT_TRUE (blocksAdvance (callback, 4));
    // The callback is declared after the manager and goes away first, so it has to be detached
    // before the scope ends.
    manager.removeAudioCallback (&callback);
}
} // namespace
