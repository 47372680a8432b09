// The input_monitor commands against a JUCE device manager whose one device type is a test-side
// "JACK" type: channels come up as a client asks for them, and blocks run when the test says.
#include "FakeAudioDevice.h"
#include "HostTestSupport.h"
#include "StdoutCapture.h"

#include "rackmond/host/device/InputMonitorCommands.h"
#include "rackmond/host/device/MultiDeviceCallback.h"
#include "test_support/FileText.h"
#include "test_support/JackServer.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using nlohmann::json;

namespace
{
/** The test's JACK-like device "Routed": it activates the channels it is opened with (at most
    `maxActiveInputs` inputs) and names no inputs when made without an input side. */
host_test::FakeDeviceOptions routed (int inputs = 8, int outputs = 2, int maxActiveInputs = 64,
                                     const juce::String& inputOpenError = {})
{
    host_test::FakeDeviceOptions device;
    device.name = "Routed";
    device.inputNames = host_test::numberedChannels ("in", inputs);
    device.outputNames = host_test::numberedChannels ("out", outputs);
    device.inputLatency = 32;
    device.outputLatency = 32;
    device.inputOpenError = inputOpenError;
    device.maxActiveInputs = maxActiveInputs;
    device.inputsNeedAnInputSide = true;
    return device;
}

/** Hands the lines (after the "input_monitor" word) to the engine's handler, as its reader does. */
void handleLines (MultiDeviceCallback& callback, juce::AudioDeviceManager& manager, const std::vector<std::string>& lines)
{
    // Replies go to stdout and may come after this returns, when an open is waiting for its
    // channels. Callers that need them capture stdout and run the message loop, unlike
    // Rig::replyLine, which gets the reply as a return value.
    for (const auto& line : lines)
    {
        std::istringstream text (line);
        handleInputMonitorCommand (callback, manager, parseInputMonitorRequest (text));
    }
}

/** The input_monitor replies printed so far, in order. */
std::vector<json> printedReplies (host_test::StdoutCapture& out)
{
    // Lines without the prefix are skipped, so other output does not disturb the count. Parsing
    // runs with exceptions off: a broken reply becomes a discarded value that still takes its
    // place in the list.
    std::vector<json> replies;
    std::istringstream text (out.sofar());
    const std::string prefix = "input_monitor ";
    for (std::string line; std::getline (text, line);)
        if (line.rfind (prefix, 0) == 0)
            replies.push_back (json::parse (line.substr (prefix.size()), nullptr, false));
    return replies;
}

/** The shared engine's callback on a device manager with one test device type. */
struct Rig
{
    explicit Rig (const juce::String& type = "JACK", const host_test::FakeDeviceOptions& device = routed())
    {
        // The type has to be registered before it can be selected by name. The device then starts
        // with 0 inputs and 2 outputs, so the inputs a test sees come from its own open command.
        // An empty string from initialise means success.
        manager.addAudioDeviceType (
            std::make_unique<host_test::FakeDeviceType> (type, std::vector<host_test::FakeDeviceOptions> { device }));
        manager.setCurrentAudioDeviceType (type, true);
        EXPECT_EQ (manager.initialise (0, 2, nullptr, false), juce::String());
        manager.addAudioCallback (&callback);
    }
    ~Rig()
    {
        manager.removeAudioCallback (&callback);
        manager.closeAudioDevice();
    }

    /** Sends one line (after the "input_monitor" word) and returns the reply line. */
    std::string replyLine (const std::string& line)
    {
        // Runs the command directly and returns its answer at once, which suits a device whose
        // channels are up as soon as it is opened. Devices that need a later pass of the message
        // loop go through handleLines.
        std::istringstream text (line);
        return runInputMonitorCommand (callback, manager, parseInputMonitorRequest (text));
    }

    /** Sends one line (after the "input_monitor" word) and returns the reply object. */
    json send (const std::string& line)
    {
        const auto reply = replyLine (line);
        const std::string prefix = "input_monitor ";
        EXPECT_EQ (reply.rfind (prefix, 0), 0u) << reply;
        const auto parsed = json::parse (reply.substr (std::min (reply.size(), prefix.size())), nullptr, false);
        EXPECT_FALSE (parsed.is_discarded()) << "not JSON: " << reply;
        return parsed;
    }

    void blocks (int count, float level = 0.5f)
    {
        // Each block is 256 frames, so blocks (8) gives the 2048 frames the meter checks expect.
        // The level stays on the device after the call. A missing device ends only this function,
        // since ASSERT returns from the function it stands in.
        auto* device = dynamic_cast<host_test::FakeAudioDevice*> (manager.getCurrentAudioDevice());
        ASSERT_NE (device, nullptr);
        device->inputLevel = level;
        for (int i = 0; i < count; ++i)
            device->runBlock();
    }

    // Declared before the manager and so destroyed after it: the manager may hold a pointer to the
    // callback for as long as it lives.
    MultiDeviceCallback callback;
    juce::AudioDeviceManager manager;
};

// Take ids are 32 lower-case hex digits; InputTakeIdentities has an upper-case and a short one
// refused. The two differ so that one can stand for a take that is not the active one.
const std::string takeA = "0123456789abcdef0123456789abcdef";
const std::string takeB = "fedcba9876543210fedcba9876543210";

using InputMonitorCommands = host_test::JuceTest;
} // namespace

