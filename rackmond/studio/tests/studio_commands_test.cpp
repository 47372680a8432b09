// The Studio command text: every action's forms and refusals in the order they are checked, the
// transport text, the status members in their order with meters that move and drain, and the
// text applied while a device thread renders (also run under ThreadSanitizer).
#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/studio/NativeStudioCommands.h"
#include "rackmond/studio/NativeStudioDriverSession.h"
#include "rackmond/studio/NativeStudioRecordingSession.h"
#include "test_support/NativeRackFixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace
{
using namespace rack_fixtures;
constexpr double rate = 48000.0;

/** A driver, its take session and the text of its actions. */
struct StudioText : ::testing::Test
{
    // An empty result means the text was accepted; otherwise it is the refusal sentence. The text
    // begins with a space and the action word, which is what remains of a request once its id has
    // been read. The rate and the 1 match what block() passes to the driver, because an engine
    // configured for another rate or generation would fail its first block.
    std::string apply (const std::string& text)
    {
        return applyNativeStudioCommand (driver, text, rate, 1, &session, createNativeSendProcessors);
    }

    /** Status members as one JSON object. */
    nlohmann::ordered_json status (uint64_t deviceFrame, bool pluginMeters = false)
    {
        // The writer continues an object that is already open, so its text starts with a comma.
        // The dummy "head" member gives that comma something to follow, and it is erased after the
        // parse so that key comparisons see the writer's members alone. A malformed status makes
        // the parse throw, which fails the calling test.
        std::ostringstream out;
        out << "{\"head\":0";
        writeNativeStudioStatus (out, driver, 1, deviceFrame, 9600, pluginMeters);
        out << "}";
        auto json = nlohmann::ordered_json::parse (out.str());
        json.erase ("head");
        return json;
    }

    /** One 256-frame device block with a 0.25 input on channel 0. */
    int32_t block()
    {
        float* outs[2] = { left.data(), right.data() };
        const float* ins[1] = { input.data() };
        // fetch_add returns the old value, so this block starts where the last one ended and the
        // device frames stay contiguous. The result is 1 when the engine rendered the block.
        return driver.process (ins, 1, 1, outs, 2, 256, rate, 1, frame.fetch_add (256), nullptr);
    }

    NativeStudioDriver driver;
    // Only its state field is changed by hand in these tests; no take is ever started.
    NativeStudioRecordingSession session;
    std::vector<float> left = std::vector<float> (256), right = std::vector<float> (256);
    std::vector<float> input = std::vector<float> (256, 0.25f);
    /** The next block's device frame; status readers load it while a device thread renders. */
    std::atomic<uint64_t> frame { 0 };
};

struct Case
{
    const char* what;
    std::string text;
    // Empty when the command must be accepted.
    std::string expected;
};

// The cases run on one fixture, so an accepted case changes what the later ones meet, and their
// order matters. A mismatch does not stop the table.
void runCases (StudioText& t, const std::vector<Case>& cases)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (t.apply (c.text), c.expected) << c.text;
    }
}

// One strip as the mix text gives it: gain, pan, send A, send B, mute, solo. This one passes the
// signal at gain 1 and sends nothing.
const std::string unity = " 1 0 0 0 0 0";
// One strip for each of the two lanes the tests configure. A mix with another lane count is
// refused.
const std::string twoTracks = unity + unity;
// The strips that follow the tracks, in the order send A, send B, master.
const std::string buses = unity + unity + unity;
// The false asks for the plain form that the rack action reads. The target and the revision are
// not part of this text; each command puts them in front.
const std::string eqRack = " " + writeRack (rack (0, { eqDevice (5, 3.0) }), false);
// A compressor keyed from lane 22, written in the graph form. Only rack_graph accepts it; the
// plain rack action answers "invalid rack".
const std::string keyedRack = [] {
    auto keyed = compressorDevice (6);
    keyed.compressor.externalSidechain = true;
    keyed.sidechainSource = 22;
    return " " + writeRack (rack (0, { keyed }), true);
}();

