// The offline effect-chain worker as the bridge sees it: `rackmond audio-insert` fed one JSON
// request a line, answering each with one "insert " line, run over our test plug-ins.
#include "HostTestSupport.h"

#include "test_support/ChildProcess.h"
#include "test_support/Eventually.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace
{
using json = nlohmann::json;
using namespace std::chrono_literals;

// Frames in one block. A block is interleaved stereo, so it holds 2048 * 2 = 4096 floats, or
// 16,384 bytes before encoding. Left samples sit at 2 * n and right samples at 2 * n + 1
// throughout these tests.
constexpr int frames = 2048;

std::string bundle (const char* name)
{
    return std::string (TOVEL_TEST_PLUGIN_DIR) + "/" + name + ".vst3";
}

/** One worker process with the protocol's request/reply pairing. */
class Worker
{
public:
    // The entries of env are "NAME=value" settings for the child process, which is how a test
    // switches the plug-in fixtures into a special behaviour without touching its own environment.
    explicit Worker (const std::vector<std::string>& env = {})
        : child ({ host_test::rackmond(), "audio-insert" }, env)
    {
    }

    /** Sends one line and returns the one reply object (null when none came). */
    json askLine (const std::string& line)
    {
        EXPECT_TRUE (child.writeLine (line));
        // A missing reply is reported as a failure together with the worker's stderr, so a crash
        // or hang shows its cause here and not as a puzzling mismatch later in the test.
        const auto reply = child.readLine (60s);
        if (! reply.has_value())
        {
            ADD_FAILURE() << "no reply to " << line.substr (0, 120) << "\nstderr: " << child.stderrText();
            return {};
        }
        // The prefix is seven characters long, hence substr (7). Parsing is told not to throw, so
        // text that is not JSON comes back as a discarded value, which keysOf turns into an empty
        // set.
        EXPECT_EQ (reply->rfind ("insert ", 0), 0u) << *reply;
        return json::parse (reply->substr (7), nullptr, false);
    }

    json ask (const json& request) { return askLine (request.dump()); }

    /** Ends the input and expects the worker to take its chain down and exit with 0. */
    void finish (const std::string& what)
    {
        // End of input is the signal to shut down, so it has to come before the wait. No request
        // can be sent through this object afterwards.
        child.closeStdin();
        EXPECT_EQ (child.wait (30s), 0) << what << "\nstderr: " << child.stderrText();
    }

    // Public because some tests need more than request and reply pairs: the raw reply text, writes
    // without a line feed, or the process id.
    tovel_test::ChildProcess child;
};

/** One plug-in of a chain under test: its bundle and the state it loads with. */
struct Effect
{
    // The tests fill this struct by position, as in { "TovelTestFx", 0.25f, 16, true }, so
    // reordering the fields would change the meaning of those lists.
    const char* name;
    float level = 0.5f; // 0.5 is unity gain
    int latency = 0;
    bool bypassed = false;
};

// Turns the normalised level into the factor on the samples: 0.25 halves them, 0.5 leaves them
// alone and 0.75 multiplies them by 1.5.
float gainOf (const Effect& e)
{
    return e.level * 2.0f;
}

// Lets expectedOutput know which fixture mixes its input down to one channel. A further mono
// fixture would have to be added here.
bool isMono (const Effect& e)
{
    return std::string (e.name) == "TovelTestMonoFx";
}

/** The plug-in's own saved state with the given level and latency, made by hosting it here. */
std::string effectState (const std::string& path, float level, int latency)
{
    // Making a state means hosting the plug-in, so each combination of path, level and latency is
    // made once per test process and then reused.
    static std::map<std::tuple<std::string, float, int>, std::string> made;
    const auto key = std::make_tuple (path, level, latency);
    if (auto it = made.find (key); it != made.end())
        return it->second;

    // The latency parameter is normalised too, with 96,000 samples as its full range: 480 samples
    // become 0.005. MemoryBlock's own text form is used, which puts the byte count and a dot
    // before the data. It is not interchangeable with the plain Base64 of the pcm field.
    const auto block = host_test::hostedState (path, { { "Level", level }, { "Latency", (float) latency / 96000.0f } });
    return made[key] = block.toBase64Encoding().toStdString();
}

// Builds the request for a whole chain in processing order. The bypass flag is sent for every
// plug-in, while a state is added just for those that differ from the defaults in level or
// latency.
json loadRequest (const std::vector<Effect>& chain, double rate = 48000.0)
{
    json plugins = json::array();
    for (const auto& e : chain)
    {
        json entry = { { "path", bundle (e.name) }, { "bypassed", e.bypassed } };
        // Plug-ins at their defaults load without a state, so the environment can set those.
        if (e.level != 0.5f || e.latency != 0)
            entry["state"] = effectState (bundle (e.name), e.level, e.latency);
        plugins.push_back (entry);
    }
    return { { "cmd", "load" }, { "sampleRate", rate }, { "plugins", plugins } };
}

// Encodes the floats' raw bytes as standard Base64. A full block of 16,384 bytes gives 21,848
// characters. The size is not checked here, so a test can encode a block of the wrong length on
// purpose.
std::string encodeBlock (const std::vector<float>& interleaved)
{
    return juce::Base64::toBase64 (interleaved.data(), interleaved.size() * sizeof (float)).toStdString();
}

// The reverse of encodeBlock for replies. A missing text, broken Base64 or any size other than one
// full block gives an empty vector, so callers assert the size before they index into the result.
std::vector<float> decodeBlock (const json& pcm)
{
    juce::MemoryOutputStream bytes;
    if (! pcm.is_string() || ! juce::Base64::convertFromBase64 (bytes, pcm.get<std::string>())
        || bytes.getDataSize() != frames * 2 * sizeof (float))
        return {};
    std::vector<float> out (frames * 2);
    // The decoded bytes are copied into real float storage, since the stream's buffer is plain
    // bytes.
    std::memcpy (out.data(), bytes.getData(), bytes.getDataSize());
    return out;
}

// The position counts samples at the chain's rate, not seconds or beats. It is a double because
// the protocol accepts a fractional one. A test that wants a reset with the block adds that key to
// the returned object.
json processRequest (const std::vector<float>& interleaved, bool playing = false, double bpm = 120.0,
                     double position = 0.0)
{
    return { { "cmd", "process" }, { "pcm", encodeBlock (interleaved) }, { "playing", playing },
             { "bpm", bpm }, { "position", position } };
}

/** A block with distinct channels and a few samples that are not finite. */
std::vector<float> testBlock()
{
    // The two channels are ramps of different slope, direction and period (200 and 300 frames), so
    // swapped, mixed or shifted channels give different numbers. The left one rises from -0.1 to
    // 0.099 and the right one falls from 0.07 to -0.0795.
    std::vector<float> out (frames * 2);
    for (int n = 0; n < frames; ++n)
    {
        out[2 * n] = 0.001f * (float) (n % 200) - 0.1f;
        out[2 * n + 1] = 0.07f - 0.0005f * (float) (n % 300);
    }
    // NaN and both infinities are spread over both channels at frames 10, 20, 30 and 40. Checks
    // that look at a single frame use frame 100, which is clear of them.
    out[2 * 10] = std::numeric_limits<float>::quiet_NaN();
    out[2 * 20 + 1] = std::numeric_limits<float>::infinity();
    out[2 * 30] = -std::numeric_limits<float>::infinity();
    out[2 * 40 + 1] = std::numeric_limits<float>::quiet_NaN();
    return out;
}

/** What the chain should make of a block: non-finite input as 0, then each effect in order. */
std::vector<float> expectedOutput (std::vector<float> block, const std::vector<Effect>& chain)
{
    // This has to come before the effects: a NaN in one channel would otherwise spread to the
    // other through the mono mix.
    for (auto& s : block)
        if (! std::isfinite (s))
            s = 0.0f;
    // A reported latency does not move anything here. Output sample i is compared with input
    // sample i, because the fixtures announce a latency without delaying the audio.
    for (const auto& e : chain)
    {
        if (e.bypassed)
            continue;
        for (int n = 0; n < frames; ++n)
        {
            float& l = block[2 * n];
            float& r = block[2 * n + 1];
            // Both sides get the average of the two channels, and the gain below then applies to
            // that. With left 0.1, right 0.3 and level 0.75 both sides become 0.2 and then 0.3.
            if (isMono (e))
                r = l = (l + r) * 0.5f;
            l *= gainOf (e);
            r *= gainOf (e);
        }
    }
    return block;
}

// Used to show that a refusal carries "error" and no other key, such as a stray "ok" or "latency".
// A value that is not an object gives an empty set, which fails that comparison.
std::set<std::string> keysOf (const json& object)
{
    std::set<std::string> keys;
    if (object.is_object())
        for (const auto& item : object.items())
            keys.insert (item.key());
    return keys;
}

// The fallbacks false and -1 are values no good reply has, so a missing field fails just like a
// wrong one. The printed reply is cut to 300 characters because a pcm field would flood the log.
void expectOk (const json& reply, int latency, const std::string& what)
{
    EXPECT_EQ (reply.value ("ok", false), true) << what << ": " << reply.dump().substr (0, 300);
    EXPECT_EQ (reply.value ("latency", -1), latency) << what;
    EXPECT_FALSE (reply.contains ("error")) << what;
}

// Hosting a plug-in in effectState needs JUCE running in the test process itself, apart from the
// JUCE inside the worker. The fixture starts it before each test body and shuts it down
// afterwards.
struct JuceRuntime : ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI juce;
};