// Each refused open has to leave the monitor as if nothing were routed: channel -1, an empty mask
// and not active. A new Rig for each case keeps one case's device and routing out of the next.
TEST_F (InputMonitorCommands, OpenRefusalsLeaveTheMonitorClosed)
{
    struct Case
    {
        const char* name;
        juce::String type;
        host_test::FakeDeviceOptions device;
        std::string line;
        std::string error;
    };
    // The open_routes words are the header channel, the request id, the number of inputs, the
    // inputs themselves and the output pair. In "open_routes 2 5 2 2 5 0 1" that is channel 2,
    // request 5, two inputs, 2 and 5, and outputs 0 and 1. The inputs must ascend and include the
    // header channel, and the pair must start on an even output, so 1 2 is refused.
    const std::vector<Case> cases = {
        { "a device of another type", "ALSA", routed(), "open 0 1", "JACK device is not open" },
        { "a negative channel", "JACK", routed(), "open -1 2", "invalid input channel" },
        { "a channel beyond the inputs", "JACK", routed(), "open 8 3", "invalid input channel" },
        { "routes not ascending", "JACK", routed(), "open_routes 2 4 2 5 2 0 1", "invalid enabled channel configuration" },
        { "routes without the header channel", "JACK", routed(), "open_routes 3 5 2 2 5 0 1",
          "invalid enabled channel configuration" },
        { "an odd output pair", "JACK", routed(), "open_routes 2 5 2 2 5 1 2", "invalid enabled channel configuration" },
        { "text after the routes", "JACK", routed(), "open_routes 2 5 2 2 5 0 1 9", "invalid enabled channel configuration" },
        { "a listed input beyond the device", "JACK", routed(), "open_routes 2 5 2 2 9 0 1", "enabled channel is unavailable" },
        { "an output pair beyond the device", "JACK", routed(), "open_routes 2 5 2 2 5 2 3", "enabled channel is unavailable" },
        { "a device that drops an input", "JACK", routed (8, 2, 1), "open_routes 2 5 2 2 5 0 1",
          "requested JACK input was not opened" },
        { "a device error passes through, escaped", "JACK", routed (8, 2, 64, "input \"in 3\" is busy\nretry"), "open 2 7",
          "input \"in 3\" is busy\nretry" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig (c.type, c.device);
        const auto before = rig.callback.monitor.generation.load();
        const auto r = rig.send (c.line);
        // For the device error this also checks the escaping: the quotes and the line break travel
        // inside one reply line and must parse back to the same text.
        EXPECT_EQ (r["error"], c.error);
        EXPECT_EQ (r["inputChannel"], -1);
        EXPECT_EQ (r["active"], false);
        EXPECT_EQ (rig.callback.monitor.inputIndex.load(), -1);
        EXPECT_EQ (rig.callback.monitor.routedInputMask.load(), 0u);
        EXPECT_GT (rig.callback.monitor.generation.load(), before);
        EXPECT_EQ (rig.send ("enable 0 4")["error"], "input is not ready");
    }
}

// A JACK device on a busy server shows the channels it connected only once the server's notice of
// them has come through the message loop: the open looks again on later passes (and sets the device
// up again when even that reading came too early), and a request sent after it is answered after it.
TEST_F (InputMonitorCommands, AnOpenWaitsForChannelsThatComeUpOnALaterPass)
{
    struct Case
    {
        const char* name;
        host_test::FakeDeviceOptions device;
        std::string error;
        json enabledInputs;
        int inputIndex;
    };
    auto later = [] (host_test::FakeDeviceOptions device, int opensLateBeyondTheirLaterPass = 0) {
        device.channelsComeUpLater = true;
        device.opensLateBeyondTheirLaterPass = opensLateBeyondTheirLaterPass;
        return device;
    };
    // The index counts among the active inputs, so channel 5 of [2,5] has index 1. The dropping
    // device reports the one input it did bring up, [2], but channel 5 is missing and the index
    // stays -1.
    const std::vector<Case> cases = {
        { "the channels come up", later (routed()), "", json::parse ("[2,5]"), 1 },
        { "they come up only once the device is set up again", later (routed(), 1), "", json::parse ("[2,5]"), 1 },
        { "a device that drops an input", later (routed (8, 2, 1)), "requested JACK input was not opened",
          json::parse ("[2]"), -1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig ("JACK", c.device);
        host_test::StdoutCapture out;
        // Both lines are handed over with no pass of the message loop between them, so status
        // arrives while the open is still undecided and has to queue behind it.
        handleLines (rig.callback, rig.manager, { "open_routes 5 1 2 2 5 0 1", "status 5 2" });
        EXPECT_EQ (out.sofar(), "") << "nothing is answered before the channels had their chance";
        ASSERT_TRUE (host_test::pumpUntil ([&] { return printedReplies (out).size() >= 2; }, std::chrono::seconds (20)));
        out.finish();
        const auto replies = printedReplies (out);
        ASSERT_EQ (replies.size(), 2u);
        EXPECT_EQ (replies[0]["requestId"], 1);
        EXPECT_EQ (replies[0]["error"], c.error);
        EXPECT_EQ (replies[0]["enabledInputs"], c.enabledInputs);
        EXPECT_EQ (replies[1]["requestId"], 2) << "the later request is answered after the open";
        EXPECT_EQ (replies[1]["enabledInputs"], c.enabledInputs);
        EXPECT_EQ (rig.callback.monitor.inputIndex.load(), c.inputIndex);
    }
}

// The exact reply text: key order, number forms, escapes and the objects each action adds.
TEST_F (InputMonitorCommands, RepliesAreExactLines)
{
    // Gives the take step a home of its own, so its file stays out of the user's folders. Declared
    // before the rig, it outlives it.
    tovel_test::TempHome home;
    Rig rig;
    struct Step
    {
        const char* name;
        std::string line;
        int blocksBefore;
        std::string reply;
    };
    const std::string head = "input_monitor {\"requestId\":";
    const std::string versions = "\"inputRoutingVersion\":1,\"chainVersion\":1,\"rackVersion\":1,\"tuneVersion\":1,"
                                 "\"processingLatencyFrames\":0,\"sampleRate\":48000,\"analysisVersion\":1,";
    // The steps share one Rig and build on each other, so their order is part of what is expected.
    // The refused open moves the generation too, so adding or removing an open changes the
    // generation 4 in the meters. The status step runs 8 blocks of 256 frames first, which gives
    // frames and endFrame 2048, and the peak of 0.5 then stays in the later replies.
    const std::vector<Step> steps = {
        { "a refusal", "open 9 1", 0,
          head + "1,\"error\":\"invalid input channel\",\"active\":false,\"inputChannel\":-1," + versions
              + "\"peak\":0,\"enabledInputs\":[],\"outputPair\":[0,1]}" },
        { "the routes opened", "open_routes 2 5 2 2 5 0 1", 0,
          head + "5,\"error\":\"\",\"active\":false,\"inputChannel\":2," + versions
              + "\"peak\":0,\"enabledInputs\":[2,5],\"outputPair\":[0,1]}" },
        { "enabled", "enable 2 6", 0,
          head + "6,\"error\":\"\",\"active\":true,\"inputChannel\":2," + versions
              + "\"peak\":0,\"enabledInputs\":[2,5],\"outputPair\":[0,1]}" },
        { "status with both meters", "status 2 7", 8,
          head + "7,\"error\":\"\",\"active\":true,\"inputChannel\":2," + versions
              + "\"peak\":0.5,\"enabledInputs\":[2,5],\"outputPair\":[0,1],"
                "\"trackMeter\":{\"frames\":2048,\"generation\":4,\"endFrame\":2048,\"pkL\":0.125,\"pkR\":0.125,"
                "\"rmsL\":0.114836,\"rmsR\":0.114836},"
                "\"masterMeter\":{\"frames\":2048,\"generation\":4,\"endFrame\":2048,\"pkL\":0.125,\"pkR\":0.125,"
                "\"rmsL\":0.114836,\"rmsR\":0.114836}}" },
        { "an unknown action", "dance 2 8", 0,
          head + "8,\"error\":\"unknown input monitor action\",\"active\":true,\"inputChannel\":2," + versions
              + "\"peak\":0.5,\"enabledInputs\":[2,5],\"outputPair\":[0,1]}" },
        { "a take started", "take_start 2 9 " + takeA, 0,
          head + "9,\"error\":\"\",\"active\":true,\"inputChannel\":2," + versions
              + "\"peak\":0.5,\"enabledInputs\":[2,5],\"outputPair\":[0,1],\"take\":{\"id\":\"" + takeA
              + "\",\"pending\":true,\"path\":\"<path>\",\"complete\":false,\"frames\":0,\"sampleRate\":0,"
                "\"hasStart\":false,\"firstDeviceFrame\":0,\"endDeviceFrame\":0,\"generation\":0,"
                "\"sourceFailure\":0,\"storageFailure\":0}}" },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        rig.blocks (step.blocksBefore);
        auto reply = rig.replyLine (step.line);
        // The take's file name is a fresh UUID.
        const std::string pathKey = "\"path\":\"";
        // Swaps whatever stands between the quotes after the key for a fixed word. The length is
        // the position of the closing quote less the start of the value. A reply without a take
        // has no such key and is left alone.
        if (const auto at = reply.find (pathKey); at != std::string::npos)
            reply.replace (at + pathKey.size(), reply.find ('"', at + pathKey.size()) - at - pathKey.size(), "<path>");
        EXPECT_EQ (reply, step.reply);
    }
}

// Both values count positions among the active inputs, not device channels. With inputs 2 and 5
// open, channel 5 is at index 1 and the mask is binary 11, or 3, not bits 2 and 5.
TEST_F (InputMonitorCommands, OpenRoutesGivesTheIndexAmongActiveInputsAndTheirMask)
{
    {
        Rig rig;
        const auto r = rig.send ("open_routes 5 11 2 2 5 0 1");
        EXPECT_EQ (r["requestId"], 11);
        EXPECT_EQ (r["error"], "");
        EXPECT_EQ (r["inputChannel"], 5);
        EXPECT_EQ (r["enabledInputs"], json::parse ("[2,5]"));
        EXPECT_EQ (r["outputPair"], json::parse ("[0,1]"));
        EXPECT_EQ (r["sampleRate"], 48000);
        EXPECT_EQ (r["active"], false) << "opening grants no lease";
        EXPECT_EQ (rig.callback.monitor.inputIndex.load(), 1);
        EXPECT_EQ (rig.callback.monitor.routedInputMask.load(), 3u);
    }
    {
        Rig rig;
        const auto r = rig.send ("open 3 12");
        EXPECT_EQ (r["error"], "");
        EXPECT_EQ (r["enabledInputs"], json::parse ("[3]"));
        EXPECT_EQ (rig.callback.monitor.inputIndex.load(), 0);
        EXPECT_EQ (rig.callback.monitor.routedInputMask.load(), 1u);
    }
    {
        // 64 inputs fill the mask completely. Building it as one shifted left by the count, less
        // one, would not work here, because shifting a 64-bit value by 64 is undefined in C++.
        Rig rig ("JACK", routed (64, 4));
        std::string line = "open_routes 63 13 64";
        for (int c = 0; c < 64; ++c)
        {
            line += ' ';
            line += std::to_string (c);
        }
        line += " 2 3";
        const auto r = rig.send (line);
        EXPECT_EQ (r["error"], "");
        EXPECT_EQ (r["enabledInputs"].size(), 64u);
        EXPECT_EQ (r["outputPair"], json::parse ("[2,3]"));
        EXPECT_EQ (rig.callback.monitor.inputIndex.load(), 63);
        EXPECT_EQ (rig.callback.monitor.routedInputMask.load(), ~uint64_t { 0 }) << "all 64 inputs: every bit";
    }
}

TEST_F (InputMonitorCommands, TheLeaseIsGrantedRenewedAndExpires)
{
    Rig rig;
    auto& monitor = rig.callback.monitor;
    ASSERT_EQ (rig.send ("open 1 1")["error"], "");
    // A heartbeat extends a running lease but cannot start one, so before enable it is refused.
    EXPECT_EQ (rig.send ("heartbeat 1 2")["error"], "monitoring expired or muted; enable explicitly");
    auto r = rig.send ("enable 1 3");
    EXPECT_EQ (r["error"], "");
    EXPECT_EQ (r["active"], true);
    rig.blocks (4);
    EXPECT_EQ (rig.send ("analysis_on 1 4")["error"], "");
    r = rig.send ("heartbeat 1 5");
    EXPECT_EQ (r["error"], "");
    EXPECT_GT (r["peak"].get<double>(), 0.49);
    EXPECT_TRUE (r.contains ("deviceAnalysis")) << "telemetry while analysis is on";

    // As if 2.5 s passed since the last renewal.
    monitor.leaseDeadline.store (NativeMonitor::steadyNowMs() - 500);
    rig.blocks (2);
    r = rig.send ("heartbeat 1 6");
    EXPECT_EQ (r["error"], "monitoring expired or muted; enable explicitly");
    EXPECT_EQ (r["active"], false);
    EXPECT_FALSE (monitor.chain.isAnalysisEnabled());
    EXPECT_FALSE (r.contains ("deviceAnalysis"));
    ASSERT_TRUE (r.contains ("trackMeter")) << "a failed heartbeat still carries the meters";
    // The heartbeat with id 5 emptied the meters, so what is left is 2 blocks of 256 frames. The 4
    // earlier blocks must not be counted again.
    EXPECT_EQ (r["trackMeter"]["frames"], 512) << "the two blocks since the last drain";
    EXPECT_TRUE (r.contains ("masterMeter"));
    EXPECT_EQ (monitor.leaseDeadline.load(), 0u);

    EXPECT_EQ (rig.send ("enable 1 7")["active"], true) << "enable renews";
    EXPECT_EQ (rig.send ("heartbeat 1 8")["error"], "");
    r = rig.send ("stop 1 9");
    EXPECT_EQ (r["active"], false);
    EXPECT_EQ (r["inputChannel"], 1) << "stop keeps the routing";
    EXPECT_EQ (monitor.inputIndex.load(), 0);
}

TEST_F (InputMonitorCommands, StatusDrainsTheMeters)
{
    Rig rig;
    ASSERT_EQ (rig.send ("open 0 1")["error"], "");
    ASSERT_EQ (rig.send ("enable 0 2")["error"], "");
    rig.blocks (8);
    // A status takes the 8 blocks, 2048 frames, out of both meters at once, and their endFrame
    // values must agree. The second status has no new blocks to report and reads 0, endFrame
    // included.
    auto r = rig.send ("status 0 3");
    EXPECT_EQ (r["trackMeter"]["frames"], 2048);
    EXPECT_EQ (r["trackMeter"]["endFrame"], r["masterMeter"]["endFrame"]);
    EXPECT_EQ (r["trackMeter"]["generation"], rig.callback.monitor.generation.load());
    EXPECT_GT (r["masterMeter"]["pkL"].get<double>(), 0.0) << "the monitor is heard after its fade-in";
    EXPECT_GT (r["masterMeter"]["rmsL"].get<double>(), 0.0);
    EXPECT_FALSE (r.contains ("deviceAnalysis")) << "no telemetry while analysis is off";
    r = rig.send ("status 0 4");
    EXPECT_EQ (r["trackMeter"]["frames"], 0);
    EXPECT_EQ (r["masterMeter"]["frames"], 0);
    EXPECT_EQ (r["masterMeter"]["endFrame"], 0);
    EXPECT_FALSE (rig.send ("enable 0 5").contains ("trackMeter")) << "meters only for status and heartbeat";
}

TEST_F (InputMonitorCommands, RackMixAndEqSettings)
{
    Rig rig;
    // Eight bands of six numbers each, the tail that eq and chain both expect after their own
    // values.
    const std::string eqBands = " 0 1000 0 1 12 0 0 1000 0 1 12 0 0 1000 0 1 12 0 0 1000 0 1 12 0"
                                " 0 1000 0 1 12 0 0 1000 0 1 12 0 0 1000 0 1 12 0 0 1000 0 1 12 0";
    struct Case
    {
        const char* name;
        std::string line;
        std::string error;
    };
    // The cases share one Rig and run in order, and the error is all that is checked. Several
    // causes share one message, so the text alone does not tell which applied; each bad line
    // therefore breaks one thing. 40 stands where the accepted EQ has -3, and 1.6 is just above
    // the mix limit of 1.5.
    const std::vector<Case> cases = {
        { "an EQ", "eq 0 1 -3 0" + eqBands, "" },
        { "an EQ gain out of range", "eq 0 1 40 0" + eqBands, "invalid EQ settings or full monitor control queue" },
        { "an EQ cut short", "eq 0 1 0 0 0 1000", "invalid EQ settings or full monitor control queue" },
        { "a chain of one EQ", "chain 0 1 1 7 0 0 -1" + eqBands, "" },
        { "a chain with text left over", "chain 0 1 1 8 0 0 -1" + eqBands + " 5",
          "invalid native chain or full control queue" },
        { "a rack without tune refuses a tune device", "rack 0 1 1 9 2 0 0 0 0", "invalid native chain or full control queue" },
        { "an empty rack", "rack 0 1 0", "" },
        { "a mix", "mix 0 1 0.8 -0.5 1 0", "" },
        { "a mix with gain above 1.5", "mix 0 1 1.6 0 1 0", "invalid monitor mixer settings" },
        { "a mix cut short", "mix 0 1 1 0", "invalid monitor mixer settings" },
        { "an unknown action", "bogus 0 1", "unknown input monitor action" },
        { "no action at all", "", "unknown input monitor action" },
    };
    ASSERT_EQ (rig.send ("open 0 1")["error"], "");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (rig.send (c.line)["error"], c.error);
    }
    // The header is read word by word, so once x fails to read as a number, the 9 after it is not
    // taken as the request id.
    EXPECT_EQ (rig.send ("status")["requestId"], 0) << "a missing request id reads 0";
    EXPECT_EQ (rig.send ("status x 9")["requestId"], 0) << "an unreadable channel ends the header";
}

TEST_F (InputMonitorCommands, AnalysisTelemetryOfAnEq)
{
    Rig rig;
    ASSERT_EQ (rig.send ("open 0 1")["error"], "");
    ASSERT_EQ (rig.send ("enable 0 2")["error"], "");
    // One EQ with device id 7, the id the telemetry is checked for below. The first band differs
    // from the seven others in its third and last numbers.
    ASSERT_EQ (rig.send ("chain 0 3 1 7 0 0 -1 0 1000 6 1 12 1 0 1000 0 1 12 0 0 1000 0 1 12 0 0 1000 0 1 12 0"
                         " 0 1000 0 1 12 0 0 1000 0 1 12 0 0 1000 0 1 12 0 0 1000 0 1 12 0")["error"],
               "");
    ASSERT_EQ (rig.send ("analysis_on 0 4")["error"], "");
    rig.blocks (40);
    const auto r = rig.send ("status 0 5");
    ASSERT_TRUE (r.contains ("deviceAnalysis"));
    ASSERT_EQ (r["deviceAnalysis"].size(), 1u);
    const auto& a = r["deviceAnalysis"][0];
    EXPECT_EQ (a["device"], 7);
    EXPECT_EQ (a["generation"], rig.callback.monitor.generation.load());
    EXPECT_EQ (a["db"].size(), 2u);
    EXPECT_EQ (a["db"][0].size(), 128u);
    EXPECT_TRUE (r["compressorMeters"].is_array());
    EXPECT_TRUE (r["tuneMeters"].is_array());
    EXPECT_EQ (rig.send ("analysis_off 0 6")["error"], "");
    EXPECT_FALSE (rig.send ("status 0 7").contains ("deviceAnalysis"));
}

TEST_F (InputMonitorCommands, InputTakeIdentities)
{
    tovel_test::TempHome home;
    Rig rig;
    const auto folder = home.configHome() / "TovelSession" / "native-takes";
    const auto files = [&folder] {
        std::vector<std::filesystem::path> found;
        if (std::filesystem::exists (folder))
            for (const auto& e : std::filesystem::directory_iterator (folder))
                found.push_back (e.path());
        return found;
    };

    EXPECT_EQ (rig.send ("take_start 0 1 " + takeA)["error"], "enable owned JACK monitoring before recording");
    ASSERT_EQ (rig.send ("open 0 2")["error"], "");
    ASSERT_EQ (rig.send ("enable 0 3")["error"], "");
    // While the Studio driver owns the output, the take is meant for its writer; none is connected
    // in this rig, so the start is refused. The flag goes back to false for the takes below.
    rig.callback.studioDriver.outputOwned.store (true);
    EXPECT_EQ (rig.send ("take_start 0 4 " + takeA)["error"], "native Studio take writer is not connected");
    rig.callback.studioDriver.outputOwned.store (false);
    EXPECT_TRUE (files().empty());

    struct Step
    {
        const char* name;
        std::string line;
        std::string error;
        bool pending;
        size_t files;
    };
    std::string upper = takeA;
    upper[10] = 'A';
    // Expected state after each line, in order. The file count separates a start that repeats a
    // pending id, which answers success but makes no file, from a real one. A finished id is
    // remembered: stopping it again gives its result, starting it again is refused.
    const std::vector<Step> steps = {
        { "upper-case hex is refused", "take_start 0 5 " + upper, "invalid take identity", false, 0 },
        { "a short id is refused", "take_start 0 6 abc", "invalid take identity", false, 0 },
        { "a take starts", "take_start 0 7 " + takeA, "", true, 1 },
        { "the same id again while pending starts nothing", "take_start 0 8 " + takeA, "", true, 1 },
        { "another id while pending", "take_start 0 9 " + takeB, "another take is active", true, 1 },
        { "stopping another id", "take_stop 0 10 " + takeB, "take identity mismatch", true, 1 },
        { "the take stops", "take_stop 0 11 " + takeA, "", false, 1 },
        { "stopping it again answers its result", "take_stop 0 12 " + takeA, "", false, 1 },
        { "the finished id cannot start again", "take_start 0 13 " + takeA, "take already finalized", false, 1 },
        { "a new id starts a new take", "take_start 0 14 " + takeB, "", true, 2 },
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.name);
        // Renewed every step: a slow machine never lets the 2 s lease run out here.
        ASSERT_EQ (rig.send ("heartbeat 0 99")["error"], "");
        // These blocks run before the step's own line. The take starts on the third step, so the
        // blocks of steps four to seven land in it: 4 steps of 4 blocks of 256 frames, 4096 in
        // all.
        rig.blocks (4);
        const auto r = rig.send (s.line);
        EXPECT_EQ (r["error"], s.error);
        EXPECT_EQ (rig.callback.inputTake.inputTakePending, s.pending);
        EXPECT_EQ (files().size(), s.files);
        EXPECT_EQ (r.contains ("take"), s.error.empty()) << "a take object only with success";
        if (s.line.rfind ("take_stop 0 11", 0) == 0)
        {
            const auto& t = r["take"];
            EXPECT_EQ (t["id"], takeA);
            EXPECT_EQ (t["pending"], false);
            EXPECT_EQ (t["complete"], true);
            EXPECT_EQ (t["frames"], 16 * 256) << "the blocks of four steps";
            EXPECT_EQ (t["sampleRate"], 48000);
            EXPECT_EQ (t["hasStart"], true);
            EXPECT_EQ (t["endDeviceFrame"].get<uint64_t>() - t["firstDeviceFrame"].get<uint64_t>(), 16u * 256u);
            EXPECT_EQ (t["sourceFailure"], 0);
            EXPECT_EQ (std::filesystem::path (t["path"].get<std::string>()).parent_path(), folder);
            // A 58-byte header and one 4-byte sample per frame: 58 + 4096 * 4 = 16,442 bytes.
            EXPECT_EQ (std::filesystem::file_size (t["path"].get<std::string>()), 58u + 16u * 256u * 4u);
        }
    }

    // A reopen ends the pending take with a source failure.
    rig.blocks (2);
    // takeB is still pending from the last step. The open itself succeeds, and the take is
    // finished by it, with its result kept for a later take_stop.
    EXPECT_EQ (rig.send ("open 0 15")["error"], "");
    EXPECT_FALSE (rig.callback.inputTake.inputTakePending);
    EXPECT_EQ (rig.callback.inputTake.inputTakeResult.sourceFailure, 1u);
    const auto r = rig.send ("take_stop 0 16 " + takeB);
    EXPECT_EQ (r["take"]["complete"], false);
    EXPECT_EQ (r["take"]["sourceFailure"], 1);
}