// Status, stop and release succeed with nothing configured, but they still refuse surplus text.
// The unknown word gets the missing-engine sentence, so the engine is looked for before the word
// is judged; once an engine exists the same word is "unknown native Studio action".
TEST_F (StudioText, WithoutAnEngine)
{
    runCases (*this, {
        { "an unknown word", " bogus 1", "configure native engine first" },
        { "status", " status", "" },
        { "analysis status", " analysis_status", "" },
        { "status with more", " status now", "unexpected status data" },
        { "analysis status with more", " analysis_status 1", "unexpected status data" },
        { "stop", " stop", "" },
        { "stop with more", " stop 1", "unexpected stop data" },
        { "release", " release", "" },
        { "release with more", " release x", "unexpected release data" },
        { "activate", " activate", "no unused prepared engine" },
        { "activate with more", " activate now", "unexpected activate data" },
    });
    // The lone 1 is not a complete command for these actions. Getting the missing-engine sentence
    // shows that this check comes before their arguments are read; " analysis 1", for example,
    // would otherwise complain about its target.
    for (const char* action : { "analysis", "sends", "limit", "routes", "routes_mix", "transport", "mix", "rack",
                                "rack_graph" })
    {
        SCOPED_TRACE (action);
        EXPECT_EQ (apply (std::string (" ") + action + " 1"), "configure native engine first");
    }
    // No refusal or no-op above may leave an engine behind.
    EXPECT_EQ (driver.owned, nullptr);
}

// The checks run from the count to the lane ids, then to surplus text, and last to the driver
// itself, which finds repeated ids and engines still in use.
TEST_F (StudioText, Configure)
{
    // The count may be 1 to 64. In 32 unsigned bits -4294967295 is 2^32 - 4294967295 = 1, so
    // without the sign check that text would configure one lane with id 5. Ids run from 1 to 2^53
    // - 1, the range in which a double holds each integer exactly. The two accepted cases at the
    // end depend on each other: the second replaces the engine the first one built, which was
    // never activated.
    runCases (*this, {
        { "no count", " configure", "invalid lane count" },
        { "no lanes", " configure 0", "invalid lane count" },
        { "65 lanes", " configure 65", "invalid lane count" },
        { "a minus sign, which the stream would wrap to 1", " configure -4294967295 5", "invalid lane count" },
        { "lane id 0", " configure 1 0", "invalid lane identity" },
        { "lane id 2^53", " configure 1 9007199254740992", "invalid lane identity" },
        { "a negative lane id", " configure 1 -5", "invalid lane identity" },
        { "a lane id missing", " configure 2 5", "invalid lane identity" },
        { "text after the lanes", " configure 1 5 6", "unexpected configure data" },
        { "a letter after a lane", " configure 1 5x", "unexpected configure data" },
        { "a lane given twice passes the text but not the engine", " configure 2 5 5",
          "stop and retire the prior session or check lane identities/device rate" },
        { "lane id 2^53 - 1", " configure 2 9007199254740991 1", "" },
        { "a fresh configure replaces an unused engine", " configure 2 11 22", "" },
    });
    ASSERT_NE (driver.owned, nullptr);
    // The lanes keep the order of the text, and nothing of the replaced engine's ids remains.
    EXPECT_EQ (driver.owned->laneIds, (std::vector<uint64_t> { 11, 22 }));

    // Setting the state alone is enough to stand for a pending take. It blocks the three actions
    // that would replace the engine, start it or give up the output, whatever state the driver is
    // in.
    session.state = NativeStudioRecordingSession::recording;
    for (const char* action : { " configure 1 5", " activate", " release" })
        EXPECT_EQ (apply (action), "finalize the pending native take before replacing or releasing the engine")
            << action;
    // Back to idle, so that the cases below reach the driver's own refusals and not the session's.
    session.state = NativeStudioRecordingSession::idle;

    // These cases form one sequence. While the engine is attached, configure and release are
    // refused; stop detaches it, after which release works. A used engine cannot be activated a
    // second time, so playing again needs a new configure.
    runCases (*this, {
        { "activate", " activate", "" },
        { "configure while attached", " configure 1 5", "stop and retire the prior session or check lane identities/device rate" },
        { "release while attached", " release", "stop and await the prior callback before handoff" },
        { "stop", " stop", "" },
        { "activate a used engine", " activate", "no unused prepared engine" },
        { "release once detached", " release", "" },
    });
    EXPECT_NE (driver.owned, nullptr) << "release keeps the allocation until the next configure";
    // What release gives back is the output, so the host may render again.
    EXPECT_FALSE (driver.outputOwned.load());
}

