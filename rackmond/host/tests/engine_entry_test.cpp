// rackmond's command line: modes, options, exit codes with their error line, the inspector's
// JSON and the per-track engine's start-up lines on a real JACK server.
#include "FakeAudioDevice.h"
#include "HostTestSupport.h"

#include "rackmond/base/JsonEscape.h"
#include "rackmond/host/device/DeviceBuffer.h"
#include "rackmond/host/entry/ServeOptions.h"
#include "test_support/ChildProcess.h"
#include "test_support/FileText.h"
#include "test_support/JackServer.h"
#include "test_support/TempHome.h"

#include <nlohmann/json.hpp>

#include <csignal>

#include <vector>

using namespace std::chrono_literals;
using host_test::bundle;
using host_test::rackmond;

namespace
{
// Builds the expected line with the JSON library rather than the engine's own escaping, so a
// mistake in that escaping shows up as a difference.
std::string errorLine (const std::string& text)
{
    return nlohmann::json ({ { "error", text } }).dump() + "\n";
}

// One run of the program: its arguments without the program name, and everything it must print on
// both streams.
struct ArgCase
{
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    std::string stderrText; // exact standard-error text
    std::string stdoutText; // exact standard-output text
};

// Runs the real program once per row. Code 1 is wrong usage, 2 a missing file, and 3 a path that
// yields no plug-in; each comes with one JSON line on standard error and nothing on standard
// output.
TEST (EngineCommandLine, ExitCodesAndTheirErrorLines)
{
    // The path itself holds one quote, one backslash and one space; the doubled characters are C++
    // escapes.
    const std::string odd = "/nonexistent/qu\"ote\\back slash.vst3";
    // Ends before unique_id, whose value the test does not fix, so the output is compared by its
    // beginning.
    const std::string synthJson =
        R"([{"name":"TovelTestSynth","vendor":"Tovel Test Works","version":"1.2.3","category":"Instrument|Synth","format":"VST3",)";
    const std::vector<ArgCase> cases = {
        { "no arguments are the usage error", {}, 1, errorLine ("usage: rackmond <path> | rackmond serve <path>"), "" },
        { "serve alone is the serve usage error", { "serve" }, 1,
          errorLine ("usage: rackmond serve <path>|--multi [--parent-hwnd N]"), "" },
        { "a missing path exits 2", { "/nonexistent/Thing.vst3" }, 2,
          errorLine ("file does not exist: /nonexistent/Thing.vst3"), "" },
        { "quotes and backslashes in a path stay valid JSON", { odd }, 2, errorLine ("file does not exist: " + odd), "" },
        { "a bundle folder without classes exits 3", { bundle ("TovelEmpty") }, 3,
          errorLine ("no VST3 sub-plugins found in " + bundle ("TovelEmpty")), "" },
        { "serving a missing bundle is a failed load", { "serve", "/nonexistent/Thing.vst3", "--audio-port", "1" }, 3,
          errorLine ("no VST3 sub-plugins found"), "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::vector<std::string> argv { rackmond() };
        argv.insert (argv.end(), c.args.begin(), c.args.end());
        const auto result = tovel_test::runProgram (argv, {}, 30s);
        EXPECT_EQ (result.exitCode, c.exitCode);
        EXPECT_EQ (result.err, c.stderrText);
        EXPECT_EQ (result.out, c.stdoutText);
        // accept() reports bad JSON as false instead of throwing, so one broken line does not stop
        // the remaining rows.
        EXPECT_TRUE (nlohmann::json::accept (result.err));
    }

    // The inspector of an instrument and an effect served as an instrument both succeed.
    const auto inspected = tovel_test::runProgram ({ rackmond(), bundle ("TovelTestSynth") }, {}, 30s);
    EXPECT_EQ (inspected.exitCode, 0);
    EXPECT_EQ (inspected.out.rfind (synthJson, 0), 0u) << inspected.out;
    EXPECT_EQ (inspected.err, "");

    // The text "quit" is fed through standard input, so the engine ends by itself. The expected
    // output is complete: the ready line with the requested 22050 Hz, one latency line, and
    // nothing after it.
    const auto effectAsInstrument = tovel_test::runProgram (
        { rackmond(), "serve", bundle ("TovelTestFx"), "--audio-port", "1", "--sample-rate", "22050" }, "quit\n", 30s);
    EXPECT_EQ (effectAsInstrument.exitCode, 0);
    EXPECT_EQ (effectAsInstrument.out,
               R"({"ready":true,"sched":1,"sprint":1,"stream":2,"recat":1,"sample_rate":22050,"buffer_size":512,)"
               R"("plugin_name":"TovelTestFx","editor_width":320,"editor_height":240})"
               "\nlatency 0\n");
}

// Key names and their order are part of what is checked, as well as the values, for plug-ins with
// different bus layouts.
TEST (EngineCommandLine, InspectorPrintsTheNineKeysOfEveryTestPlugin)
{
    struct Expected
    {
        const char* bundleName;
        const char* category;
        int inputs;
        int outputs;
        bool instrument;
    };
    const std::vector<Expected> plugins = {
        { "TovelTestSynth", "Instrument|Synth", 0, 2, true },
        { "TovelTestFx", "Fx", 2, 2, false },
        { "TovelTestMonoFx", "Fx", 1, 1, false },
        { "TovelTestNoInputFx", "Fx|Generator", 0, 2, false },
        // Buses declared but off count for nothing.
        { "TovelTestIdleInputSynth", "Instrument|Synth", 0, 2, true },
        { "TovelTestMidiOnly", "Fx", 0, 0, false },
    };
    for (const auto& p : plugins)
    {
        SCOPED_TRACE (p.bundleName);
        const auto result = tovel_test::runProgram ({ rackmond(), bundle (p.bundleName) }, {}, 30s);
        ASSERT_EQ (result.exitCode, 0) << result.err;
        // The ordered variant keeps the keys as they were printed. The plain json type sorts them
        // by name, which would hide a changed order and break the comparison of the dump below.
        const auto array = nlohmann::ordered_json::parse (result.out);
        EXPECT_EQ (array.dump() + "\n", result.out) << "one compact line";
        ASSERT_EQ (array.size(), 1u);
        const auto& entry = array[0];
        std::vector<std::string> keys;
        for (const auto& item : entry.items())
            keys.push_back (item.key());
        EXPECT_EQ (keys, (std::vector<std::string> { "name", "vendor", "version", "category", "format", "unique_id",
                                                     "num_inputs", "num_outputs", "is_instrument" }));
        EXPECT_EQ (entry["name"], p.bundleName);
        EXPECT_EQ (entry["vendor"], "Tovel Test Works");
        EXPECT_EQ (entry["version"], "1.2.3");
        EXPECT_EQ (entry["category"], p.category);
        EXPECT_EQ (entry["format"], "VST3");
        // The number itself is left open; it has to be an integer other than 0.
        EXPECT_TRUE (entry["unique_id"].is_number_integer());
        EXPECT_NE (entry["unique_id"], 0);
        EXPECT_EQ (entry["num_inputs"], p.inputs);
        EXPECT_EQ (entry["num_outputs"], p.outputs);
        EXPECT_EQ (entry["is_instrument"], p.instrument);
    }
}

// Checks the parser alone, without starting an engine. An option that is absent or unreadable
// comes out as 0.
TEST (EngineCommandLine, ServeOptionsAreNameValuePairs)
{
    struct Case
    {
        const char* what;
        std::vector<const char*> words; // after the program name
        int buffer;
        double rate;
        int port;
    };
    // After an unknown word the parser moves on by one word, so "x" does not swallow --buffer.
    // Numbers are read up to the first character that does not fit: "44100.5hz" gives 44100.5 and
    // "9x" gives 9. Values outside int's range stop at its ends, where wrapping 2^64 + 5 would
    // have given 5.
    const std::vector<Case> cases = {
        { "a name without a value parses nothing", { "serve", "p", "--buffer" }, 0, 0.0, 0 },
        { "three words are too few for options", { "serve", "p", "--buffer", }, 0, 0.0, 0 },
        { "an unknown word is skipped alone", { "serve", "p", "x", "--buffer", "128" }, 128, 0.0, 0 },
        { "a repeated option overwrites", { "serve", "p", "--buffer", "64", "--buffer", "512" }, 512, 0.0, 0 },
        { "a leading number is read", { "serve", "--multi", "--sample-rate", "44100.5hz", "--audio-port", "9x" }, 0,
          44100.5, 9 },
        { "unreadable values are 0", { "serve", "p", "--sample-rate", "fast", "--buffer", "big" }, 0, 0.0, 0 },
        { "a negative buffer is kept for the device to clamp", { "serve", "p", "--buffer", "-5" }, -5, 0.0, 0 },
        { "--parent-hwnd is read and ignored", { "serve", "p", "--parent-hwnd", "123456789012", "--buffer", "32" }, 32,
          0.0, 0 },
        { "a buffer past int's range is the largest int", { "serve", "p", "--buffer", "99999999999" }, INT32_MAX, 0.0, 0 },
        { "a port below it is the smallest", { "serve", "p", "--audio-port", "-99999999999" }, 0, 0.0, INT32_MIN },
        { "digits past 64 bits end the number, never wrap it (2^64 + 5)",
          { "serve", "p", "--buffer", "18446744073709551621", "--audio-port", "-18446744073709551621" }, INT32_MAX, 0.0,
          INT32_MIN },
        { "a last name without its value reads nothing past the words",
          { "serve", "p", "--sample-rate", "48000", "--buffer" }, 0, 48000.0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::vector<const char*> argv { "rackmond" };
        argv.insert (argv.end(), c.words.begin(), c.words.end());
        // Counted before the extra word is added. A parser that looked past argc would return a
        // buffer of 64 in the rows that end in --buffer, where 0 is expected.
        const int argc = (int) argv.size();
        argv.push_back ("64"); // in memory after the last word, but not one of them
        const auto options = parseServeOptions (argc, argv.data());
        EXPECT_EQ (options.buffer, c.buffer);
        EXPECT_DOUBLE_EQ (options.sampleRate, c.rate);
        EXPECT_EQ (options.audioPort, c.port);
    }
}

TEST (EngineCommandLine, JsonEscapeCoversControlsQuotesAndKeepsUtf8)
{
    EXPECT_EQ (jsonEscape ("a\"b\\c"), "a\\\"b\\\\c");
    EXPECT_EQ (jsonEscape ("\b\t\n\f\r"), "\\b\\t\\n\\f\\r");
    // The length is given explicitly so that exactly these two bytes are passed; 0x1f is the last
    // control character before the space.
    EXPECT_EQ (jsonEscape (std::string ("\x01\x1f", 2)), "\\u0001\\u001f");
    EXPECT_EQ (jsonEscape ("\xF0\x9F\x8E\xB9 synth"), "\xF0\x9F\x8E\xB9 synth") << "outside the BMP, unchanged";
}

using DeviceBufferChoice = host_test::JuceTest;

// The request is first limited to 32 to 8192, then the smallest offered size that is not below it
// wins. So 300 becomes 512, and 1 becomes 32 even though 16 is offered. If no size is large enough
// the largest is taken: 4096 with 64 and 128 on offer gives 128.
TEST_F (DeviceBufferChoice, SmallestSizeNotBelowTheClampedRequest)
{
    struct Case
    {
        const char* what;
        juce::Array<int> sizes;
        int requested;
        int expected;
    };
    const juce::Array<int> common { 64, 128, 256, 512, 1024, 2048, 4096, 8192 };
    const std::vector<Case> cases = {
        { "the default request of 256", common, 256, 256 },
        { "a request between sizes rounds up", common, 300, 512 },
        { "20000 is treated as 8192", common, 20000, 8192 },
        { "a tiny request is clamped to 32 first", { 16, 32, 48 }, 1, 32 },
        { "above every size takes the largest", { 64, 128 }, 4096, 128 },
        { "a device without sizes stays as it is", {}, 256, 512 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::AudioDeviceManager manager;
        // One device with the case's sizes, to see which one applyDeviceBuffer picks.
        host_test::FakeDeviceOptions device;
        device.name = "sizes";
        device.outputNames = { "L", "R" };
        device.bufferSizes = c.sizes;
        device.defaultBufferSize = c.sizes.isEmpty() ? 512 : c.sizes[0];
        manager.addAudioDeviceType (
            std::make_unique<host_test::FakeDeviceType> ("Sizes", std::vector<host_test::FakeDeviceOptions> { device }));
        manager.setCurrentAudioDeviceType ("Sizes", true);
        juce::AudioDeviceManager::AudioDeviceSetup setup;
        setup.outputDeviceName = "sizes";
        // Starts the device at its last listed size, so a row such as 256 has to bring it down
        // from 8192 and cannot pass by doing nothing.
        setup.bufferSize = c.sizes.isEmpty() ? 512 : c.sizes.getLast();
        // JUCE returns an error text here; an empty one means the device opened.
        ASSERT_TRUE (manager.setAudioDeviceSetup (setup, true).isEmpty());
        ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
        applyDeviceBuffer (manager, c.requested);
        EXPECT_EQ (manager.getCurrentAudioDevice()->getCurrentBufferSizeSamples(), c.expected);
    }
    juce::AudioDeviceManager empty;
    applyDeviceBuffer (empty, 256); // no current device: nothing to do
}

// The engine asks for 44100 Hz while the server runs at 48000. The ready line has to give what the
// device really uses, 48000 Hz and 256 samples.
TEST (PerTrackEngine, ReadyAndLatencyLinesOnTheJackServer)
{
    tovel_test::JackServer jack (48000, 256);
    ASSERT_TRUE (jack.running());
    tovel_test::TempHome home;
    // The variable makes the test synth report 64 samples of latency, which the engine prints on
    // the line after the ready line.
    tovel_test::ChildProcess engine ({ rackmond(), "serve", bundle ("TovelTestSynth"), "--sample-rate", "44100" },
                                     { jack.envEntry(), "TOVEL_TEST_LATENCY=64" });
    const auto ready = engine.readLine (20s);
    ASSERT_TRUE (ready.has_value()) << engine.stderrText();
    EXPECT_EQ (*ready, R"({"ready":true,"sched":1,"sprint":1,"stream":2,"recat":1,"sample_rate":48000,)"
                       R"("buffer_size":256,"plugin_name":"TovelTestSynth","editor_width":320,"editor_height":240})");
    EXPECT_EQ (engine.readLine (5s), std::optional<std::string> ("latency 64"));
    engine.closeStdin(); // end of input ends the engine like "quit"
    EXPECT_EQ (engine.wait (10s), std::optional<int> (0)) << engine.stderrText();
}

// With no device to dictate them, the ready line shows the requested 32000 Hz and a buffer of 512.
TEST (PerTrackEngine, WithoutADeviceTheRequestedRateAnd512)
{
    // Declared before the engine, so the configuration file outlives the process that is pointed
    // to it.
    tovel_test::TempDir dir;
    const auto emptyAlsa = dir.write ("asound.conf", "");
    // No JACK server under that name and an ALSA without devices: the engine runs deviceless.
    tovel_test::ChildProcess engine ({ rackmond(), "serve", bundle ("TovelTestSynth"), "--sample-rate", "32000" },
                                     { "JACK_DEFAULT_SERVER=tovel-no-such-server", "ALSA_CONFIG_PATH=" + emptyAlsa.string() });
    const auto ready = engine.readLine (20s);
    ASSERT_TRUE (ready.has_value()) << engine.stderrText();
    const auto line = nlohmann::json::parse (*ready);
    EXPECT_EQ (line["sample_rate"], 32000);
    EXPECT_EQ (line["buffer_size"], 512);
    EXPECT_TRUE (engine.writeLine ("quit"));
    EXPECT_EQ (engine.wait (10s), std::optional<int> (0));
}
} // namespace

namespace
{
// The shared engine starts without a plug-in, so its ready line has no plug-in name or editor
// size. No rate is requested either, and the values come from the server.
TEST (SharedEngine, ReadyLineOnTheJackServerThenQuit)
{
    tovel_test::JackServer jack (48000, 256);
    ASSERT_TRUE (jack.running());
    tovel_test::ChildProcess engine ({ rackmond(), "serve", "--multi", "--parent-hwnd", "7" }, { jack.envEntry() });
    const auto ready = engine.readLine (20s);
    ASSERT_TRUE (ready.has_value()) << engine.stderrText();
    EXPECT_EQ (*ready, R"({"ready":true,"multi":1,"sched":1,"native_master":1,"lead":1,"mbcast":1,"recat":1,)"
                       R"("sample_rate":48000,"buffer_size":256})");
    EXPECT_TRUE (engine.writeLine ("quit"));
    EXPECT_EQ (engine.wait (10s), std::optional<int> (0));
}
} // namespace

namespace
{
// An engine whose audio device does not open (its JACK server stopped where it stands, as a server
// hung inside would be) starts its own program again in place: once the server goes on, the same
// process comes up with its ready line; a server that never does ends it with the device's error
// and exit code before its parent's 30 s wait for the ready line is out.
TEST (EngineDeviceDeadline, AnEngineWhoseDeviceHangsStartsAgainThenGivesUpWithTheDeviceError)
{
    // Compared as exact text. It is also the mark by which the test knows that the first try has
    // ended and the second has begun.
    const std::string restarted = "[rackmond] audio device: did not open within 10 s (its driver hung); "
                                  "starting the engine again, try 2 of 2";
    struct Case
    {
        const char* what;
        std::vector<std::string> args;
        bool serverGoesOn;
    };
    const Case cases[] = {
        { "per-track engine, server goes on", { "serve", bundle ("TovelTestSynth") }, true },
        { "shared engine, server goes on", { "serve", "--multi" }, true },
        { "shared engine, server stays stopped", { "serve", "--multi" }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each row has its own server, so a frozen one cannot affect the next row.
        tovel_test::JackServer jack (48000, 256);
        ASSERT_TRUE (jack.running());
        tovel_test::TempHome home;
        // Frozen only after it is known to run and before the engine starts, so the engine meets a
        // server that exists but does not answer.
        jack.freeze (true);
        std::vector<std::string> argv { rackmond() };
        argv.insert (argv.end(), c.args.begin(), c.args.end());
        tovel_test::ChildProcess engine (argv, { jack.envEntry() });
        // Taken as soon as the engine is started, because the parent's 30 s for the ready line
        // cover both tries together.
        const auto started = std::chrono::steady_clock::now();
        const auto toldAgain = [&] { return engine.stderrText().find (restarted) != std::string::npos; };
        // The message is due after about 10 s. The loop also stops if the engine ends or 20 s
        // pass, and the assertion below then shows what it had printed.
        while (! toldAgain() && engine.running() && std::chrono::steady_clock::now() - started < 20s)
            std::this_thread::sleep_for (50ms);
        ASSERT_TRUE (toldAgain()) << engine.stderrText();
        if (! c.serverGoesOn)
        {
            // Waits for what is left of the 30 s. The second try gives up about 20 s after the
            // start, so no ready line may appear, and the engine must then end with code 4.
            EXPECT_EQ (engine.readLine (std::chrono::duration_cast<std::chrono::milliseconds> (30s - (std::chrono::steady_clock::now() - started))), std::nullopt);
            EXPECT_EQ (engine.wait (5s), std::optional<int> (4));
            const auto said = engine.stderrAll();
            // Keeps what follows the restart message: the newline that ends it, then the final
            // error line. The expected text gets that same newline put in front.
            const auto afterTry = said.substr (said.find (restarted) + restarted.size());
            EXPECT_EQ (afterTry, errorLine ("audio device: did not open within 10 s (its driver hung)").insert (0, 1, '\n'));
            // Set going again before the server object goes out of scope at the end of this pass.
            jack.freeze (false);
            continue;
        }
        // Released only after the restart message, so the first try has certainly failed and it is
        // the second that finds a working server.
        jack.freeze (false);
        const auto ready = engine.readLine (25s);
        ASSERT_TRUE (ready.has_value()) << engine.stderrText();
        const auto line = nlohmann::json::parse (*ready);
        EXPECT_EQ (line["ready"], true);
        EXPECT_EQ (line["sample_rate"], 48000); // the JACK server's device, not a deviceless start
        // Still the engine by name, to whoever looks for it among the parent's children.
        EXPECT_EQ (tovel_test::read_file_if_present ("/proc/" + std::to_string (engine.pid()) + "/comm"), std::optional<std::string> ("rackmond\n"));
        EXPECT_TRUE (engine.writeLine ("quit"));
        EXPECT_EQ (engine.wait (10s), std::optional<int> (0)) << engine.stderrText();
        // One new try, and the protocol is back on standard output for it: nothing went to stderr
        // but the one line.
        const auto said = engine.stderrAll();
        // The message is known to be present, so finding it at the same place from both ends means
        // that it was printed once.
        EXPECT_EQ (said.find (restarted), said.rfind (restarted));
        EXPECT_EQ (said.find ("{\"ready\""), std::string::npos) << said;
    }
}

// A request to end that arrives during the first try must win over the restart, which would
// otherwise bring up an engine that nobody wants any more.
TEST (EngineDeviceDeadline, AnEngineToldToEndWhileItsDeviceHangsEndsRatherThanStartingAgain)
{
    tovel_test::JackServer jack (48000, 256);
    ASSERT_TRUE (jack.running());
    tovel_test::TempHome home;
    jack.freeze (true);
    tovel_test::ChildProcess engine ({ rackmond(), "serve", "--multi" }, { jack.envEntry() });
    // Told to end less than the end thread's 1.5 s before the device's deadline: a new try would
    // forget the signal and run on.
    std::this_thread::sleep_for (9500ms);
    // An engine that had already ended would make the rest of the test meaningless.
    ASSERT_TRUE (engine.running()) << engine.stderrText();
    ASSERT_EQ (::kill (engine.pid(), SIGTERM), 0);
    // The server is still frozen during this wait, so the engine has to end without any help from
    // it.
    const auto code = engine.wait (10s);
    // Comes before the assertion, which would leave the function on failure with the server still
    // frozen.
    jack.freeze (false);
    ASSERT_TRUE (code.has_value()) << "still running 10 s after SIGTERM";
    // Either path may finish first: the device deadline gives 4, the signal 128 + 15 = 143.
    EXPECT_TRUE (*code == 4 || *code == 128 + SIGTERM) << *code;
    EXPECT_EQ (engine.stderrAll().find ("starting the engine again"), std::string::npos) << engine.stderrAll();
}
} // namespace