TEST_F (InputMonitorCommands, AnExpiredLeaseFailsTheTake)
{
    tovel_test::TempHome home;
    Rig rig;
    ASSERT_EQ (rig.send ("open 0 1")["error"], "");
    ASSERT_EQ (rig.send ("enable 0 2")["error"], "");
    ASSERT_EQ (rig.send ("take_start 0 3 " + takeA)["error"], "");
    rig.blocks (2);
    rig.callback.monitor.leaseDeadline.store (NativeMonitor::steadyNowMs() - 500);
    // No block runs after the lease ran out, so take_stop itself must notice. The command
    // succeeds, and the failure is told in the take object: code 4 here, against 1 for a reopen.
    const auto r = rig.send ("take_stop 0 4 " + takeA);
    EXPECT_EQ (r["error"], "");
    EXPECT_EQ (r["take"]["sourceFailure"], 4) << "the lease no longer covers the take";
    EXPECT_EQ (r["take"]["complete"], false);
    EXPECT_EQ (r["active"], false);
}

TEST_F (InputMonitorCommands, AFailedTakeStartLeavesItsIdFree)
{
    tovel_test::TempHome home;
    Rig rig;
    ASSERT_EQ (rig.send ("open 0 1")["error"], "");
    ASSERT_EQ (rig.send ("enable 0 2")["error"], "");
    // A file where the take folder belongs.
    std::filesystem::create_directories (home.configHome());
    const auto blocker = home.configHome() / "TovelSession";
    std::ofstream (blocker) << "x";
    EXPECT_EQ (rig.send ("take_start 0 3 " + takeA)["error"], "cannot create take directory");
    EXPECT_FALSE (rig.callback.inputTake.inputTakePending);
    std::filesystem::remove (blocker);
    // The same id as in the failed attempt: a start that got no folder must not use its id up.
    const auto r = rig.send ("take_start 0 4 " + takeA);
    EXPECT_EQ (r["error"], "") << "the retry starts the take rather than calling it finalized";
    EXPECT_EQ (r["take"]["pending"], true);
}