// The accepted commands build up the state that the later refusals and the final rack checks rely
// on. No device block runs here, so everything is judged on the control side.
TEST_F (StudioText, EngineActions)
{
    ASSERT_EQ (apply (" configure 2 11 22"), "");
    // The reference holds because no later command here configures again; a configure would
    // replace the engine it points into.
    auto& engine = driver.owned->engine;
    // The analysis limit is 67 targets: 64 tracks, two sends and the master. Buses are named with
    // lane 0. A sends revision must be higher than the last accepted one, and a refused command
    // does not use its number up: revision 2 fails with a reverb size of 2 and then passes with
    // valid values. A minus sign is refused because, read as unsigned, -1 becomes 2^64 - 1 and no
    // later revision could exceed it. The ceiling runs from -60 to 0, and 1e39 is beyond the
    // largest float, about 3.4e38.
    runCases (*this, {
        { "an unknown word", " bogus", "unknown native Studio action" },

        { "analysis without a count", " analysis", "invalid analysis count" },
        { "68 analysis targets", " analysis 68", "invalid analysis count" },
        { "a negative analysis count", " analysis -1", "invalid analysis count" },
        { "an analysis target without a lane", " analysis 1 track", "invalid analysis target" },
        { "an unreadable analysis lane", " analysis 1 track x", "invalid analysis target" },
        { "a negative analysis lane", " analysis 1 track -11", "invalid analysis target" },
        { "an unknown analysis word", " analysis 1 bogus 0", "invalid or duplicate analysis target" },
        { "a lane that is no track", " analysis 1 track 33", "invalid or duplicate analysis target" },
        { "a bus with a lane", " analysis 1 sendA 1", "invalid or duplicate analysis target" },
        { "a track named twice", " analysis 2 track 11 track 11", "invalid or duplicate analysis target" },
        { "text after the analysis targets", " analysis 1 master 0 x", "unexpected analysis data" },
        { "analysis on lane 22, send B and the master", " analysis 3 track 22 sendB 0 master 0", "" },

        { "sends", " sends 1 0.5 0.5 0.4 1 0.3 0.35 4000", "" },
        { "sends without the tone", " sends 2 0.5 0.5 0.4 1 0.3 0.35", "invalid send parameters" },
        { "sends with more", " sends 2 0.5 0.5 0.4 1 0.3 0.35 4000 9", "invalid send parameters" },
        { "a negative sends revision, which would lock out every later one", " sends -1 0.5 0.5 0.4 1 0.3 0.35 4000",
          "invalid send parameters" },
        { "an old sends revision", " sends 1 0.5 0.5 0.4 1 0.3 0.35 4000",
          "invalid sends or unavailable/full send processors" },
        { "a reverb size above 1", " sends 2 2 0.5 0.4 1 0.3 0.35 4000", "invalid sends or unavailable/full send processors" },
        { "the next sends revision", " sends 2 0.6 0.5 0.4 1 0.3 0.35 4000", "" },

        { "a positive ceiling", " limit 0.5 0.1 2", "invalid output limiter settings" },
        { "a ceiling below -60", " limit -61 0.1 2", "invalid output limiter settings" },
        { "an unreadable ceiling", " limit nan 0.1 2", "invalid output limiter settings" },
        { "a release beyond float", " limit -1 1e39 2", "invalid output limiter settings" },
        { "mode 3", " limit -1 0.1 3", "invalid output limiter settings" },
        { "limit with more", " limit -1 0.1 2 x", "invalid output limiter settings" },
        { "a ceiling of -60", " limit -60 0.1 1", "" },
        { "a ceiling of 0 and a release of 5 s", " limit 0 5 2", "" },
    });
    // The text gave 5 s. An out-of-range release is accepted and clamped, unlike the ceiling,
    // which is refused outright.
    EXPECT_EQ (engine.limiter().releaseSeconds(), 1.0f) << "the release is clamped to 1 s";
    ASSERT_EQ (apply (" limit -2 0 1"), "");
    EXPECT_EQ (engine.limiter().ceilingDb(), -2.0f);
    // A release of 0 is raised to the lower end of the clamp, 1 ms.
    EXPECT_EQ (engine.limiter().releaseSeconds(), 0.001f);
    EXPECT_EQ (engine.limiter().mode(), 1u);

    // Four fields for each lane: left input, right input, armed, monitor. Lane 11 takes input 0
    // with no separate right channel, and lane 22 has no input at all.
    const std::string lanes = " 0 -1 1 1 -1 -1 0 0";
    // The lane count of routes and mix must equal the configured one, even when the fields for
    // three lanes are all present. Field errors are reported by the reader; surplus text, old
    // revisions and values the engine rejects share the "full control queue" sentence. Route
    // revisions may skip, as from 1 to 3, and routes_mix adds gain and pan after each lane's four
    // fields. Each rack target counts its own revisions, so the master starts at 1 after lane 11
    // has reached 2. Both rack actions share that count: the graph form takes 2 on lane 11, and
    // the plain form is then refused with 2.
    runCases (*this, {
        { "routes", " routes 1 2" + lanes, "" },
        { "routes for three lanes", " routes 2 3" + lanes + " -1 -1 0 0", "invalid route snapshot" },
        { "an unreadable routes revision", " routes x", "invalid route snapshot" },
        { "a negative routes revision", " routes -2 2" + lanes, "invalid route snapshot" },
        { "one lane's fields of two", " routes 2 2 0 -1 1 1", "invalid input route" },
        { "armed 2", " routes 2 2 0 -1 2 1 -1 -1 0 0", "invalid input route" },
        { "monitor 3", " routes 2 2 0 -1 1 3 -1 -1 0 0", "invalid input route" },
        { "routes with more", " routes 2 2" + lanes + " x", "invalid routes or full control queue" },
        { "an old routes revision", " routes 1 2" + lanes, "invalid routes or full control queue" },
        { "input channel 64", " routes 2 2 64 -1 0 0 -1 -1 0 0", "invalid routes or full control queue" },
        { "routes with gain and pan", " routes_mix 3 2 0 -1 1 1 0.8 -0.5 -1 -1 0 0 1 0", "" },
        { "a lane's pan missing", " routes_mix 4 2 0 -1 1 1 0.8 x", "invalid input mix" },
        { "a gain above 1.5", " routes_mix 4 2 0 -1 1 1 2 0 -1 -1 0 0 1 0", "invalid routes or full control queue" },

        { "transport", " transport 1 1 0 0 0 0 0 120 4 4 0", "" },
        { "a short transport", " transport 2 1 1", "invalid transport" },
        { "transport with more", " transport 2 1 0 0 0 0 0 120 4 4 0 x", "invalid transport" },
        { "a negative transport revision", " transport -1 1 0 0 0 0 0 120 4 4 0", "invalid transport" },
        { "negative beats per bar", " transport 2 1 0 0 0 0 0 120 -4 4 0", "invalid transport" },
        { "a playing flag of 2", " transport 2 2 0 0 0 0 0 120 4 4 0", "invalid transport" },
        { "recording without a take", " transport 2 1 0 0 0 0 0 120 4 4 1", "start a native take before recording transport" },
        { "an old transport revision", " transport 1 1 0 0 0 0 0 120 4 4 0", "invalid transport or full control queue" },

        { "mix", " mix 1 2 0.8 0.2 0.3 0.1 0 0" + unity + buses, "" },
        { "a mix for three lanes", " mix 2 3" + twoTracks + unity + buses, "invalid mix snapshot" },
        { "a negative mix revision", " mix -2 2" + twoTracks + buses, "invalid mix snapshot" },
        { "a short track strip", " mix 2 2 1 0 0 0 0", "invalid track strip" },
        { "mute 2", " mix 2 2 1 0 0 0 2 0" + unity + buses, "invalid track strip" },
        { "send B's strip missing", " mix 2 2" + twoTracks + unity, "invalid send strip" },
        { "the master strip missing", " mix 2 2" + twoTracks + unity + unity, "invalid master strip" },
        { "a soloed master", " mix 2 2" + twoTracks + unity + unity + " 1 0 0 0 0 1", "invalid mix or full control queue" },
        { "mix with more", " mix 2 2" + twoTracks + buses + " 1", "invalid mix or full control queue" },

        { "a rack on lane 11", " rack track 11 1" + eqRack, "" },
        { "a rack without a lane", " rack track", "invalid rack target" },
        { "a rack without a revision", " rack track 11", "invalid rack target" },
        { "a rack on a negative lane", " rack track -11 2 0", "invalid rack target" },
        { "a negative rack revision", " rack track 11 -2 0", "invalid rack target" },
        { "a device missing", " rack track 11 2 1", "invalid rack" },
        { "a rack with more", " rack track 11 2 0 x", "invalid rack" },
        { "a keyed compressor outside the graph form", " rack track 11 2" + keyedRack, "invalid rack" },
        { "a keyed compressor in the graph form", " rack_graph track 11 2" + keyedRack, "" },
        { "an unknown rack target", " rack bogus 0 3 0", "invalid rack target or full control queue" },
        { "send A with a lane", " rack sendA 1 3 0", "invalid rack target or full control queue" },
        { "a lane that is no track", " rack track 33 3 0", "invalid rack target or full control queue" },
        { "an old rack revision", " rack track 11 2 0", "invalid rack target or full control queue" },
        { "a rack on the master", " rack master 0 1" + eqRack, "" },
    });

    auto& mixer = engine.mixer();
    // Analysis is a full replacement: targets the accepted command did not name are off. It named
    // lane 22, send B and the master.
    EXPECT_FALSE (mixer.findTrack (11)->rack.isAnalysisEnabled());
    EXPECT_TRUE (mixer.findTrack (22)->rack.isAnalysisEnabled());
    EXPECT_FALSE (mixer.sendA().rack.isAnalysisEnabled());
    EXPECT_TRUE (mixer.sendB().rack.isAnalysisEnabled());
    // The master's rack was set after the analysis command, so this also shows that a new rack
    // keeps the analysis switch.
    EXPECT_TRUE (mixer.master().rack.isAnalysisEnabled());
    // A count of 0 is a valid command, not a missing one.
    ASSERT_EQ (apply (" analysis 0"), "");
    EXPECT_FALSE (mixer.findTrack (22)->rack.isAnalysisEnabled()) << "0 targets switch every rack off";
    EXPECT_FALSE (mixer.master().rack.isAnalysisEnabled());
}