using AudioInsertWorker = JuceRuntime;

TEST_F (AudioInsertWorker, RefusedRequestsAnswerOnlyAnErrorAndTheWorkerGoesOn)
{
    const auto fx = bundle ("TovelTestFx");
    // Nine entries, one more than a chain may have. The editor test below loads eight with
    // success, so the two together pin the limit.
    const auto tooMany = json::array ({ { { "path", fx } }, { { "path", fx } }, { { "path", fx } },
                                        { { "path", fx } }, { { "path", fx } }, { { "path", fx } },
                                        { { "path", fx } }, { { "path", fx } }, { { "path", fx } } });
    // The rate is taken as JSON and not as a number so that a case can pass it as text. The
    // plug-ins value may likewise be something other than an array.
    auto load = [&] (const json& rate, const json& plugins)
    {
        return json ({ { "cmd", "load" }, { "sampleRate", rate }, { "plugins", plugins } }).dump();
    };
    // A load at a valid rate with one plug-in, so the bundle or the extra fields are the only
    // possible reason for the refusal. Fields in extra are merged into the entry and would replace
    // its path if they named one.
    auto oneLoad = [&] (const char* name, const json& extra = json::object())
    {
        json entry = { { "path", bundle (name) } };
        entry.update (extra);
        return load (48000, json::array ({ entry }));
    };
    // 4097 floats make 16,388 bytes: still whole floats, but no longer a whole number of stereo
    // frames.
    std::vector<float> longer (frames * 2 + 1, 0.0f);

    struct Case
    {
        const char* name;
        std::string line;
        const char* error;
    };
    // The order matters: the editor cases run first, while the chain of two from the set-up load
    // is in place, so index 2 is the first one past its end. Each numeric case sits just outside a
    // limit, such as 7,999 and 192,001. The 21,848 exclamation marks have the length of a valid
    // block, so their content is at fault and not their size. The state cases break the count
    // before the dot: missing, negative, or far above the text that follows. The deeply nested
    // line has balanced brackets, so depth is what sets it apart.
    const std::vector<Case> cases = {
        { "editor index past the chain", R"({"cmd":"editor","index":2})", "invalid effect index" },
        { "negative editor index", R"({"cmd":"editor","index":-1})", "invalid effect index" },
        { "fractional editor index", R"({"cmd":"editor","index":0.5})", "invalid effect index" },
        { "editor without index", R"({"cmd":"editor"})", "invalid effect index" },
        { "pcm of 16,388 bytes (one sample too many)", json ({ { "cmd", "process" }, { "pcm", encodeBlock (longer) } }).dump(),
          "expected 2048 stereo float frames" },
        { "pcm that is not base64",
          json ({ { "cmd", "process" }, { "pcm", std::string (21848, '!') } }).dump(),
          "expected 2048 stereo float frames" },
        { "process without pcm", R"({"cmd":"process"})", "expected 2048 stereo float frames" },
        { "rate 7,999 is below the range", load (7999, json::array ({ { { "path", fx } } })),
          "invalid insert configuration" },
        { "rate 192,001 is above the range", load (192001, json::array ({ { { "path", fx } } })),
          "invalid insert configuration" },
        { "rate given as text", load ("48000", json::array ({ { { "path", fx } } })),
          "invalid insert configuration" },
        { "nine plug-ins", load (48000, tooMany), "invalid insert configuration" },
        { "no plug-ins array", load (48000, json::object()), "invalid insert configuration" },
        { "empty plug-ins array", load (48000, json::array()), "invalid insert configuration" },
        { "an instrument bundle", oneLoad ("TovelTestSynth"), "This is an instrument. Drop it on a MIDI track." },
        { "an effect without audio input", oneLoad ("TovelTestNoInputFx"),
          "This plugin has no audio input. Drop it on a MIDI track." },
        { "a bundle without classes", oneLoad ("TovelEmpty"), "VST3 plugin was not found" },
        { "a bundle that does not exist", oneLoad ("TovelNoSuchPlugin"), "VST3 plugin was not found" },
        { "a plug-in without path", load (48000, json::array ({ json::object() })), "VST3 plugin was not found" },
        { "a state without size", oneLoad ("TovelTestFx", { { "state", "abc" } }), "Invalid plugin state" },
        { "a state with a negative size", oneLoad ("TovelTestFx", { { "state", "-5.abcd" } }), "Invalid plugin state" },
        { "a state larger than its text", oneLoad ("TovelTestFx", { { "state", "2000000000.abcd" } }),
          "Invalid plugin state" },
        { "a line that is not JSON", "load everything", "unknown audio insert command" },
        { "an empty line", "", "unknown audio insert command" },
        { "a line without cmd", R"({"sampleRate":48000})", "unknown audio insert command" },
        { "cmd that is not text", R"({"cmd":5})", "unknown audio insert command" },
        { "a JSON array", R"(["load"])", "unknown audio insert command" },
        { "an unknown cmd", R"({"cmd":"Load"})", "unknown audio insert command" },
        { "a line that is not UTF-8", "{\"cmd\":\"\xff\xfe\"}", "unknown audio insert command" },
        { "nesting deeper than any request", std::string (200000, '[') + std::string (200000, ']'),
          "unknown audio insert command" },
    };

    // One worker takes all the cases in turn, so a refusal that upset it would show in the cases
    // after it and in the final reset.
    Worker worker;
    expectOk (worker.ask (loadRequest ({ { "TovelTestFx" }, { "TovelTestFx" } })), 0, "set-up load");
    for (const auto& c : cases)
    {
        const auto reply = worker.askLine (c.line);
        // The key set is compared first, which catches a reply that carries the right error text
        // but also claims success.
        EXPECT_EQ (keysOf (reply), std::set<std::string> { "error" }) << c.name << ": " << reply.dump();
        EXPECT_EQ (reply.value ("error", ""), c.error) << c.name;
    }
    expectOk (worker.askLine (R"({"cmd":"reset"})"), 0, "reset after the refusals");
    worker.finish ("after the refusals");
}