TEST_F (InputMonitorCommands, ARefusedCaptureLeavesNoTakeFileBehind)
{
    tovel_test::TempHome home;
    Rig rig;
    const auto folder = home.configHome() / "TovelSession" / "native-takes";
    ASSERT_EQ (rig.send ("open 0 1")["error"], "");
    ASSERT_EQ (rig.send ("enable 0 2")["error"], "");
    // A device that lost its rate: the file is made, then the capture refuses it.
    rig.callback.deviceRate.store (0);
    EXPECT_EQ (rig.send ("take_start 0 3 " + takeA)["error"], "cannot create native take");
    EXPECT_FALSE (rig.callback.inputTake.inputTakePending);
    ASSERT_TRUE (std::filesystem::is_directory (folder));
    EXPECT_TRUE (std::filesystem::is_empty (folder)) << "the refused take's file was removed";
    rig.callback.deviceRate.store (48000);
    EXPECT_EQ (rig.send ("take_start 0 4 " + takeA)["error"], "");
    EXPECT_FALSE (std::filesystem::is_empty (folder));
}

/** The shared engine's callback on the real JACK device of a private server. */
struct JackRig
{
    // Member order matters: the server is up before anything connects and, as members are
    // destroyed in reverse, goes last. The manager goes before the callback it may point to.
    tovel_test::JackServer jack { 48000, 256 };
    tovel_test::ScopedEnv env;
    MultiDeviceCallback callback;
    juce::AudioDeviceManager manager;
    bool ready = false;