// The field order is revision, playing, locate, position, loop, loop start, loop end, tempo, beats
// per bar, beat unit, recording.
TEST (StudioTransportText, ReadsElevenFieldsAndThenTheEnd)
{
    NativeTransport::Command c;
    // Not part of the text. The value is set first so that a reader that reset the whole command
    // would be noticed.
    c.recordingDelayFrames = 7;
    // The two blanks at the end must not count as surplus text. The numbers differ from one
    // another where they can, so that swapped fields show up.
    std::istringstream good ("5 1 0 48000 1 0 96000 98.5 3 8 1  ");
    ASSERT_TRUE (readNativeStudioTransport (good, c));
    EXPECT_EQ (c.revision, 5u);
    EXPECT_TRUE (c.playing);
    EXPECT_FALSE (c.locate);
    EXPECT_EQ (c.position, 48000);
    EXPECT_TRUE (c.loop);
    EXPECT_EQ (c.loopEnd, 96000);
    EXPECT_DOUBLE_EQ (c.tempo, 98.5);
    EXPECT_EQ (c.beatsPerBar, 3u);
    EXPECT_EQ (c.beatUnit, 8u);
    EXPECT_TRUE (c.recording);
    EXPECT_EQ (c.recordingDelayFrames, 7) << "the caller's recording timing stays";

    // In turn: a text that ends early, a flag that is neither 0 nor 1, surplus text, and two
    // negative values for unsigned fields.
    for (const char* text : { "5 1 0 48000", "5 2 0 0 0 0 0 120 4 4 0", "5 1 0 0 0 0 0 120 4 4 0 x",
                              "-5 1 0 0 0 0 0 120 4 4 0", "5 1 0 0 0 0 0 120 4 -4 0" })
    {
        SCOPED_TRACE (text);
        // A new command for each text, so that the checks below compare with the defaults.
        NativeTransport::Command untouched;
        std::istringstream in (text);
        EXPECT_FALSE (readNativeStudioTransport (in, untouched));
        // Four of these texts begin with a readable revision of 5, yet it stays 0. The command is
        // filled only once the whole text has passed, so a caller never sees half a transport.
        EXPECT_EQ (untouched.revision, 0u);
        EXPECT_DOUBLE_EQ (untouched.tempo, 120.0);
    }
}