TEST_F (AudioInsertWorker, ChainsProcessBlocksInOrderAndSumTheirLatency)
{
    struct Case
    {
        const char* name;
        std::vector<Effect> chain;
        int latency;
    };
    // Each case gives the latency expected from both the load and the block. In the second one 16
    // + 32 = 48, and the gains 0.5 and 1.5 multiply to 0.75. A bypassed effect drops out of both,
    // so the fifth case keeps 32 and the gain of 1.5.
    const std::vector<Case> cases = {
        { "no chain loaded returns the input", {}, 0 },
        { "two effects apply in order and their latencies add",
          { { "TovelTestFx", 0.25f, 16 }, { "TovelTestFx", 0.75f, 32 } }, 48 },
        { "a mono-only effect loads as mono and feeds both sides", { { "TovelTestMonoFx", 0.5f, 8 } }, 8 },
        { "a stereo effect after a mono one gets the mono result on both channels",
          { { "TovelTestMonoFx", 0.5f }, { "TovelTestFx", 0.75f, 4 } }, 4 },
        { "a bypassed effect passes audio and adds no latency",
          { { "TovelTestFx", 0.25f, 16, true }, { "TovelTestFx", 0.75f, 32 } }, 32 },
        { "all effects bypassed return the input",
          { { "TovelTestFx", 0.25f, 16, true }, { "TovelTestMonoFx", 0.75f, 8, true } }, 0 },
    };

    const auto input = testBlock();
    for (const auto& c : cases)
    {
        // A new process for every case, so the first one truly has no chain and no case hears what
        // an earlier one left behind.
        Worker worker;
        // An empty chain is reached by not loading at all, since a load with an empty plug-ins
        // array is refused.
        if (! c.chain.empty())
            expectOk (worker.ask (loadRequest (c.chain)), c.latency, std::string (c.name) + " (load)");
        const auto reply = worker.ask (processRequest (input));
        expectOk (reply, c.latency, c.name);
        const auto got = decodeBlock (reply["pcm"]);
        // Stops the test when the block could not be decoded, because the loop below indexes got
        // and want together.
        ASSERT_EQ (got.size(), input.size()) << c.name;
        const auto want = expectedOutput (input, c.chain);
        int wrong = 0;
        // The tolerance of 1.0e-6 leaves room for rounding. The counter rises for each wrong
        // sample, but just the first three are printed: with five wrong samples the log shows
        // three of them and the check below reports 5.
        for (size_t i = 0; i < got.size(); ++i)
            if (std::abs (got[i] - want[i]) > 1.0e-6f && wrong++ < 3)
                ADD_FAILURE() << c.name << ": sample " << i << " is " << got[i] << ", expected " << want[i];
        EXPECT_EQ (wrong, 0) << c.name;
        worker.finish (c.name);
    }
}