    JackRig()
    {
        if (! jack.running())
            return;
        // Must come before the device types are looked up, so that the JACK type talks to the
        // private server and not to one already running on the machine.
        env.set ("JACK_DEFAULT_SERVER", jack.name());
        manager.getAvailableDeviceTypes();
        manager.setCurrentAudioDeviceType ("JACK", true);
        ready = manager.initialise (0, 2, nullptr, false).isEmpty() && manager.getCurrentAudioDevice() != nullptr;
        manager.addAudioCallback (&callback);
    }
    ~JackRig()
    {
        manager.removeAudioCallback (&callback);
        manager.closeAudioDevice();
    }

    /** The reply to one line, answered as the engine answers it (a JACK device may show the
        channels it connected only on a later pass of the message loop); null when none came. */
    json send (const std::string& line)
    {
        // A capture for each line, so the first reply found belongs to this line. On a timeout the
        // null object has no matching fields, and the caller's checks fail instead of the test
        // hanging.
        host_test::StdoutCapture out;
        handleLines (callback, manager, { line });
        if (! host_test::pumpUntil ([&] { return ! printedReplies (out).empty(); }, std::chrono::seconds (20)))
            return {};
        out.finish();
        return printedReplies (out).front();
    }

    /** Runs the message loop until the device has processed this many more frames. */
    bool waitFrames (uint64_t frames)
    {
        // Counts from the call, not from zero, so it can be used again and again in a test. The
        // frames come from the JACK thread, while the message loop runs here.
        const auto start = callback.monitor.framesProcessed.load();
        return host_test::pumpUntil ([&] { return callback.monitor.framesProcessed.load() >= start + frames; });
    }
};