// Reading the id must leave the stream ready for the action text, whether or not an id was there.
TEST (StudioRequestId, ZeroUnlessAnUnsignedNumberLeadsTheText)
{
    struct IdCase
    {
        const char* text;
        uint64_t id;
        std::string rest;
    };
    // With an id, the space after it stays. Without one, the leading space has been consumed, but
    // the first character of the action is still there. The largest 64-bit number is a valid id;
    // -1 is not, though plain stream extraction into an unsigned type would wrap it to that same
    // number.
    for (const auto& c : std::vector<IdCase> {
             { " 7 status", 7, " status" },
             { " 18446744073709551615 status", 18446744073709551615ULL, " status" },
             { " -1 status", 0, "-1 status" },
             { " status", 0, "status" },
             { "", 0, "" },
         })
    {
        SCOPED_TRACE (c.text);
        std::istringstream in (c.text);
        EXPECT_EQ (readNativeStudioRequestId (in), c.id);
        std::string rest;
        // getline reads nothing from a stream in a failed state, so the cases without an id also
        // show that the failure was cleared.
        std::getline (in, rest);
        EXPECT_EQ (rest, c.rest);
    }
}

// ordered_json keeps the members in the order of the text, so the returned list can be compared
// for order as well as for names.
std::vector<std::string> keysOf (const nlohmann::ordered_json& object)
{
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back (item.key());
    return keys;
}