// Many plug-ins announce the latency a state brings only once they are prepared, or with their
// first block: the load reply carries what they announce then, not what they said before.
TEST_F (AudioInsertWorker, TheLoadReplyCarriesTheLatencyAnnouncedOncePrepared)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> env;
        std::vector<Effect> chain;
        int latency;
    };
    // The env entries choose when the fixture announces its latency. In the second case 480 + 96 =
    // 576, so a sum that missed one late announcement would show. The last case sends no state, so
    // its 240 comes from the environment.
    const std::vector<Case> cases = {
        { "a state's latency announced when prepared", { "TOVEL_TEST_LATENCY_ANNOUNCE=block" }, { { "TovelTestFx", 0.5f, 480 } }, 480 },
        { "two of them add up", { "TOVEL_TEST_LATENCY_ANNOUNCE=block" },
          { { "TovelTestFx", 0.5f, 480 }, { "TovelTestMonoFx", 0.5f, 96 } }, 576 },
        { "the default latency, announced at once", { "TOVEL_TEST_LATENCY=240" }, { { "TovelTestFx" } }, 240 },
    };
    for (const auto& c : cases)
    {
        Worker worker (c.env);
        expectOk (worker.ask (loadRequest (c.chain)), c.latency, std::string (c.name) + " (load)");
        // Processing a block must not change the figure: a caller that lined up its audio by the
        // load reply would otherwise be off from the first block on.
        expectOk (worker.ask (processRequest (testBlock())), c.latency, std::string (c.name) + " (process)");
        worker.finish (c.name);
    }
}

TEST_F (AudioInsertWorker, ProcessRepliesKeepTheirKeyOrderAndTheLatencyFollowsReplies)
{
    Worker worker;
    expectOk (worker.ask (loadRequest ({ { "TovelTestFx", 0.5f, 24 } })), 24, "load");
    // The raw line is read in place of a parsed reply because nlohmann::json sorts object keys,
    // which would hide the order they were sent in. A timeout gives an empty text, and the
    // assertion on "pcm" then ends the test.
    const auto line = [&]
    {
        EXPECT_TRUE (worker.child.writeLine (processRequest (testBlock()).dump()));
        return worker.child.readLine (30s).value_or ("");
    }();
    const auto pcm = line.find ("\"pcm\"");
    const auto latency = line.find ("\"latency\"");
    const auto ok = line.find ("\"ok\"");
    ASSERT_NE (pcm, std::string::npos) << line.substr (0, 200);
    // The three keys are expected as pcm, latency, ok. Alphabetical order would put pcm last, so a
    // reply built with the default sorted object fails here.
    EXPECT_LT (pcm, latency);
    EXPECT_LT (latency, ok);
    EXPECT_EQ (line.find ('\n'), std::string::npos);
    // A reset clears what the effects heard but keeps the chain, so its latency of 24 is still
    // reported.
    expectOk (worker.askLine (R"({"cmd":"reset"})"), 24, "reset");
}