TEST_F (InputMonitorCommands, OpensAnInputOfTheJackServer)
{
    JackRig rig;
    ASSERT_TRUE (rig.ready);
    auto r = rig.send ("open 1 1");
    EXPECT_EQ (r["error"], "");
    EXPECT_EQ (r["enabledInputs"], json::parse ("[1]"));
    EXPECT_EQ (r["outputPair"], json::parse ("[0,1]"));
    EXPECT_EQ (rig.callback.monitor.inputIndex.load(), 0);
    EXPECT_EQ (rig.callback.monitor.routedInputMask.load(), 1u);
    ASSERT_EQ (rig.send ("enable 1 2")["error"], "");
    EXPECT_TRUE (rig.waitFrames (2048));
    r = rig.send ("status 1 3");
    EXPECT_EQ (r["sampleRate"], 48000);
    EXPECT_GT (r["trackMeter"]["frames"].get<uint64_t>(), 0u) << "blocks of the JACK thread were metered";
    EXPECT_EQ (r["active"], true);
}

/** The samples of a mono take file, when its header describes exactly them. */
std::vector<float> takeSamples (const std::string& path)
{
    // The layout these offsets expect is a 58-byte header with the data tag at byte 50, its size
    // at 54 and samples from 58. A size that does not match the file exactly gives an empty list,
    // which continuesTheSignal counts as a failure. memcpy is used since the fields need not be
    // aligned.
    const std::string bytes = tovel_test::read_file (path);
    uint32_t dataBytes = 0;
    if (bytes.size() < 58 || bytes.compare (50, 4, "data") != 0)
        return {};
    std::memcpy (&dataBytes, bytes.data() + 54, 4);
    if (bytes.size() != 58 + (size_t) dataBytes)
        return {};
    std::vector<float> samples (dataBytes / 4);
    std::memcpy (samples.data(), bytes.data() + 58, dataBytes);
    return samples;
}