// The meter of a target that has counted nothing while no engine exists. Once the device runs, the
// generation is reported even with zero frames.
const auto zeroMeter = nlohmann::ordered_json::parse (
    R"({"generation":0,"frames":0,"endFrame":0,"pkL":0,"pkR":0,"rmsL":0,"rmsR":0})");

// The same fixture is read in three stages: without an engine, configured but not rendering, and
// after 20 blocks.
TEST_F (StudioText, StatusMembersInOrder)
{
    const std::vector<std::string> keys = { "transport", "mixRevision", "clipRevision", "routeRevision",
                                            "recordingTiming", "trackMeters", "sendMeters", "masterMeter",
                                            "outputMeter" };
    // With no driver engine the status still has its full set of members, so a reader needs no
    // separate case for it.
    auto s = status (0);
    EXPECT_EQ (keysOf (s), keys);
    EXPECT_EQ (s["transport"], nlohmann::ordered_json::parse (R"({"valid":false,"deviceFrame":0,"revision":0,)"
                                                              R"("position":0,"playing":false,"recording":false})"));
    EXPECT_EQ (s["mixRevision"], 0);
    // The key is text because a 64-bit value can exceed what a double-based JSON reader holds
    // exactly.
    EXPECT_EQ (s["recordingTiming"],
               nlohmann::ordered_json::parse (R"({"valid":false,"settled":false,"frames":0,"key":"0"})"));
    // Tracks exist only once lanes are configured, while the two sends, the master and the output
    // are always listed.
    EXPECT_TRUE (s["trackMeters"].empty());
    EXPECT_EQ (s["sendMeters"], nlohmann::ordered_json::array ({ zeroMeter, zeroMeter }));
    EXPECT_EQ (s["masterMeter"], zeroMeter);
    EXPECT_EQ (s["outputMeter"], zeroMeter);
    EXPECT_TRUE (status (0, true)["pluginMeters"].empty());

    ASSERT_EQ (apply (" configure 2 11 22"), "");
    EXPECT_FALSE (status (0)["transport"]["valid"].get<bool>()) << "the transport never rendered";
    // The three revisions, 4, 6 and 3, are all different, so the status cannot pass with two of
    // them exchanged. Lane 11 monitors input 0 and lane 22 has no input.
    ASSERT_EQ (apply (" routes 4 2 0 -1 0 2 -1 -1 0 0"), "");
    // The third field sends lane 11 to A at 0.5; the other strips are neutral.
    ASSERT_EQ (apply (" mix 6 2 1 0 0.5 0 0 0" + unity + buses), "");
    ASSERT_EQ (apply (" transport 3 1 0 0 0 0 0 120 4 4 0"), "");
    ASSERT_EQ (apply (" rack track 11 1 " + writeRack (rack (0, { compressorDevice (5) }), false)), "");
    // Two targets here mean exactly two entries in the plug-in meters later.
    ASSERT_EQ (apply (" analysis 2 track 11 master 0"), "");
    // Everything above was published before activation, and the first blocks must pick it up.
    ASSERT_EQ (apply (" activate"), "");
    // 20 blocks of 256 frames are 5120 frames, about 107 ms at 48 kHz.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ (block(), 1);

    s = status (frame, true);
    auto withPlugins = keys;
    withPlugins.push_back ("pluginMeters");
    EXPECT_EQ (keysOf (s), withPlugins);
    EXPECT_TRUE (s["transport"]["valid"].get<bool>());
    // The frame that is about to be rendered, here 5120, is what the status was asked for and must
    // give back.
    EXPECT_EQ (s["transport"]["deviceFrame"], frame.load());
    EXPECT_EQ (s["transport"]["revision"], 3);
    EXPECT_TRUE (s["transport"]["playing"].get<bool>());
    EXPECT_GT (s["transport"]["position"].get<int64_t>(), 0);
    EXPECT_EQ (s["mixRevision"], 6);
    EXPECT_EQ (s["routeRevision"], 4);
    EXPECT_TRUE (s["recordingTiming"]["valid"].get<bool>());
    // The word packs the latency into its low 32 bits and carries a settled flag in another bit.
    // The key is the word without that flag, so that settling does not look like a change of
    // timing.
    const uint64_t word = driver.owned->engine.mixer().recordingTimingWord();
    EXPECT_EQ (s["recordingTiming"]["key"], std::to_string (word & ~NativeMixerGraph::timingSettledBit));
    EXPECT_EQ (s["recordingTiming"]["frames"], word & 0xffffffffULL);

    ASSERT_EQ (s["trackMeters"].size(), 2u);
    EXPECT_EQ (s["trackMeters"][0]["lane"], 11);
    EXPECT_EQ (s["trackMeters"][1]["lane"], 22);
    EXPECT_EQ (keysOf (s["trackMeters"][0]), (std::vector<std::string> { "lane", "meter" }));
    // The input is a constant 0.25, so 0.1 leaves room for gain changes by the compressor and the
    // mix.
    EXPECT_GT (s["trackMeters"][0]["meter"]["pkL"].get<float>(), 0.1f) << "lane 11 monitors its input";
    EXPECT_EQ (s["trackMeters"][0]["meter"]["generation"], 1);
    EXPECT_EQ (s["trackMeters"][1]["meter"]["pkL"], 0) << "lane 22 has nothing";
    EXPECT_EQ (s["trackMeters"][1]["meter"]["generation"], 1) << "nothing to count: the generation and zeros";
    EXPECT_GT (s["sendMeters"][0]["pkL"].get<float>(), 0.0f) << "lane 11 sends to A";
    EXPECT_GT (s["masterMeter"]["pkL"].get<float>(), 0.1f);
    EXPECT_GT (s["outputMeter"]["frames"].get<int>(), 0);

    // Only racks under analysis are listed, not each track and bus, in the order track, then
    // master.
    ASSERT_EQ (s["pluginMeters"].size(), 2u);
    EXPECT_EQ (keysOf (s["pluginMeters"][0]), (std::vector<std::string> { "target", "lane", "deviceAnalysis",
                                                                          "compressorMeters", "tuneMeters" }));
    EXPECT_EQ (s["pluginMeters"][0]["target"], "track");
    EXPECT_EQ (s["pluginMeters"][0]["lane"], 11);
    EXPECT_EQ (s["pluginMeters"][1]["target"], "master");
    // Buses report lane 0, the same number the commands use for them.
    EXPECT_EQ (s["pluginMeters"][1]["lane"], 0);

    // No block has run since the last status, which is what makes the zero frame count below
    // certain.
    s = status (frame);
    EXPECT_FALSE (s.contains ("pluginMeters"));
    EXPECT_EQ (s["trackMeters"][0]["meter"]["frames"], 0) << "the first reading took every frame";
    ASSERT_EQ (block(), 1);
    // Exactly one block came in between. Reading a meter empties it, so two readers of the same
    // status would each see only a part.
    EXPECT_EQ (status (frame)["masterMeter"]["frames"], 256) << "the next one only what came since";
    driver.stop();
}