// A reset, asked on its own or with a block, makes the chain forget what it heard: an effect with
// a memory (an echo of 100 samples) sounds no tail of a loud block into the silence after it.
TEST_F (AudioInsertWorker, AResetForgetsWhatTheChainHeard)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> before; // lines sent between the loud block and the silent one
        bool withReset;                  // the silent block's request carries "reset": true
        bool tail;
    };
    // The first case is the control: it proves that the fixture does sound a tail into the next
    // block. Without it the two reset cases would also pass with an effect that has no memory.
    const std::vector<Case> cases = {
        { "without a reset the echo sounds on", {}, false, true },
        { "a reset with the block", {}, true, false },
        { "a reset of its own", { R"({"cmd":"reset"})" }, false, false },
    };
    // The loud block is a constant 0.5, so the echo's peak is known whichever part of the block it
    // comes from.
    const std::vector<float> loud (frames * 2, 0.5f), silent (frames * 2, 0.0f);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Worker worker ({ "TOVEL_TEST_ECHO=100" });
        expectOk (worker.ask (loadRequest ({ { "TovelTestFx" } })), 0, "load");
        expectOk (worker.ask (processRequest (loud)), 0, "the loud block");
        for (const auto& line : c.before)
            expectOk (worker.askLine (line), 0, line);
        // Not const, because the reset flag is added to the finished request. The lines in before
        // have already been answered by now, so their effect precedes this block.
        auto request = processRequest (silent);
        if (c.withReset)
            request["reset"] = true;
        const auto reply = worker.ask (request);
        expectOk (reply, 0, "the silent block");
        const auto got = decodeBlock (reply["pcm"]);
        ASSERT_EQ (got.size(), silent.size());
        // The largest sample by magnitude, so a negative tail counts as well. After a reset the
        // peak must be exactly 0, not merely small.
        const float peak = std::abs (*std::max_element (got.begin(), got.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); }));
        if (c.tail)
            EXPECT_FLOAT_EQ (peak, 0.5f) << "the fixture's echo of the loud block";
        else
            EXPECT_EQ (peak, 0.0f);
        worker.finish (c.name);
    }
}

TEST_F (AudioInsertWorker, TransportFieldsReachThePlugInsAtTheChainRate)
{
    struct Step
    {
        const char* name;
        // Without a value the step sends no load and plays through the chain of the steps before
        // it.
        std::optional<double> loadRate; // a load before the block, refused outside 8000..192000
        bool loadRefused;
        bool playing;
        double bpm;
        double position;
        float quarterNotes;
        float samples;
    };
    // The expected quarter notes are position / rate * bpm / 60. At 48 kHz that is 1 s * 2 = 2, at
    // 96 kHz 0.5 s * 2 = 1, at 8 kHz 6 s * 2 = 12 and at 192 kHz 0.25 s * 2 = 0.5. The steps
    // depend on their order: the two refused loads expect 2 because the 48 kHz chain of the first
    // step is still running.
    const std::vector<Step> steps = {
        { "one second at 48 kHz and 120 bpm is two quarter notes", 48000.0, false, true, 120.0, 48000.0, 2.0f, 48000.0f },
        { "a fractional position is truncated", std::nullopt, false, false, 60.0, 48000.9, 1.0f, 48000.0f },
        { "a refused load keeps the running chain's rate", 7999.0, true, true, 120.0, 48000.0, 2.0f, 48000.0f },
        { "a refused load above the range keeps it too", 192001.0, true, true, 120.0, 48000.0, 2.0f, 48000.0f },
        { "a new load at 96 kHz halves the time", 96000.0, false, true, 120.0, 48000.0, 1.0f, 48000.0f },
        { "8,000 Hz is the lowest rate taken", 8000.0, false, true, 120.0, 48000.0, 12.0f, 48000.0f },
        { "192,000 Hz is the highest rate taken", 192000.0, false, true, 120.0, 48000.0, 0.5f, 48000.0f },
    };

    // With this setting the fixture writes what it reads from the playhead into its output. A
    // single worker runs all steps so that the rate carries over between them.
    Worker worker ({ "TOVEL_TEST_PLAYHEAD=1" });
    for (const auto& s : steps)
    {
        if (s.loadRate.has_value())
        {
            const auto reply = worker.ask (loadRequest ({ { "TovelTestFx" } }, *s.loadRate));
            if (s.loadRefused)
                EXPECT_EQ (reply.value ("error", ""), "invalid insert configuration") << s.name;
            else
                expectOk (reply, 0, s.name);
        }
        const auto reply = worker.ask (processRequest (testBlock(), s.playing, s.bpm, s.position));
        expectOk (reply, 0, s.name);
        const auto out = decodeBlock (reply["pcm"]);
        ASSERT_EQ (out.size(), (size_t) frames * 2) << s.name;
        // The values stand in the left channel of the first four frames, hence the even indexes:
        // quarter notes, bpm, playing as 1 or 0, and the position in samples.
        EXPECT_FLOAT_EQ (out[0], s.quarterNotes) << s.name;
        EXPECT_FLOAT_EQ (out[2], (float) s.bpm) << s.name;
        EXPECT_FLOAT_EQ (out[4], s.playing ? 1.0f : 0.0f) << s.name;
        EXPECT_FLOAT_EQ (out[6], s.samples) << s.name;
    }
}