/** The samples are one unbroken run of the source's signal. */
bool continuesTheSignal (const std::vector<float>& samples)
{
    if (samples.empty())
        return false;
    // The first sample tells where in the signal the take begins; a negative answer means it is no
    // sample of the signal. From there each sample must be equal, without a tolerance: with a
    // start at 100, sample 3 has to be sampleAt (103), so one lost or doubled sample breaks the
    // run.
    const int first = tovel_test::JackSource::phaseOf (samples[0]);
    if (first < 0)
        return false;
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i] != tovel_test::JackSource::sampleAt ((uint64_t) first + i))
            return false;
    return true;
}

TEST_F (InputMonitorCommands, AnInputTakeRecordsWhatAJackClientPlaysUntilStoppedOrTheLeaseEnds)
{
    tovel_test::TempHome home;
    JackRig rig;
    ASSERT_TRUE (rig.ready);
    ASSERT_EQ (rig.send ("open 1 1")["error"], "");
    // Started after the open, because it connects to an input port of the engine's JACK client.
    // JUCE numbers ports from 1, so channel 1 is in_2.
    tovel_test::JackSource source (rig.jack.name());
    ASSERT_TRUE (source.ok());
    ASSERT_TRUE (source.connectTo ("JUCEJack.*:in_2")) << "the engine's input of channel 1";
    ASSERT_EQ (rig.send ("enable 1 2")["error"], "");
    // The take must not begin in silence, ahead of the signal, or its first sample could not be
    // placed.
    ASSERT_TRUE (host_test::pumpUntil ([&] { return rig.callback.monitor.peak() > 0.0f; })) << "the signal arrives";

    ASSERT_EQ (rig.send ("take_start 1 3 " + takeA)["error"], "");
    // Half a second at 48,000 frames per second, well inside the 2 s lease from enable.
    ASSERT_TRUE (rig.waitFrames (24000));
    auto r = rig.send ("take_stop 1 4 " + takeA)["take"];
    EXPECT_EQ (r["complete"], true);
    EXPECT_EQ (r["sourceFailure"], 0);
    EXPECT_GE (r["frames"].get<uint64_t>(), 24000u);
    EXPECT_EQ (r["endDeviceFrame"].get<uint64_t>() - r["firstDeviceFrame"].get<uint64_t>(), r["frames"].get<uint64_t>());
    auto samples = takeSamples (r["path"]);
    EXPECT_EQ (samples.size(), r["frames"].get<size_t>());
    // A cycle the server ran late loses or repeats a block before the engine sees it.
    if (source.xruns() == 0)
    {
        EXPECT_TRUE (continuesTheSignal (samples)) << "every sample as it was played, none lost or doubled";
    }

    // No heartbeat: the lease runs out 2 s after "enable" and ends the take there.
    ASSERT_EQ (rig.send ("take_start 1 5 " + takeB)["error"], "");
    ASSERT_TRUE (host_test::pumpUntil ([&] { return ! rig.callback.monitor.isActive(); }, std::chrono::seconds (10)));
    // Lets blocks run on after the lease ended; if the take still accepted them, its length would
    // show it.
    ASSERT_TRUE (rig.waitFrames (4096));
    r = rig.send ("take_stop 1 6 " + takeB)["take"];
    EXPECT_EQ (r["sourceFailure"], 4);
    EXPECT_EQ (r["complete"], false);
    const auto frames = r["frames"].get<uint64_t>();
    EXPECT_GT (frames, 0u);
    // 2 s at 48,000 is 96,000 frames. The take started after enable, so it can only get what was
    // left of the lease.
    EXPECT_LE (frames, 96000u) << "nothing recorded past the lease";
    samples = takeSamples (r["path"]);
    EXPECT_EQ (samples.size(), frames);
    if (source.xruns() == 0)
    {
        EXPECT_TRUE (continuesTheSignal (samples));
    }
}