// Whatever the text does to the driver, the answer must be a known sentence and the status must
// still be readable. The commands may stop or replace the engine along the way.
TEST_F (StudioText, RandomTextNeverBreaksTheEngine)
{
    ASSERT_EQ (apply (" configure 2 11 22"), "");
    ASSERT_EQ (apply (" activate"), "");
    // Action and target names are mixed with numbers at the limits: 64 lanes, 67 analysis targets,
    // a ceiling of -60, a value beyond float, the largest lane id and both ends of 64-bit
    // integers. Some random sentences therefore get past the first checks.
    const std::vector<std::string> words = { "configure", "activate", "stop", "release", "status", "analysis_status",
                                             "analysis", "sends", "limit", "routes", "routes_mix", "transport", "mix",
                                             "rack", "rack_graph", "track", "sendA", "sendB", "master", "-1", "0", "1",
                                             "2", "11", "22", "64", "67", "-60", "1e39", "0.5", "nan", "x",
                                             "18446744073709551615", "9007199254740991", "-9223372036854775808" };
    // The full list of answers, with the empty one for success. A new or reworded refusal has to
    // be added here, or this test fails as soon as the random text triggers it.
    const std::set<std::string> sentences = {
        "", "configure native engine first", "unknown native Studio action",
        "finalize the pending native take before replacing or releasing the engine", "invalid lane count",
        "invalid lane identity", "unexpected configure data",
        "stop and retire the prior session or check lane identities/device rate", "unexpected activate data",
        "no unused prepared engine", "unexpected stop data", "unexpected release data",
        "stop and await the prior callback before handoff", "unexpected status data", "invalid analysis count",
        "invalid analysis target", "invalid or duplicate analysis target", "unexpected analysis data",
        "invalid send parameters", "invalid sends or unavailable/full send processors",
        "invalid output limiter settings", "invalid route snapshot", "invalid input route", "invalid input mix",
        "invalid routes or full control queue", "invalid transport", "start a native take before recording transport",
        "invalid transport or full control queue", "invalid mix snapshot", "invalid track strip", "invalid send strip",
        "invalid master strip", "invalid mix or full control queue", "invalid rack target", "invalid rack",
        "invalid rack target or full control queue",
    };
    // The seed is fixed and the raw output of mt19937 is defined by the standard, so a failing
    // text comes back on the next run.
    std::mt19937 random (34);
    for (int i = 0; i < 5000; ++i)
    {
        std::string text;
        // 0 to 39 words, so the empty text is covered too.
        const int count = (int) (random() % 40);
        for (int w = 0; w < count; ++w)
            text += " " + words[random() % words.size()];
        const auto error = apply (text);
        EXPECT_TRUE (sentences.count (error) == 1) << text << " gave " << error;
        // Every 50th round, 100 times in all, renders a block and parses a full status. The
        // block's result is ignored because an earlier text may have stopped the engine; a status
        // that is not valid JSON throws and fails the test.
        if (i % 50 == 0)
        {
            (void) block();
            (void) status (frame, true);
        }
    }
}