TEST_F (AudioInsertWorker, StatesRoundTripThroughALoad)
{
    Worker worker;
    // The second plug-in is bypassed but still has a level and latency of its own, so its state
    // has something to lose. The chain reports 16, without the bypassed 8.
    const std::vector<Effect> chain = { { "TovelTestFx", 0.25f, 16 }, { "TovelTestMonoFx", 0.75f, 8, true } };
    expectOk (worker.ask (loadRequest (chain)), 16, "first load");

    const auto first = worker.askLine (R"({"cmd":"state"})");
    expectOk (first, 16, "state");
    // The states are indexed further down to build the reload, so the test ends here unless there
    // is one for each plug-in, in chain order.
    ASSERT_TRUE (first["states"].is_array());
    ASSERT_EQ (first["states"].size(), 2u) << "bypassed plug-ins have a state too";
    // Asking for the states must not alter them, and equal settings must give equal text.
    EXPECT_EQ (worker.askLine (R"({"cmd":"state"})")["states"], first["states"]) << "nothing changed";

    // A chain of plug-ins at their defaults, then the saved states loaded back into it.
    expectOk (worker.ask (loadRequest ({ { "TovelTestFx" }, { "TovelTestMonoFx" } })), 0, "defaults");
    // Each state goes back exactly as it was received. The bypass flag is a field of the request,
    // so it is given again here.
    json reload = { { "cmd", "load" }, { "sampleRate", 48000 },
                    { "plugins", { { { "path", bundle ("TovelTestFx") }, { "state", first["states"][0] } },
                                   { { "path", bundle ("TovelTestMonoFx") }, { "state", first["states"][1] },
                                     { "bypassed", true } } } } };
    // The chain at its defaults reported 0, so the 16 can come only from the state that was loaded
    // back.
    expectOk (worker.ask (reload), 16, "reload with the saved states");
    EXPECT_EQ (worker.askLine (R"({"cmd":"state"})")["states"], first["states"]);

    const auto input = testBlock();
    const auto out = decodeBlock (worker.ask (processRequest (input))["pcm"]);
    const auto want = expectedOutput (input, chain);
    ASSERT_EQ (out.size(), want.size());
    // One frame is enough to show that the level came back as well. The right sample there is 0.07
    // - 0.05 = 0.02, which the level of 0.25 halves to 0.01, while the bypassed mono effect leaves
    // the two sides apart.
    EXPECT_FLOAT_EQ (out[2 * 100], want[2 * 100]);
    EXPECT_FLOAT_EQ (out[2 * 100 + 1], want[2 * 100 + 1]);
}

TEST_F (AudioInsertWorker, AFailedLoadKeepsTheEntriesBeforeItWithoutClaimingSuccess)
{
    Worker worker;
    // The request becomes effect, instrument, effect, so the load fails in the middle of the chain
    // and not at its start.
    json request = loadRequest ({ { "TovelTestFx", 0.75f, 12 } });
    request["plugins"].push_back ({ { "path", bundle ("TovelTestSynth") } });
    request["plugins"].push_back ({ { "path", bundle ("TovelTestFx") } });
    const auto reply = worker.ask (request);
    // An error reply to a load does not mean that the chain is unchanged. A rate out of range
    // leaves the running chain alone, as the transport test shows, but a plug-in that fails
    // partway leaves the new chain cut short.
    EXPECT_EQ (keysOf (reply), std::set<std::string> { "error" }) << reply.dump();
    EXPECT_EQ (reply.value ("error", ""), "This is an instrument. Drop it on a MIDI track.");

    // The effect before the instrument stays loaded and runs.
    const auto input = testBlock();
    const auto processed = worker.ask (processRequest (input));
    expectOk (processed, 12, "process after the failed load");
    const auto out = decodeBlock (processed["pcm"]);
    ASSERT_EQ (out.size(), input.size());
    // Level 0.75 gives the gain of 1.5. Together with the latency of 12 this shows that the first
    // entry runs with its own state.
    EXPECT_FLOAT_EQ (out[2 * 100], input[2 * 100] * 1.5f);
}

TEST_F (AudioInsertWorker, RequestLinesAreLimitedTo4MiB)
{
    constexpr size_t limit = 4194304;
    // Fills a valid reset with spaces before the closing brace until it has the exact length. The
    // opening text has 14 characters, so at the limit 4,194,289 spaces and the brace bring it to
    // 4,194,304. The length must be at least 15, or the unsigned subtraction wraps around.
    auto padded = [] (size_t length)
    {
        std::string line = R"({"cmd":"reset")";
        line.append (length - line.size() - 1, ' ');
        return line + "}";
    };
    struct Case
    {
        const char* name;
        std::string line;
        const char* error; // empty: answered as a reset
    };
    // The lines go to one worker in this order, and each refusal is followed by a plain reset.
    // That reset would get the wrong reply if the rest of a long line were taken for a new
    // request.
    const std::vector<Case> cases = {
        { "a request of exactly 4 MiB is read", padded (limit), "" },
        { "a request of 4 MiB + 1 is refused", padded (limit + 1), "insert request too large" },
        { "the next request after a refused one works", R"({"cmd":"reset"})", "" },
        { "a line many times the limit is refused", std::string (3 * limit, 'x'), "insert request too large" },
        { "and the worker still answers", R"({"cmd":"reset"})", "" },
    };

    Worker worker;
    for (const auto& c : cases)
    {
        const auto reply = worker.askLine (c.line);
        if (*c.error == 0)
            expectOk (reply, 0, c.name);
        else
        {
            EXPECT_EQ (keysOf (reply), std::set<std::string> { "error" }) << c.name;
            EXPECT_EQ (reply.value ("error", ""), c.error) << c.name;
        }
    }

    // A refused line is dropped as it arrives: 256 MiB of it never sit in the worker's memory.
    const std::string piece (1 << 20, 'x');
    // The pieces have no line feed, so all 256 belong to one line. The worker has to keep reading
    // while it discards, or these writes would block once the pipe is full.
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE (worker.child.write (piece));
    // Sending an empty line supplies the line feed that ends the long one. Exactly one refusal is
    // expected for the whole of it, so the reset after it gets its own reply.
    const auto reply = worker.askLine ("");
    EXPECT_EQ (reply.value ("error", ""), "insert request too large");
    expectOk (worker.askLine (R"({"cmd":"reset"})"), 0, "after the 256 MiB line");
    // This has to be read while the worker is still running, as its /proc entry goes away with the
    // process.
    std::ifstream status ("/proc/" + std::to_string (worker.child.pid()) + "/status");
    // Stays at -1 when the field is not found, which the first check below turns into a failure.
    long peakKiB = -1;
    // VmHWM is the peak resident size, so memory that was taken and given back still counts. The
    // file is read word by word, and the word after the label is the number in KiB.
    for (std::string field; status >> field;)
        if (field == "VmHWM:")
            status >> peakKiB;
    EXPECT_GT (peakKiB, 0);
    // The bound of 128 MiB is half of what was sent, so a worker that had kept the line in memory
    // could not stay below it.
    EXPECT_LT (peakKiB, 128L * 1024) << "peak resident memory in KiB";
}