// The main thread sends text and reads status while the device thread renders. The sample buffers
// belong to the device thread for that time; the main thread reads only the atomic frame from the
// fixture.
TEST_F (StudioText, TheTextMeetsTheAudioThreadOnlyThroughItsHandOvers)
{
    ASSERT_EQ (apply (" configure 2 11 22"), "");
    // Revision 1 is used here, so the loop below has to start at 2.
    ASSERT_EQ (apply (" routes 1 2 0 -1 0 2 0 -1 0 2"), "");
    ASSERT_EQ (apply (" activate"), "");
    std::atomic<bool> running { true };
    // An ASSERT inside the lambda leaves only the lambda: a failed block ends the device thread,
    // and the main loop runs on to the join.
    std::thread device ([&] {
        // It lives as long as the loop, so each block runs inside the scope.
        const NativeAudioThreadScope audioThread;
        while (running.load())
            ASSERT_EQ (block(), 1);
    });
    for (int i = 1; i <= 200; ++i)
    {
        // Puts the revision between the action and the rest. With i = 1, "mix" and " 2 1 0 ..."
        // become " mix 2 2 1 0 ...": revision 2, two lanes, then the strips. "rack track 22" works
        // the same way, since its revision follows the lane.
        const auto text = [i] (const char* action, const std::string& rest) {
            std::ostringstream out;
            out << ' ' << action << ' ' << i + 1 << rest;
            return out.str();
        };
        std::ostringstream limit;
        // The ceiling runs from 0 down to -59 and the mode switches between 1 and 2, so these
        // commands stay within their limits.
        limit << " limit " << -(i % 60) << " 0.05 " << 1 + i % 2;
        // Limit and analysis carry no revision and must be accepted each time. The commands after
        // them may be refused while their queue is full, so those results are dropped. This is an
        // EXPECT because returning here would destroy a running thread object, which ends the
        // process.
        EXPECT_EQ (apply (limit.str()), "");
        EXPECT_EQ (apply (i % 2 ? " analysis 1 track 11" : " analysis 1 track 22"), "");
        (void) apply (text ("mix", (i % 3 ? " 2 1 0 0.5 0.5 0 0" : " 2 0 0 0.5 0.5 0 0") + unity + buses));
        (void) apply (text ("sends", " 0.5 0.5 0.4 1 0.3 0.35 4000"));
        (void) apply (text ("rack track 22", eqRack));
        (void) apply (text ("transport", i % 2 ? " 1 0 0 0 0 0 120 4 4 0" : " 0 0 0 0 0 0 120 4 4 0"));
        (void) apply (text ("routes", i % 3 ? " 2 0 -1 0 2 0 -1 0 1" : " 2 0 -1 0 2 0 -1 0 0"));
        (void) status (frame, i % 2 == 0);
        // Gives the device thread time to take what was published between rounds.
        std::this_thread::sleep_for (std::chrono::microseconds (100));
    }
    running = false;
    // The join comes before the engine is examined and stopped, so no block is running by then.
    device.join();
    // Refused or not, none of the commands may make a block fail.
    EXPECT_EQ (driver.owned->failure.load(), 0);
    driver.stop();
}
} // namespace