TEST_F (AudioInsertWorker, EndsWithExitZeroAtQuitOrEndOfInput)
{
    struct Case
    {
        const char* name;
        std::string input;
        size_t replies;
    };
    // A last line without a line feed is still answered. In the quit case three lines go in but
    // one reply comes out: quit has none, and the reset after it is no longer read as a request.
    const std::vector<Case> cases = {
        { "end of input after requests", "{\"cmd\":\"reset\"}\n{\"cmd\":\"state\"}\n", 2 },
        { "end of input inside a last line without line feed", "{\"cmd\":\"reset\"}\n{\"cmd\":\"reset\"}", 2 },
        { "quit answers nothing and ends", "{\"cmd\":\"reset\"}\n{\"cmd\":\"quit\"}\n{\"cmd\":\"reset\"}\n", 1 },
        { "no input at all", "", 0 },
    };
    for (const auto& c : cases)
    {
        // The whole input is handed over at once and the output is looked at after the process has
        // ended, so replies that came too many are seen as well.
        const auto result = tovel_test::runProgram ({ host_test::rackmond(), "audio-insert" }, c.input, 30s);
        EXPECT_EQ (result.exitCode, 0) << c.name << "\n" << result.err;
        size_t lines = 0;
        // Counts the reply prefixes. The step of 7 moves past the one just found, or the search
        // would find it again without end.
        for (size_t at = 0; (at = result.out.find ("insert ", at)) != std::string::npos; at += 7)
            ++lines;
        EXPECT_EQ (lines, c.replies) << c.name << "\n" << result.out;
    }
}

// The top-level windows on the X server with a given name and where they are.
// Other tests' windows come and go on the same X server while we look: ignore errors about them.
int ignoreXError (Display*, XErrorEvent*) { return 0; }

std::vector<std::tuple<int, int, int, int>> windowsNamed (const std::string& title)
{
    std::vector<std::tuple<int, int, int, int>> found;
    // Xlib's default handler ends the process on an error, and a window that closes between the
    // listing and the queries below causes one. The handler applies to the whole test process and
    // stays set.
    XSetErrorHandler (ignoreXError);
    Display* display = XOpenDisplay (nullptr);
    // Without an X server the result is the same as with no matching window, so tests that expect
    // an empty list check DISPLAY first.
    if (display == nullptr)
        return found;
    Window root = DefaultRootWindow (display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // Lists the direct children of the root window; windows nested inside those are not searched.
    if (XQueryTree (display, root, &root, &parent, &children, &count) != 0)
    {
        for (unsigned int i = 0; i < count; ++i)
        {
            // JUCE names its windows in UTF-8, which XFetchName does not return.
            XTextProperty name {};
            XWindowAttributes attributes {};
            if (XGetWMName (display, children[i], &name) == 0 || name.value == nullptr)
                continue;
            // The whole title has to match, byte for byte. The length comes from the property, so
            // the comparison does not rely on a terminator.
            const bool match = title == std::string (reinterpret_cast<const char*> (name.value), name.nitems);
            XFree (name.value);
            // Windows that exist but are not shown are left out, since the tests ask about what is
            // on screen.
            if (! match || XGetWindowAttributes (display, children[i], &attributes) == 0
                || attributes.map_state != IsViewable)
                continue;
            int x = 0, y = 0;
            Window child = 0;
            // The position in the attributes is relative to the parent window, so the window's own
            // origin is translated into root coordinates to get its place on the screen.
            XTranslateCoordinates (display, children[i], root, 0, 0, &x, &y, &child);
            found.emplace_back (x, y, attributes.width, attributes.height);
        }
        XFree (children);
    }
    XCloseDisplay (display);
    return found;
}

// Waits for at least count windows and returns what was seen last, also after a timeout, so the
// caller's comparison can print it. The sort is by x, then y, because the server lists windows in
// stacking order, which changes as they are raised.
std::vector<std::tuple<int, int, int, int>> waitForWindows (const std::string& title, size_t count)
{
    std::vector<std::tuple<int, int, int, int>> found;
    tovel_test::eventually (
        [&] {
            found = windowsNamed (title);
            return found.size() >= count;
        },
        5s, 50ms);
    std::sort (found.begin(), found.end());
    return found;
}

// Windows are mapped before the window system has placed them: wait for the expected geometry.
std::vector<std::tuple<int, int, int, int>> waitForGeometry (const std::string& title,
                                                             const std::vector<std::tuple<int, int, int, int>>& expected)
{
    // The comparison is exact and in order, so expected must be sorted the way waitForWindows
    // sorts, and a surplus window fails it too. The inner wait has its own limit of 5 s, so a
    // failing call can take longer than the outer limit.
    std::vector<std::tuple<int, int, int, int>> found;
    tovel_test::eventually (
        [&] {
            found = waitForWindows (title, expected.size());
            return found == expected;
        },
        5s, 50ms);
    return found;
}

TEST_F (AudioInsertWorker, EditorsOpenAStepApartAndStayOnScreen)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "no X server (the tests run under xvfb-run)";
    Display* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr);
    // The expected positions are worked out from the real screen size, so the test does not depend
    // on one particular server setting.
    const int screenWidth = DisplayWidth (display, DefaultScreen (display));
    const int screenHeight = DisplayHeight (display, DefaultScreen (display));
    XCloseDisplay (display);

    {
        Worker worker;
        expectOk (worker.ask (loadRequest ({ { "TovelTestFx" }, { "TovelTestFx" }, { "TovelTestFx" } })), 0, "load");
        expectOk (worker.askLine (R"({"cmd":"editor","index":0})"), 0, "first editor");
        expectOk (worker.askLine (R"({"cmd":"editor","index":2})"), 0, "third editor");
        expectOk (worker.askLine (R"({"cmd":"editor","index":2})"), 0, "third editor again");
        const int x = (screenWidth - 320) / 2;
        const int y = (screenHeight - 240) / 2;
        // The offset follows the index in the chain, 32 pixels a step, and not the number of
        // editors open: index 2 is the second to open but sits 64 pixels away. On a screen of 1280
        // by 1024 the windows are at 480, 392 and 544, 456. Two entries also mean that asking for
        // the third editor again must not open another window.
        const std::vector<std::tuple<int, int, int, int>> expected { { x, y, 320, 240 }, { x + 64, y + 64, 320, 240 } };
        EXPECT_EQ (waitForGeometry ("TovelTestFx", expected), expected);
        // Replacing the chain closes its editors; the worker then ends with the new chain's open.
        expectOk (worker.ask (loadRequest ({ { "TovelTestFx" } })), 0, "reload");
        // Looked at once without waiting: the old windows have to be gone by the time the load is
        // answered.
        EXPECT_TRUE (windowsNamed ("TovelTestFx").empty());
        expectOk (worker.askLine (R"({"cmd":"editor","index":0})"), 0, "editor of the new chain");
        worker.finish ("ending with an editor open");
    }
    {
        // Eight large editors: the last one's step would take it off the bottom of the screen.
        Worker worker ({ "TOVEL_TEST_EDITOR=large" });
        // Eight is the longest chain a load accepts, which makes index 7 the furthest step from
        // the centre.
        std::vector<Effect> eight (8, Effect { "TovelTestFx" });
        expectOk (worker.ask (loadRequest (eight)), 0, "load");
        expectOk (worker.askLine (R"({"cmd":"editor","index":7})"), 0, "eighth editor");
        // Seven steps of 32 are 224 pixels. On a screen of 1920 by 1080 the window is centred at
        // 360, 190, so the step leads to 584, 414. Its bottom edge would then be at 1114, so y is
        // held at 1080 - 700 = 380 while x keeps its full step. These values need a screen at
        // least 1648 wide and at most 1148 high; otherwise x would be held too, or y would not.
        const std::vector<std::tuple<int, int, int, int>> expected { { (screenWidth - 1200) / 2 + 224, screenHeight - 700, 1200, 700 } };
        EXPECT_EQ (waitForGeometry ("TovelTestFx", expected), expected) << "moved back inside the screen";
        worker.finish ("ending with a large editor open");
    }
}

// The engine's rule for editors: a plug-in that has none gets no window (an empty one would pass
// for its editor), and the reply says so; the worker goes on.
TEST_F (AudioInsertWorker, APlugInWithoutAnEditorGetsNoWindow)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "no X server (the tests run under xvfb-run)";
    Worker worker ({ "TOVEL_TEST_EDITOR=none" });
    expectOk (worker.ask (loadRequest ({ { "TovelTestFx" } })), 0, "load");
    // Asked twice so that a refused attempt cannot leave something behind that makes the next one
    // look like an editor that is already open.
    for (const char* attempt : { "first request", "second request" })
    {
        const auto reply = worker.askLine (R"({"cmd":"editor","index":0})");
        EXPECT_EQ (keysOf (reply), std::set<std::string> { "error" }) << attempt << ": " << reply.dump();
        EXPECT_EQ (reply.value ("error", ""), "This plugin has no editor") << attempt;
    }
    // The absence of a window cannot be polled for, so a window that is mapped late gets some time
    // to appear before the look.
    std::this_thread::sleep_for (300ms);
    EXPECT_TRUE (windowsNamed ("TovelTestFx").empty()) << "no window on screen";
    expectOk (worker.askLine (R"({"cmd":"reset"})"), 0, "the worker goes on");
    worker.finish ("after refusing an editor");
}

TEST_F (AudioInsertWorker, EditorWithoutADisplayIsAClearErrorNotACrash)
{
    // Points the worker at a display that does not exist, so this test needs no X server and is
    // not skipped without one.
    Worker worker ({ "DISPLAY=:987654" });
    // Loading has to work without a display, since audio needs none. Only the request for an
    // editor is refused.
    expectOk (worker.ask (loadRequest ({ { "TovelTestFx" } })), 0, "load without a display");
    const auto reply = worker.askLine (R"({"cmd":"editor","index":0})");
    EXPECT_EQ (keysOf (reply), std::set<std::string> { "error" }) << reply.dump();
    EXPECT_EQ (reply.value ("error", ""), "no X display for plug-in editor windows");
    expectOk (worker.askLine (R"({"cmd":"reset"})"), 0, "the worker goes on");
    worker.finish ("without a display");
}
} // namespace
