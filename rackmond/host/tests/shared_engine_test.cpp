// The shared engine (`serve --multi`) as a process on its own JACK server: the ready line, tracks
// loaded and addressed by id, the track limit, engine-wide words, the master replies, the ways of
// ending, a plug-in that prints to standard output, and a Studio engine that owns the device
// output until it is released.
#include "HostTestSupport.h"
#include "SharedEngineProcess.h"
#include "WavFiles.h"

#include "test_support/ChildProcess.h"
#include "test_support/Eventually.h"
#include "test_support/JackServer.h"
#include "test_support/LoopbackListener.h"
#include "test_support/TempHome.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <regex>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
using host_test::captureOf;
using host_test::SharedEngine;
using host_test::sineWav;
using host_test::waitForPeak;
// Both paths are spliced unquoted into command lines such as "t a load " + synth, as the last word
// of the line or as parts of a chain joined by "|".
const std::string synth = host_test::bundle ("TovelTestSynth");
const std::string effect = host_test::bundle ("TovelTestFx");

/** Either engine mode as a process on a JACK server of its own: the shared engine, or a per-track
    engine of the synth. */
struct EngineOfMode
{
    // The engine's environment names the JACK server, so withJack runs in the initializer of
    // engine and already reads jack. That works because jack is declared first and is therefore
    // constructed first.
    EngineOfMode (bool shared, std::vector<std::string> env)
        : engine ({ host_test::rackmond(), "serve", shared ? "--multi" : synth }, withJack (std::move (env)))
    {
    }
    // Takes the list by value, so the caller's extra variables stay as they are and the JACK entry
    // is appended to a copy. It reads the member jack and must not be called before that is
    // constructed.
    std::vector<std::string> withJack (std::vector<std::string> env) const
    {
        env.push_back (jack.envEntry());
        return env;
    }
    // Must stay above engine: members are built in this order and destroyed in reverse, so the
    // server exists before the engine process starts and goes only after the engine object is
    // gone.
    tovel_test::JackServer jack { 48000, 256 };
    tovel_test::ChildProcess engine;
};

// One row for the tests that run against both modes. The flag picks the command line in
// EngineOfMode and, in the test bodies, whether words and replies carry a track id ("t a on 69
// 127" against "on 69 127").
struct ModeCase
{
    const char* name;
    bool shared;
};
const ModeCase bothModes[] = { { "shared engine", true }, { "per-track engine", false } };

/** Waits until the child's standard error holds the text. */
bool stderrShows (tovel_test::ChildProcess& engine, const std::string& text, std::chrono::milliseconds limit = 15s)
{
    // Each poll searches the whole text collected so far, so a message that was already there
    // counts too. A test that repeats a message must count occurrences instead, as the recording
    // tests do. Returns false once the limit has passed.
    return tovel_test::eventually ([&] { return engine.stderrText().find (text) != std::string::npos; }, limit, 20ms);
}

/** Every value replaced by #, so only the keys and their order remain. */
std::string keysOnly (const std::string& json)
{
    // A value is either a quoted string, escapes included, or everything up to the next comma or
    // closing brace. So {"pkL":0.5,"pkR":0} becomes {"pkL":#,"pkR":#}. This holds for flat
    // objects; a nested object or array would be cut at its first comma. The pattern is static
    // because compiling it is slow.
    static const std::regex value (R"re("([A-Za-z0-9_]+)":("(?:[^"\\]|\\.)*"|[^,}]*))re");
    return std::regex_replace (json, value, "\"$1\":#");
}

// The louder of the two channels. A missing key counts as 0, so a check for silence proves
// something only next to a check that another track's peak is above 0, as in the test of two
// tracks.
float peakOf (const nlohmann::json& meters)
{
    return std::max (meters.value ("pkL", 0.0f), meters.value ("pkR", 0.0f));
}

TEST (SharedEngineProcess, ReadyLineCarriesTheDeviceFormat)
{
    START_ENGINE (engine);
    // Compared as text and not as parsed JSON, so the order of the keys and the spelling of the
    // numbers are held fixed as well.
    EXPECT_EQ (engine.ready, "{\"ready\":true,\"multi\":1,\"sched\":1,\"native_master\":1,\"lead\":1,\"mbcast\":1,"
                             "\"recat\":1,\"sample_rate\":48000,\"buffer_size\":256}")
        << "the device's rate and block, not the requested rate";
    // The argument of quit chooses the way of ending: false sends the word, true closes the input.
    // The result is compared as an optional, so an engine that gives no exit code fails here
    // instead of passing as 0.
    EXPECT_EQ (engine.quit (false), std::optional<int> (0));
}

// Two tracks of the same plug-in differ in nothing but their id, so a word that reaches the wrong
// one shows as sound or as a meter value on the other.
TEST (SharedEngineProcess, TracksAreLoadedAndAddressedById)
{
    START_ENGINE (engine);
    for (const char* id : { "a", "b" })
    {
        // What load returns is the JSON after "loaded <id> ", so it can be compared by its keys
        // and parsed directly. An empty string means that no reply came.
        const auto loaded = engine.load (id, synth);
        ASSERT_FALSE (loaded.empty()) << engine.engine->stderrText();
        EXPECT_EQ (keysOnly (loaded), "{\"plugin_name\":#,\"editor_width\":#,\"editor_height\":#,\"latency\":#}");
        const auto object = nlohmann::json::parse (loaded);
        EXPECT_EQ (object["plugin_name"], "TovelTestSynth");
        EXPECT_GT (object["editor_width"].get<int>(), 0);
        EXPECT_EQ (object["latency"], 0);
    }
    auto capture = captureOf (engine);
    ASSERT_NE (capture, nullptr);
    // The flag of waitForPeak says what to wait for: true for sound, false for silence. Starting
    // from silence makes sure that what is heard below comes from the notes.
    EXPECT_TRUE (waitForPeak (*capture, false, 1s)) << "silent before a note";

    struct Case
    {
        const char* name;
        const char* playing;
        const char* quiet;
    };
    // The second case swaps the roles, so an engine that sends every note to one fixed track
    // cannot pass both.
    for (const Case c : { Case { "a note to a sounds on a only", "a", "b" }, Case { "a note to b sounds on b only", "b", "a" } })
    {
        SCOPED_TRACE (c.name);
        // Both meters are read once and the replies dropped, to keep a peak from the case before
        // out of the checks below. In the second case the quiet track is a, which has just played,
        // and its peak must then read exactly 0.
        engine.query (std::string ("t ") + c.playing + " track_meters", std::string ("track_meters ") + c.playing);
        engine.query (std::string ("t ") + c.quiet + " track_meters", std::string ("track_meters ") + c.quiet);
        // Cleared before the note is sent, so that the peak waited for can only come from this
        // note.
        capture->clear();
        ASSERT_TRUE (engine.send (std::string ("t ") + c.playing + " on 69 127"));
        EXPECT_TRUE (waitForPeak (*capture, true)) << "the note is heard on the device";
        // Read only after the note was heard on the device: by then the track has rendered it, and
        // the meter has something to show.
        EXPECT_GT (peakOf (engine.query (std::string ("t ") + c.playing + " track_meters",
                                         std::string ("track_meters ") + c.playing)),
                   0.05f);
        // Exactly 0 and no threshold: a track that got no note must not leak even a little of its
        // neighbour.
        EXPECT_EQ (peakOf (engine.query (std::string ("t ") + c.quiet + " track_meters",
                                         std::string ("track_meters ") + c.quiet)),
                   0.0f);
        // The wait for silence after the note-off also gives the next case a quiet start.
        ASSERT_TRUE (engine.send (std::string ("t ") + c.playing + " off 69"));
        EXPECT_TRUE (waitForPeak (*capture, false)) << "silent after the note-off";
    }

    // An unloaded id takes no more words and sounds no more.
    ASSERT_TRUE (engine.send ("t a unload"));
    ASSERT_TRUE (engine.send ("t a on 69 127"));
    // Sent without waiting for an answer, since none may come; query would sit out its time limit
    // here. The loop below looks through everything the engine writes until its message thread has
    // caught up.
    ASSERT_TRUE (engine.send ("t a track_meters"));
    for (const auto& line : engine.linesUntilMessageThreadCaughtUp())
        EXPECT_NE (line.rfind ("track_meters a", 0), 0u) << line;
    capture->clear();
    // 300 ms are 14400 frames at 48000, about 56 blocks of 256, enough for the note sent to the
    // unloaded id to be heard if it had been taken.
    std::this_thread::sleep_for (300ms);
    EXPECT_LT (capture->peak(), 0.001f);
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}

TEST (SharedEngineProcess, WordsSentBeforeLoadedApplyToTheLoadingTrack)
{
    START_ENGINE (engine);
    auto capture = captureOf (engine);
    ASSERT_NE (capture, nullptr);
    // The load is not waited for, so the gain word reaches a track whose plug-in may still be
    // loading. Waiting for the reply between the two lines would take away what is tested.
    ASSERT_TRUE (engine.send ("t a load " + synth));
    ASSERT_TRUE (engine.send ("t a gain 0"));
    // The prefix reaches into the JSON up to the key, so an answer with an error does not count as
    // loaded.
    ASSERT_TRUE (engine.lineStartingWith ("loaded a {\"plugin_name\"", 30s).has_value());
    ASSERT_TRUE (engine.send ("t a on 69 127"));
    // The note is held through this half second and gets no note-off. When the gain goes up it is
    // the same note that becomes audible, which shows that the silence came from the gain and not
    // from a lost note.
    std::this_thread::sleep_for (500ms);
    EXPECT_LT (capture->peak(), 0.001f) << "the gain sent before the load finished is in force";
    ASSERT_TRUE (engine.send ("t a gain 1"));
    EXPECT_TRUE (waitForPeak (*capture, true)) << "and the note plays once the gain is raised";
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}

TEST (SharedEngineProcess, AReloadReplacesTheOldTrackWhole)
{
    START_ENGINE (engine);
    // A load still queued when its id is loaded again loads nothing and answers nothing.
    ASSERT_TRUE (engine.send ("t a load " + synth));
    // The same id again, before the first answer is read. The replies are then counted up to the
    // point where the message thread has done the work of both lines, so a second reply would be
    // seen.
    ASSERT_TRUE (engine.send ("t a load " + synth));
    int loadedLines = 0;
    for (const auto& line : engine.linesUntilMessageThreadCaughtUp())
        loadedLines += line.rfind ("loaded a ", 0) == 0 ? 1 : 0;
    EXPECT_EQ (loadedLines, 1) << "one track, one reply";

    auto capture = captureOf (engine);
    ASSERT_NE (capture, nullptr);
    ASSERT_TRUE (engine.send ("t a on 69 127"));
    ASSERT_TRUE (waitForPeak (*capture, true));
    // Loaded again while note 69 is still held: no note-off is sent, so the silence below can come
    // only from the old track being gone.
    const auto reloaded = engine.load ("a", synth);
    EXPECT_NE (reloaded.find ("\"plugin_name\":\"TovelTestSynth\""), std::string::npos) << reloaded;
    capture->clear();
    EXPECT_TRUE (waitForPeak (*capture, false)) << "the old track and its note are gone";
    // Another pitch than the one held before, and sent after silence was seen, so this sound
    // belongs to the new track.
    ASSERT_TRUE (engine.send ("t a on 72 127"));
    EXPECT_TRUE (waitForPeak (*capture, true)) << "the new track plays";
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}

TEST (SharedEngineProcess, TheSixtyFifthTrackFindsNoSlot)
{
    START_ENGINE (engine);
    // The loads are sent in one go and their replies read afterwards, so many of them wait in the
    // engine at the same time. The ids run from x0 to x63, which fills the 64 places.
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE (engine.send ("t x" + std::to_string (i) + " load " + effect));
    for (int i = 0; i < 64; ++i)
    {
        // Any id is accepted here. The limit of 60 s applies to each reply and not to all 64
        // together.
        const auto line = engine.lineStartingWith ("loaded ", 60s);
        ASSERT_TRUE (line.has_value()) << i << engine.engine->stderrText();
        EXPECT_NE (line->find ("\"plugin_name\":\"TovelTestFx\""), std::string::npos) << *line;
    }
    // x64 is the 65th id. It is answered with an error object under the usual "loaded" reply, so a
    // caller that waits for that reply is not left hanging.
    EXPECT_EQ (engine.load ("x64", effect), "{\"error\":\"track limit reached\"}");
    // The refused track stays in the map: once a slot is free, loading it again publishes it.
    ASSERT_TRUE (engine.send ("t x0 unload"));
    EXPECT_NE (engine.load ("x64", effect).find ("\"plugin_name\""), std::string::npos);
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}

TEST (SharedEngineProcess, EngineWideWordsReachEveryTrack)
{
    START_ENGINE (engine);
    ASSERT_FALSE (engine.load ("a", synth).empty());
    ASSERT_FALSE (engine.load ("b", synth).empty());
    // No "t <id>" in front: these words go to the engine as a whole, and the stats of both tracks
    // must show them.
    ASSERT_TRUE (engine.send ("gen 7"));
    ASSERT_TRUE (engine.send ("transport play"));
    // About 14400 frames of playing at 48000, so a position above 0 is certain to be seen if the
    // transport reached the track.
    std::this_thread::sleep_for (300ms);
    for (const char* id : { "a", "b" })
    {
        SCOPED_TRACE (id);
        const auto stats = engine.query (std::string ("t ") + id + " sched_stats", std::string ("sched_stats ") + id);
        EXPECT_EQ (stats["gen"], 7);
        EXPECT_GT (stats["pos"].get<long long>(), 0) << "the transport plays";
    }
    ASSERT_TRUE (engine.send ("transport stop"));
    ASSERT_TRUE (engine.send ("setpos 0"));
    // Time for the stop and the new position to reach the device thread before the first reading
    // is taken.
    std::this_thread::sleep_for (100ms);
    for (const char* id : { "a", "b" })
    {
        SCOPED_TRACE (id);
        const auto first = engine.query (std::string ("t ") + id + " sched_stats", std::string ("sched_stats ") + id);
        std::this_thread::sleep_for (100ms);
        const auto second = engine.query (std::string ("t ") + id + " sched_stats", std::string ("sched_stats ") + id);
        // A transport still running would move on by about 4800 frames in the 100 ms between the
        // readings. The test asks for no movement and does not compare the position with 0.
        EXPECT_EQ (first["pos"], second["pos"]) << "stopped";
    }
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}

TEST (SharedEngineProcess, MasterRepliesKeepTheirKeysInOrder)
{
    START_ENGINE (engine);
    // Sent by hand and read as a raw line: a parsed nlohmann::json object keeps its keys sorted,
    // so the order on the wire would be lost with query.
    engine.send ("master_hello");
    const auto hello = engine.lineStartingWith ("master_hello ");
    ASSERT_TRUE (hello.has_value());
    // 13 is the length of "master_hello " with its space, and what follows is the JSON.
    // "master_stats " has the same length, while "master_meters " has 14.
    EXPECT_EQ (keysOnly (hello->substr (13)),
               "{\"protocol\":#,\"nativeMaster\":#,\"frameVersion\":#,\"sampleRate\":#,\"blockSize\":#,\"channels\":#,"
               "\"format\":#,\"deviceName\":#,\"deviceType\":#,\"accessMode\":#,\"fallbackLeadFrames\":#,\"mixMode\":#,"
               "\"cb\":#,\"outSamples\":#,\"devStopped\":#,\"devErr\":#,\"devErrGen\":#,\"sessionGen\":#,"
               "\"transportGen\":#}");
    const auto helloObject = nlohmann::json::parse (hello->substr (13));
    EXPECT_EQ (helloObject["protocol"], 1);
    EXPECT_EQ (helloObject["sampleRate"], 48000);
    EXPECT_EQ (helloObject["blockSize"], 256);
    EXPECT_EQ (helloObject["channels"], 2);
    EXPECT_EQ (helloObject["format"], "f32le");
    EXPECT_EQ (helloObject["deviceType"], "JACK");
    EXPECT_EQ (helloObject["accessMode"], "shared");
    EXPECT_EQ (helloObject["devStopped"], 0);

    engine.send ("master_stats");
    const auto stats = engine.lineStartingWith ("master_stats ");
    ASSERT_TRUE (stats.has_value());
    EXPECT_EQ (keysOnly (stats->substr (13)),
               "{\"fill\":#,\"received\":#,\"gaps\":#,\"underruns\":#,\"dropped\":#,\"drained\":#,\"on\":#,\"mixMode\":#,"
               "\"mixPlayhead\":#,\"mixStamp\":#,\"pos\":#,\"posEarly\":#,\"posLate\":#,\"consumed\":#,\"sessionGen\":#,"
               "\"transportGen\":#,\"staleSession\":#,\"staleTransport\":#,\"v2Frames\":#,\"badFrames\":#,"
               "\"frameVersion\":#,\"concealed\":#,\"outPeak\":#,\"gr\":#,\"cb\":#,\"devStopped\":#,\"devErr\":#,"
               "\"devRate\":#,\"devBlock\":#,\"outSamples\":#,\"devErrGen\":#,\"accessMode\":#,\"leadFrames\":#,"
               "\"gainTarget\":#,\"gainNow\":#}");
    const auto statsObject = nlohmann::json::parse (stats->substr (13));
    EXPECT_EQ (statsObject["devRate"], 48000);
    EXPECT_EQ (statsObject["gainTarget"], 1);
    // Checked in the text because after parsing 1 and 1.0 compare equal. The closing brace belongs
    // to the pattern: gainNow is the last key, and "1.0}" or "1e0}" would not match.
    EXPECT_NE (stats->find ("\"gainNow\":1}"), std::string::npos) << "gains in the default float notation";

    engine.send ("master_meters");
    const auto meters = engine.lineStartingWith ("master_meters ");
    ASSERT_TRUE (meters.has_value());
    EXPECT_EQ (keysOnly (meters->substr (14)), "{\"pkL\":#,\"pkR\":#,\"rmsL\":#,\"rmsR\":#}");
    EXPECT_EQ (engine.quit (false), std::optional<int> (0));
}

TEST (SharedEngineProcess, MasterWordsTakeEffectAndRefuseNonFiniteValues)
{
    START_ENGINE (engine);
    struct Case
    {
        const char* name;
        const char* line;
        const char* member;
        double expected;
    };
    // The rows run in this order on one engine and build on each other. The two refused gains
    // expect the 0.5 left by the first row, and the missing gain then moves it to 1. "master 7"
    // follows "master 1", so a reading of 0 shows that the mode was switched off and not merely
    // left alone.
    for (const Case c : { Case { "gain and ramp", "master_gain 0.5 0", "gainTarget", 0.5 },
                          Case { "a gain that is no number is ignored", "master_gain nan 0", "gainTarget", 0.5 },
                          Case { "an infinite gain is ignored", "master_gain inf", "gainTarget", 0.5 },
                          Case { "no gain means 1", "master_gain", "gainTarget", 1.0 },
                          Case { "mix mode", "master 1", "mixMode", 1.0 },
                          Case { "an unknown mode is off", "master 7", "mixMode", 0.0 } })
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (engine.send (c.line));
        // Waits until work posted by the word is done, so that the stats below are not read too
        // early.
        engine.linesUntilMessageThreadCaughtUp();
        const auto stats = engine.query ("master_stats", "master_stats");
        // 0.5, 1 and 0 have exact binary forms, so equality without a tolerance is sound here.
        EXPECT_DOUBLE_EQ (stats[c.member].get<double>(), c.expected);
    }

    // The limiter's ceiling, heard on the device: -20 dB holds a loud note near 0.1. Spans are
    // counted in the device's frames (the limiter's release runs in frames).
    ASSERT_FALSE (engine.load ("a", synth).empty());
    auto capture = captureOf (engine);
    ASSERT_NE (capture, nullptr);
    // -20 dB is 10^(-20/20) = 0.1 in amplitude; the checks below allow up to 0.11. The ceiling is
    // set before the note starts, so the note never plays under the default one.
    ASSERT_TRUE (engine.send ("master_limit -20"));
    engine.linesUntilMessageThreadCaughtUp();
    ASSERT_TRUE (engine.send ("t a on 69 127"));
    ASSERT_TRUE (waitForPeak (*capture, true));
    // 9600 frames are 200 ms at 48000. They are played before the capture is cleared, so the onset
    // of the note is not measured. The 14400 frames after it, 300 ms, are what the peak is taken
    // from.
    ASSERT_TRUE (engine.playFrames (9600));
    capture->clear();
    ASSERT_TRUE (engine.playFrames (14400));
    EXPECT_LT (capture->peak(), 0.11f) << "a -20 dB ceiling";
    // Each word has to be refused as a whole. In "master_limit -0.3 nan" the ceiling alone would
    // be valid: had it been taken, the limit would be 10^(-0.3/20), about 0.97, and the note would
    // rise above 0.11.
    for (const char* refused : { "master_limit nan", "master_limit -0.3 nan", "master_limit 3", "master_limit inf" })
    {
        SCOPED_TRACE (refused);
        ASSERT_TRUE (engine.send (refused));
        // 100 ms for the word to act before measuring. Without it a ceiling wrongly taken could
        // come into force after the measured span.
        ASSERT_TRUE (engine.playFrames (4800));
        capture->clear();
        ASSERT_TRUE (engine.playFrames (14400));
        EXPECT_LT (capture->peak(), 0.11f) << "refused: the -20 dB ceiling stays";
        // The lower bound keeps silence from passing: a note that had stopped would also stay
        // below 0.11.
        EXPECT_GT (capture->peak(), 0.05f);
    }
    // The counter-check for everything above: with a ceiling of about 0.97 the same held note goes
    // past 0.2, so the low peaks before were the limiter's doing and not a quiet note.
    ASSERT_TRUE (engine.send ("master_limit -0.3"));
    ASSERT_TRUE (engine.playFrames (4800));
    capture->clear();
    ASSERT_TRUE (engine.playFrames (14400));
    EXPECT_GT (capture->peak(), 0.2f) << "a ceiling that is taken lets the note through";
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}

// The device words and the two request families reach their handlers from this reader, each
// with its one reply (or none), in line order with the other message-thread words.
TEST (SharedEngineProcess, DeviceWordsAndRequestFamiliesAreAnswered)
{
    START_ENGINE (engine);
    const auto devices = engine.query ("audio_devices", "audio_devices");
    EXPECT_EQ (devices["currentType"], "JACK");
    // The name the engine itself reports is used for the switch further down, so the test does not
    // depend on how JACK names its device on this machine.
    const std::string current = devices["current"];
    EXPECT_FALSE (current.empty());

    // The reply is a bare number and not an object, which is still valid JSON and compares
    // directly with 256.
    EXPECT_EQ (engine.query ("buffer_size 0", "buffer_size"), 256) << "a pure query";
    // Neither word has an answer to wait for, so both are sent blind and the output is then read
    // until the message thread has caught up. Nothing at all may have been written by then.
    engine.send ("set_audio_device JACK");
    engine.send ("output_device no such device");
    EXPECT_TRUE (engine.linesUntilMessageThreadCaughtUp().empty()) << "no reply without || and to output_device";

    // With "||" between type and device the word is complete and gets one reply, here for a switch
    // to the device that is already open.
    const auto set = engine.query ("set_audio_device JACK||" + current, "audio_device_set");
    EXPECT_EQ (set["ok"], true) << set.dump();
    EXPECT_EQ (set["type"], "JACK");
    EXPECT_EQ (set["rate"], 48000);

    // The two families place the request id differently: studio_engine has it before the action,
    // input_monitor at the end. Different numbers show that each reply carries the id of its own
    // request.
    const auto studio = engine.query ("studio_engine 7 status", "studio_engine");
    EXPECT_EQ (studio["requestId"], 7);
    const auto monitor = engine.query ("input_monitor status -1 9", "input_monitor");
    EXPECT_EQ (monitor["requestId"], 9);
    // A refused request still gets its reply with its own id, so whoever sent request 10 does not
    // wait for it forever.
    const auto refused = engine.query ("input_monitor take_start -1 10 ABC", "input_monitor");
    EXPECT_EQ (refused["requestId"], 10);
    EXPECT_EQ (refused["error"], "invalid take identity");

    // Connected only after the device words, since a device that is opened again would leave an
    // earlier capture unconnected.
    auto capture = captureOf (engine);
    ASSERT_NE (capture, nullptr);
    ASSERT_FALSE (engine.load ("a", synth).empty());
    ASSERT_TRUE (engine.send ("t a on 69 127"));
    EXPECT_TRUE (waitForPeak (*capture, true)) << "the device still plays after the refused switches";
    EXPECT_EQ (engine.quit (false), std::optional<int> (0));
}

TEST (SharedEngineProcess, MalformedAndUnknownLinesWriteNothing)
{
    START_ENGINE (engine);
    // Besides missing ids, missing arguments and unknown words, the list has bytes that are not
    // valid UTF-8: \xc3 opens a two-byte character but a dot follows, and \xff never occurs in
    // UTF-8. "t a quit" is a track word and must not end the engine.
    for (const char* line : { "t a unload", "t a", "t", "t a quit", "t nosuch gain 1", "set_audio_device JACK", "",
                              "bogus 1 2", "master_map", "master_offset -5", "transport", "t a load /tmp/caf\xc3.vst3",
                              "output_device \xff\xfe" })
        ASSERT_TRUE (engine.send (line));
    // A marker with a known reply. The very next line is read without skipping any, so a line
    // written by one of the words above would stand in front of it and be seen.
    ASSERT_TRUE (engine.send ("master_hello"));
    const auto next = engine.engine->readLine (15s);
    ASSERT_TRUE (next.has_value());
    EXPECT_EQ (next->rfind ("master_hello ", 0), 0u) << "nothing came before it: " << *next;
    // The first check covers what the reader writes at once. Work posted to the message thread
    // could still write later, so the output is read on until that thread has caught up.
    EXPECT_EQ (engine.linesUntilMessageThreadCaughtUp(), std::vector<std::string> {})
        << "nor after it, from work the lines had posted to the message thread";
    EXPECT_EQ (engine.quit (false), std::optional<int> (0));
}

// "ping" is answered from the message thread, after the work posted before it: a load's reply
// comes first, while the reader's own answers do not wait.
TEST (SharedEngineProcess, APingIsAnsweredAfterTheMessageThreadsEarlierWork)
{
    START_ENGINE (engine);
    ASSERT_TRUE (engine.send ("t a load " + synth));
    ASSERT_TRUE (engine.send ("ping 41"));
    std::vector<std::string> lines;
    // Collects every line up to the pong, so the order can be checked afterwards. The empty test
    // comes first because back() on an empty vector is undefined.
    while (lines.empty() || lines.back().rfind ("pong ", 0) != 0)
    {
        const auto line = engine.engine->readLine (30s);
        ASSERT_TRUE (line.has_value()) << engine.engine->stderrText();
        lines.push_back (*line);
    }
    EXPECT_EQ (lines.back(), "pong 41");
    // With fewer than two lines front and back would be the same pong, and the load's reply would
    // be missing.
    ASSERT_GE (lines.size(), 2u);
    EXPECT_EQ (lines.front().rfind ("loaded a {", 0), 0u) << lines.front();
    EXPECT_EQ (engine.quit (false), std::optional<int> (0));
}

TEST (SharedEngineProcess, QuitAndEndOfInputEndWithCodeZero)
{
    struct Case
    {
        const char* name;
        bool closeInput;
    };
    // The engine is started inside the loop because each way of ending uses up a process.
    for (const Case c : { Case { "quit", false }, Case { "end of input", true } })
    {
        SCOPED_TRACE (c.name);
        START_ENGINE (engine);
        ASSERT_FALSE (engine.load ("a", synth).empty());
        ASSERT_FALSE (engine.load ("b", effect).empty());
        // The end comes while the transport runs and a note sounds, so the engine has to shut down
        // out of the middle of rendering and not from rest.
        ASSERT_TRUE (engine.send ("transport play"));
        ASSERT_TRUE (engine.send ("t a on 69 127"));
        EXPECT_EQ (engine.quit (c.closeInput), std::optional<int> (0)) << engine.engine->stderrText();
    }
}

// Also run under AddressSanitizer and ThreadSanitizer builds: the track must be out of the device
// callback and the lead thread before the message thread destroys it.
TEST (SharedEngineProcess, LoadsAndUnloadsInALoopWhilePlayingAndBroadcasting)
{
    START_ENGINE (engine);
    tovel_test::LoopbackListener listener;
    ASSERT_TRUE (engine.send ("transport play"));
    for (int round = 0; round < 12; ++round)
    {
        SCOPED_TRACE (round);
        // The ids alternate, so each of them is loaded six times, each time after its own unload
        // of two rounds before.
        const std::string id = round % 2 == 0 ? "a" : "b";
        ASSERT_NE (engine.load (id, synth).find ("\"plugin_name\""), std::string::npos) << engine.engine->stderrText();
        ASSERT_TRUE (engine.send ("t " + id + " broadcast " + std::to_string (listener.port())));
        // The result is not asserted: after 5 s without a connection it is negative, the round
        // goes on, and the close below is skipped.
        const int peer = listener.accept (5s);
        ASSERT_TRUE (engine.send ("t " + id + " on 69 127"));
        // 0, 20, 40 or 60 ms, that is from no wait to about 11 blocks of 256 frames at 48000, so
        // the unload meets the track at different points of its life.
        std::this_thread::sleep_for (std::chrono::milliseconds (20 * (round % 4)));
        ASSERT_TRUE (engine.send ("t " + id + " unload"));
        // Closed only after the unload was sent: the test keeps its end of the connection open
        // until then, so the unload is not helped by a connection that has already ended.
        if (peer >= 0)
            ::close (peer);
    }
    // A track loaded and unloaded before its load task ran.
    for (int round = 0; round < 6; ++round)
    {
        // Neither line is waited for, so the unload can overtake the load's work on the message
        // thread. The loop below then looks for an answer that should not exist.
        ASSERT_TRUE (engine.send ("t c load " + synth));
        ASSERT_TRUE (engine.send ("t c unload"));
    }
    for (const auto& line : engine.linesUntilMessageThreadCaughtUp())
        EXPECT_NE (line.rfind ("loaded c ", 0), 0u) << "an unloaded track answers no load";
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}

// A plug-in stuck in its render, on the device thread or on the lead thread: the unload waits
// its half second, then the track is retired and the reader goes on, so the other tracks' words
// are answered at once; the track is destroyed only once its render has come out (under
// AddressSanitizer a track destroyed under the render is a use after free).
TEST (SharedEngineProcess, AStuckPlugInHoldsUpNoOtherCommand)
{
    struct Case
    {
        const char* name;
        // Chooses which thread renders track a when it gets stuck: with false the track stays with
        // the device callback, with true it is first handed to the lead thread.
        bool lead;
    };
    for (const Case c : { Case { "stuck on the device thread", false }, Case { "stuck on the lead thread", true } })
    {
        SCOPED_TRACE (c.name);
        START_ENGINE (engine);
        tovel_test::LoopbackListener listener;
        ASSERT_NE (engine.load ("a", synth).find ("\"plugin_name\""), std::string::npos) << engine.engine->stderrText();
        ASSERT_NE (engine.load ("b", synth).find ("\"plugin_name\""), std::string::npos);
        int peer = -1;
        if (c.lead)
        {
            // A broadcasting, playing track without live notes is rendered ahead by the lead thread.
            ASSERT_TRUE (engine.send ("t a broadcast " + std::to_string (listener.port()) + " framed"));
            // Unlike in the loop test the connection is required here: without a listener the
            // track would not be rendered ahead, and the case would test the device thread twice.
            peer = listener.accept (5s);
            ASSERT_GE (peer, 0);
            ASSERT_TRUE (engine.send ("transport play"));
            std::this_thread::sleep_for (300ms);
        }
        // Every block of track a now takes 4 s.
        ASSERT_TRUE (engine.send ("t a set_state " + host_test::hostedStateBase64 (synth, { { "Stall ms", 0.4f } })));
        // This line shows that the state word has been dealt with. The pause after it lets the
        // render enter a slow block, so that the unload really finds it stuck.
        ASSERT_TRUE (engine.lineStartingWith ("latency a ").has_value());
        std::this_thread::sleep_for (300ms);

        const auto unloaded = std::chrono::steady_clock::now();
        ASSERT_TRUE (engine.send ("t a unload"));
        // Track b's stats are answered by the reader, and loading c also needs the message thread,
        // so both ways of handling a command are tried while track a is stuck.
        EXPECT_FALSE (engine.query ("t b sched_stats", "sched_stats b").empty());
        EXPECT_NE (engine.load ("c", synth).find ("\"plugin_name\""), std::string::npos);
        // The bound lies between the half second that the unload may wait and the 4 s of one slow
        // block. An engine that waited for the render would go past it, while the load of c still
        // has room.
        EXPECT_LT (std::chrono::steady_clock::now() - unloaded, 2500ms)
            << "the other tracks' words were answered while track a's render was stuck";
        EXPECT_TRUE (stderrShows (*engine.engine, "unload a timed out - a plugin is stuck in processBlock"));
        // The render may still be inside its slow block when quit arrives. Code 0 means that the
        // engine nevertheless came to an orderly end.
        EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
        if (peer >= 0)
            ::close (peer);
    }
}

/** The blocks of a framed track broadcast as they arrive: position, frames and peak. */
class FramedStream
{
public:
    // Position and length are counted in frames, so a stream without a gap has each position equal
    // to the one before plus its frames: 12800 with 256 frames is followed by 13056.
    struct Block
    {
        long long position = 0;
        int frames = 0;
        // The largest absolute sample of both channels, enough to tell a block with the note from
        // silence.
        float peak = 0.0f;
    };

    // Takes over the descriptor: the destructor closes it, so the caller must not. The thread
    // starts in this initializer and at once uses run, lock and received, which is why reader is
    // the last member.
    explicit FramedStream (int peer) : fd (peer), reader ([this] { read(); }) {}
    ~FramedStream()
    {
        // The order matters: the flag ends the loop, join waits until read() has left, and only
        // then is the descriptor closed. Closed earlier, its number could be given to another file
        // while the thread still reads from it.
        run.store (false);
        reader.join();
        ::close (fd);
    }

    // Returns a copy, so a test can walk through it while new blocks arrive. Blocks are only ever
    // appended: an index taken from one copy names the same block in a later one.
    std::vector<Block> blocks()
    {
        const std::lock_guard<std::mutex> hold (lock);
        return received;
    }

private:
    // One message is a 12-byte header, a 64-bit position and a 32-bit frame count in the machine's
    // byte order, followed by two interleaved float channels, 8 bytes a frame. A block of 256
    // frames thus takes 12 + 2048 bytes. The first message that is cut short ends the thread, as
    // the start of the next one could not be found.
    void read()
    {
        while (run.load())
        {
            // The short limit is there for the destructor: with nothing arriving the loop comes
            // round every 100 ms and sees that run was cleared.
            const auto header = tovel_test::readBytes (fd, 12, 100ms);
            if (header.empty())
                continue;
            if (header.size() < 12)
                return;
            Block block;
            int32_t frames = 0;
            // Copied out and not read through a cast pointer, because the bytes need not be
            // aligned for a 64-bit value.
            std::memcpy (&block.position, header.data(), 8);
            std::memcpy (&frames, header.data() + 8, 4);
            block.frames = frames;
            const auto samples = tovel_test::readBytes (fd, (size_t) frames * 8, 1s);
            if (frames < 1 || samples.size() != (size_t) frames * 8)
                return;
            for (int i = 0; i < 2 * frames; ++i)
            {
                float sample = 0.0f;
                std::memcpy (&sample, samples.data() + 4 * i, 4);
                block.peak = std::max (block.peak, std::abs (sample));
            }
            // Held only for the append. The socket reads above run without it, so blocks() does
            // not have to wait for data to arrive.
            const std::lock_guard<std::mutex> hold (lock);
            received.push_back (block);
        }
    }

    int fd;
    std::atomic<bool> run { true };
    std::mutex lock;
    std::vector<Block> received;
    // Must stay the last member: it starts as soon as it is constructed, and the members it uses
    // have to exist by then.
    std::thread reader;
};

// A track that only its broadcast carries (monitoring off), rendered ahead by the lead: a live
// note takes it back to direct rendering, which goes on after the positions the lead has sent, so
// the note comes with the next block and nothing the page has is re-covered; when the lead takes
// the track over again it goes on from there as well.
TEST (SharedEngineProcess, ALiveNoteOnABroadcastOnlyTrackComesAfterWhatTheLeadSent)
{
    START_ENGINE (engine);
    ASSERT_FALSE (engine.load ("a", synth).empty());
    tovel_test::LoopbackListener listener;
    ASSERT_TRUE (engine.send ("t a monitor 0"));
    ASSERT_TRUE (engine.send ("t a broadcast " + std::to_string (listener.port()) + " framed"));
    const int peer = listener.accept (5s);
    ASSERT_GE (peer, 0);
    // From here on the stream owns peer, so there is no close in this test. It is declared after
    // the engine and is therefore stopped first.
    FramedStream stream (peer);
    ASSERT_TRUE (engine.send ("transport play"));
    // The frames built by the lead count only while it has the track (leadOn is 1); otherwise the
    // result is 0. Missing keys read as 0 too, so the waits below go on until the lead has really
    // taken over.
    const auto leadAhead = [&] {
        const auto stats = engine.query ("t a sched_stats", "sched_stats a");
        return stats.value ("leadOn", 0) == 1 ? stats.value ("leadBuilt", 0LL) : 0LL;
    };
    // 10000 frames are a good 200 ms at 48000, well beyond a single block.
    ASSERT_TRUE (tovel_test::eventually ([&] { return leadAhead() > 10000; }, 5s, 20ms)) << "the lead renders the track ahead";

    // Taken before the note is sent, so the blocks from this index on include every one that can
    // carry the note. Some that the lead had already sent may be among them.
    const size_t before = stream.blocks().size();
    ASSERT_TRUE (engine.send ("t a on 69 127"));
    ASSERT_TRUE (tovel_test::eventually ([&] {
        const auto blocks = stream.blocks();
        // The offset is valid because the newer copy holds at least as many blocks as the one that
        // was counted.
        return std::any_of (blocks.begin() + (long) before, blocks.end(), [] (const auto& b) { return b.peak > 0.05f; });
    }, 2s, 5ms)) << "the note arrives";
    std::this_thread::sleep_for (300ms);
    ASSERT_TRUE (engine.send ("t a off 69"));
    auto blocks = stream.blocks();
    // The loop looks back to blocks[i - 1], starting at i = before, so at least one block must
    // have come earlier.
    ASSERT_GT (before, 0u);
    // The first comparison joins the last block counted before the note to the one after it, and
    // so spans the change from the lead to direct rendering. Position and frames must add up
    // exactly: after 12800 with 256 frames only 13056 is right.
    for (size_t i = before; i < blocks.size(); ++i)
        ASSERT_EQ (blocks[i].position, blocks[i - 1].position + blocks[i - 1].frames)
            << "block " << i - before << " after the note: the stream goes on without a gap or a re-cover";

    // Two seconds after the last live note the lead takes the track back, from where it had got to.
    ASSERT_TRUE (tovel_test::eventually ([&] { return leadAhead() > 10000; }, 5s, 20ms)) << "the lead takes the track back";
    // Lets some blocks from after the change arrive; the copy taken earlier ends before it and
    // would not show the second handover.
    std::this_thread::sleep_for (100ms);
    blocks = stream.blocks();
    for (size_t i = before; i < blocks.size(); ++i)
    {
        // With a block of 256 frames at 12800 the end is 13056. The next position may then lie
        // from 12800 to 13056: higher would be a gap, lower would repeat more than that one block.
        const long long end = blocks[i - 1].position + blocks[i - 1].frames;
        // A device block under way while the lead takes over may be rendered by both: one block.
        EXPECT_LE (blocks[i].position, end) << "no gap at block " << i - before;
        EXPECT_GE (blocks[i].position, end - blocks[i - 1].frames) << "at most one block re-covered at block " << i - before;
    }
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}

// A plug-in that announces a state's latency only with its next block, as many do: the line that
// answers a state word waits for that block and carries the new latency, and no second line follows.
TEST (SharedEngineProcess, ALatencyLineFollowsWhatThePlugInAnnounces)
{
    for (const auto& c : bothModes)
    {
        SCOPED_TRACE (c.name);
        // Both plug-ins run inside the engine process and read the same environment, so the
        // instrument and the effect each start with 48000 frames of latency.
        EngineOfMode process (c.shared, { "TOVEL_TEST_LATENCY=48000", "TOVEL_TEST_LATENCY_ANNOUNCE=block" });
        ASSERT_TRUE (process.jack.running());
        auto& engine = process.engine;
        ASSERT_TRUE (engine.readLine (30s).has_value()) << engine.stderrText();
        const std::string prefix = c.shared ? "t a " : "";
        const std::string latency = c.shared ? "latency a " : "latency ";
        // The per-track engine got the synth on its command line; the shared one starts empty and
        // needs the load first.
        if (c.shared)
        {
            ASSERT_TRUE (engine.writeLine ("t a load " + synth));
        }
        ASSERT_TRUE (engine.writeLine (prefix + "set_effect " + effect));
        // Skips lines of other kinds, such as the load's reply, and returns the number as text.
        // After 15 s without a line it returns "none", which shows up in the failed comparison
        // instead of ending the test.
        const auto next = [&] {
            for (auto line = engine.readLine (15s); line; line = engine.readLine (15s))
                if (line->rfind (latency, 0) == 0)
                    return line->substr (latency.size());
            return std::string ("none");
        };
        if (! c.shared)
        {
            // The per-track engine states its instrument's latency in a line of its own after
            // starting. It must be read here, or it would be taken for the answer to set_effect
            // below.
            EXPECT_EQ (next(), "48000") << "the ready latency: the instrument's";
        }
        // The latencies of a chain add up: 48000 + 48000.
        EXPECT_EQ (next(), "96000") << "instrument and effect, each 1 s";

        // The effect's state asks for 0.25 s, then the instrument's for 0.25 s as well.
        ASSERT_TRUE (engine.writeLine (prefix + "set_effect_states " + host_test::hostedStateBase64 (effect, { { "Latency", 0.125f } })));
        // The setting 0.125 stands for 0.25 s, 12000 frames at 48000. The effect now has 12000 and
        // the instrument still 48000, which makes 60000; after the instrument's state it is 12000
        // + 12000 = 24000.
        EXPECT_EQ (next(), "60000") << "the first line after set_effect_states carries the new latency";
        ASSERT_TRUE (engine.writeLine (prefix + "set_state " + host_test::hostedStateBase64 (synth, { { "Latency", 0.125f } })));
        EXPECT_EQ (next(), "24000") << "the first line after set_state carries the new latency";
        ASSERT_TRUE (engine.writeLine ("quit"));
        // Reads everything up to the end of the process, so a late second latency line is found as
        // well.
        EXPECT_EQ (engine.readRemaining (30s).find (latency), std::string::npos) << "no line without a change";
        EXPECT_EQ (engine.wait (30s), std::optional<int> (0)) << engine.stderrText();
    }
}

// An instrument or a MIDI-only plug-in in an effect slot would put its own output in place of
// the track's: it is refused with one error line, also when it declares an input bus that is off
// (which the slot's layout could switch on), and the track plays on through the effect inserted.
TEST (SharedEngineProcess, AnInstrumentOrAMidiPlugInIsNoEffectAndTheTrackPlaysOn)
{
    const std::vector<std::string> refused { "TovelTestIdleInputSynth", "TovelTestMidiOnly", "TovelTestNoInputFx" };
    // The three refused plug-ins come first and the accepted effect last, so a refusal that broke
    // off the rest of the chain would lose the effect.
    std::string chain;
    for (const auto& name : refused)
        chain += host_test::bundle (name) + "|";
    chain += effect;
    for (const auto& c : bothModes)
    {
        SCOPED_TRACE (c.name);
        EngineOfMode process (c.shared, {});
        ASSERT_TRUE (process.jack.running());
        auto& engine = process.engine;
        ASSERT_TRUE (engine.readLine (30s).has_value()) << engine.stderrText();
        const std::string prefix = c.shared ? "t a " : "";
        const std::string latency = c.shared ? "latency a " : "latency ";
        // Reads and drops lines until one begins with the text; false after 30 s without a line.
        // Dropped lines are gone, so the calls must follow the order in which the engine writes.
        const auto next = [&] (const std::string& start) {
            for (auto line = engine.readLine (30s); line; line = engine.readLine (30s))
                if (line->rfind (start, 0) == 0)
                    return true;
            return false;
        };
        if (c.shared)
        {
            ASSERT_TRUE (engine.writeLine ("t a load " + synth));
            ASSERT_TRUE (next ("loaded a {\"plugin_name\""));
        }
        else
        {
            ASSERT_TRUE (next (latency)) << "the ready latency";
        }
        // Made once the track is there, and connected to the sources by hand, because EngineOfMode
        // brings a server but no capture.
        tovel_test::JackCapture capture (process.jack.name());
        ASSERT_TRUE (capture.ok() && capture.connectSources());

        ASSERT_TRUE (engine.writeLine (prefix + "set_effects " + chain));
        // The whole chain gets one latency line, whatever number of its plug-ins was refused.
        ASSERT_TRUE (next (latency)) << "the chain is in";
        // The bundle's name is part of each message, so every one of the three must have been
        // refused for itself.
        for (const auto& name : refused)
            EXPECT_TRUE (stderrShows (engine, "{\"error\":\"set_effects: " + name + " has no audio input: not inserted as an effect\"}"))
                << engine.stderrText();
        ASSERT_TRUE (engine.writeLine (prefix + "on 69 127"));
        EXPECT_TRUE (host_test::waitForPeak (capture, true)) << "the track still sounds";
        ASSERT_TRUE (engine.writeLine ("quit"));
        EXPECT_EQ (engine.wait (30s), std::optional<int> (0)) << engine.stderrText();
    }
}

/** The process's address space in bytes (VmSize), or -1. */
long long addressSpaceBytes (pid_t pid)
{
    std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
    for (std::string field; status >> field;)
        if (field == "VmSize:")
        {
            long long kiB = -1;
            status >> kiB;
            return kiB * 1024;
        }
    return -1;
}

// Under an address-space limit (as `prlimit --as` sets one) a new thread cannot have its stack,
// nor a large buffer its pages: the request that needed one is refused with an error that says
// so, and the engine answers on and ends cleanly, after a chain of eight effects as before it.
TEST (SharedEngineProcess, ARequestThatCannotHaveAThreadIsRefusedAndTheEngineLivesOn)
{
    START_ENGINE (engine);
    ASSERT_FALSE (engine.load ("a", synth).empty());
    std::string eight = effect;
    // Starts at 1 because the string already holds the first effect: seven more make eight.
    for (int i = 1; i < 8; ++i)
        eight += "|" + effect;
    ASSERT_TRUE (engine.send ("t a set_effects " + eight));
    ASSERT_TRUE (engine.lineStartingWith ("latency a ").has_value());
    // Opened before the limit is set, and in the test's own process, which the limit does not
    // touch.
    tovel_test::LoopbackListener listener;
    const std::string port = std::to_string (listener.port());

    // Room for what the engine holds now, and less than one thread's stack more.
    const long long size = addressSpaceBytes (engine.engine->pid());
    ASSERT_GT (size, 0);
    // 1 << 20 is 1 MiB on top of the measured size. prlimit --pid changes the running process, so
    // the engine has started and loaded without any limit.
    const auto limited = tovel_test::runProgram (
        { "prlimit", "--pid", std::to_string (engine.engine->pid()), "--as=" + std::to_string (size + (1 << 20)) });
    ASSERT_EQ (limited.exitCode, 0) << limited.err;

    struct Case
    {
        const char* name;
        std::string line;
        std::string error;
    };
    // Two of the texts stop at the opening bracket, since the system's reason follows there. The
    // test puts {"error":" in front, which keeps "broadcast refused" from matching inside
    // "master_broadcast refused".
    for (const Case& c : { Case { "a track's broadcast", "t a broadcast " + port, "broadcast refused: cannot start a thread (" },
                           Case { "the master broadcast", "master_broadcast " + port,
                                  "master_broadcast refused: cannot start a thread (" },
                           Case { "the master input (its buffer or its thread)", "master_input " + port, "master_input refused: " } })
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (engine.send (c.line));
        EXPECT_TRUE (stderrShows (*engine.engine, "{\"error\":\"" + c.error)) << engine.engine->stderrText();
        // Asked after each refusal, so a failure names the request after which the engine stopped
        // answering.
        EXPECT_EQ (engine.query ("master_hello", "master_hello")["protocol"], 1) << "the engine answers on";
    }
    // A track that needs more than the limit leaves is answered, whether it fits or not.
    ASSERT_TRUE (engine.send ("t b load " + synth));
    // The open brace matches a plug-in's data and an error object alike, since both are acceptable
    // under the limit.
    EXPECT_TRUE (engine.lineStartingWith ("loaded b {", 30s).has_value()) << engine.engine->stderrText();
    ASSERT_TRUE (engine.send ("t a set_effects " + eight));
    EXPECT_TRUE (engine.lineStartingWith ("latency a ", 30s).has_value()) << engine.engine->stderrText();
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}

// Memory really held, from the VmRSS field, in KiB as the kernel gives it. -1 if the field is not
// found.
long residentKiB (pid_t pid)
{
    std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
    for (std::string field; status >> field;)
        if (field == "VmRSS:")
        {
            long kiB = -1;
            status >> kiB;
            return kiB;
        }
    return -1;
}

// Nothing a page sends is longer than 8 MiB: a line past 16 MiB is dropped as it arrives, said
// once on standard error, and leaves neither the reader stuck nor the engine larger.
TEST (SharedEngineProcess, InputLinesAreBoundAt16MiBAndLeaveNoMemoryBehind)
{
    // 16 << 20 is 16777216, the number that the message below spells out.
    constexpr size_t limit = 16u << 20;
    const std::string notice = "[rackmond] an input line longer than 16777216 bytes was discarded up to its line feed\n";
    for (const auto& mode : bothModes)
    {
        SCOPED_TRACE (mode.name);
        EngineOfMode process (mode.shared, {});
        ASSERT_TRUE (process.jack.running());
        auto& engine = process.engine;
        ASSERT_TRUE (engine.readLine (30s).has_value()) << engine.stderrText();
        const std::string prefix = mode.shared ? "t a " : "";
        const std::string reply = mode.shared ? "sched_stats a " : "sched_stats ";
        // The limit applies twice: to each readLine and to the total. Without the second check, a
        // run of other lines could stretch the wait far beyond it and still count as in time.
        const auto replyWithin = [&] (std::chrono::milliseconds wait) {
            const auto sent = std::chrono::steady_clock::now();
            for (auto line = engine.readLine (wait); line; line = engine.readLine (wait))
                if (line->rfind (reply, 0) == 0)
                    return std::chrono::steady_clock::now() - sent < wait;
            return false;
        };
        const auto answersWithin = [&] (std::chrono::milliseconds wait) {
            return engine.writeLine (prefix + "sched_stats") && replyWithin (wait);
        };
        if (mode.shared)
        {
            ASSERT_TRUE (engine.writeLine ("t a load " + synth));
            // The loop does its work in its header: it drops lines until the load has been
            // answered or none comes for 30 s.
            for (auto line = engine.readLine (30s); line && line->rfind ("loaded a ", 0) != 0; line = engine.readLine (30s))
            {
            }
        }
        // One full exchange before measuring, so that memory the engine takes for its first answer
        // is not counted as growth.
        ASSERT_TRUE (answersWithin (5s));
        const long before = residentKiB (engine.pid());
        ASSERT_GT (before, 0);

        struct Case
        {
            const char* name;
            std::string line;
            bool discarded;
        };
        // Fills the word up with trailing spaces to an exact length. At 16 MiB the line is as long
        // as allowed and still a valid command, so its reply proves that it was read in full and
        // not cut.
        const auto padded = [&] (size_t length) {
            std::string line = prefix + "sched_stats";
            line.resize (length, ' ');
            return line;
        };
        const std::vector<Case> cases = {
            { "a 64 MB junk line", std::string (64'000'000, 'x'), true },
            { "a 20 MB set_state line", prefix + "set_state " + std::string (20'000'000, 'A'), true },
            { "a line of 16 MiB is still read", padded (limit), false },
        };
        // The expected total over the cases so far, because standard error is never emptied: 1
        // after the first case, 2 after the second and still 2 after the third.
        size_t notices = 0;
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            ASSERT_TRUE (engine.writeLine (c.line));
            if (! c.discarded)
            {
                // This long line is itself a command, and its reply has to be taken here. Left in
                // the pipe it would pass for the answer to the next command.
                EXPECT_TRUE (replyWithin (5s)) << "answered";
            }
            notices += c.discarded ? 1 : 0;
            EXPECT_TRUE (answersWithin (1s)) << "the next command answers within a second";
            const auto noticesSeen = [&] {
                const auto err = engine.stderrText();
                size_t found = 0;
                for (auto at = err.find (notice); at != std::string::npos; at = err.find (notice, at + 1))
                    ++found;
                return found;
            };
            // Standard error is collected on a thread of its own: it may come in after the reply.
            tovel_test::eventually ([&] { return noticesSeen() >= notices; }, 2s, 10ms);
            // The wait before ends at the expected number or more and its result is not used; this
            // exact comparison decides, so a message written twice fails as well.
            EXPECT_EQ (noticesSeen(), notices) << "one line on standard error for each line discarded";
        }
        const long after = residentKiB (engine.pid());
        // 24 MiB leave room for one line at the limit. Had the 64 MB line been kept, growth would
        // be about 62500 KiB against the 24576 allowed.
        EXPECT_LT (after - before, 24L * 1024) << "resident KiB before " << before << ", after " << after;
        ASSERT_TRUE (engine.writeLine ("quit"));
        EXPECT_EQ (engine.wait (30s), std::optional<int> (0)) << engine.stderrText();
    }
}

// Recordings into a small tmpfs that fills inside a frame: the failure is reported on standard error,
// the file is cut back to its last whole frame and its header counts exactly the frames in it, the
// engine goes on and the next recording is whole.
TEST (SharedEngineProcess, ARecordingOnAFullDiskEndsWithAHeaderThatMatchesTheFile)
{
    host_test::ScopedTmpfs disk (host_test::fullInsideAFrameBytes);
    if (! disk.isMounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    START_ENGINE (engine);
    ASSERT_FALSE (engine.load ("a", synth).empty());
    struct Case
    {
        const char* name;
        std::string path, start, stop;
    };
    const auto track = disk.file ("track.wav");
    const auto master = disk.file ("master.wav");
    for (const Case& c : { Case { "track recording", track, "t a start_recording " + track, "t a stop_recording" },
                           Case { "master recording", master, "master_record " + master, "master_record_stop" } })
    {
        SCOPED_TRACE (c.name);
        const auto& path = c.path;
        // Counts the reports in all that standard error holds. Compared with the count from
        // before, it shows that one failure gives one report and that the second recording gives
        // none.
        const auto failures = [&] {
            const auto err = engine.engine->stderrText();
            size_t n = 0;
            for (auto at = err.find ("writing failed"); at != std::string::npos; at = err.find ("writing failed", at + 1))
                ++n;
            return n;
        };
        const auto before = failures();
        ASSERT_TRUE (engine.send (c.start));
        EXPECT_TRUE (stderrShows (*engine.engine, "[rackmond] recording " + path
                                                      + ": writing failed: No space left on device (os error 28)"));
        ASSERT_TRUE (engine.send (c.stop));
        // The stop is carried out by the engine in its own time; reading the file is sensible only
        // once the work posted for it is done.
        engine.linesUntilMessageThreadCaughtUp();
        auto facts = host_test::wavFacts (path);
        EXPECT_GT (facts.headerDataBytes, 100000);
        EXPECT_EQ (facts.headerDataBytes, facts.fileDataBytes) << "the header counts what reached the disk";
        // The size field of a RIFF file leaves out its own four bytes and the four of the "RIFF"
        // tag before it, hence 8 less than the file.
        EXPECT_EQ (facts.riffBytes, facts.fileBytes - 8);
        // A frame has 6 bytes here. As the frame count is a whole number, equality also shows that
        // no part of a frame is left at the end.
        EXPECT_EQ (facts.juceFrames * 6, facts.headerDataBytes);
        EXPECT_EQ (facts.sndfileFrames, facts.juceFrames);
        EXPECT_LT (facts.fileBytes, (int64_t) host_test::fullInsideAFrameBytes) << "cut back from where the disk filled";
        EXPECT_FALSE (engine.query ("t a sched_stats", "sched_stats a").empty()) << "the engine goes on";

        // Deleting the file is what frees the disk; without it the second recording would fail
        // like the first.
        ASSERT_TRUE (std::filesystem::remove (path));
        ASSERT_TRUE (engine.send (c.start));
        // 9600 frames of 6 bytes are 57600 bytes, less than the 100000 that fitted before. The
        // check further down asks for more than 4800 frames, which leaves room for where exactly
        // start and stop fall.
        ASSERT_TRUE (engine.playFrames (9600));
        ASSERT_TRUE (engine.send (c.stop));
        engine.linesUntilMessageThreadCaughtUp();
        facts = host_test::wavFacts (path);
        EXPECT_GT (facts.juceFrames, 4800) << "the next recording is whole";
        EXPECT_EQ (facts.headerDataBytes, facts.fileDataBytes);
        EXPECT_EQ (facts.sndfileFrames, facts.juceFrames);
        EXPECT_EQ (failures(), before + 1);
        // Makes room for the next case, which starts on the same small disk.
        std::filesystem::remove (path);
    }
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}

// A recording started on a disk that is already full: no file is left (a header that could not be
// written would make a file no reader opens, also once there is room again), standard error says
// so, and the same words record a whole file once space is freed.
TEST (SharedEngineProcess, ARecordingThatCannotStartOnAFullDiskLeavesNoFile)
{
    host_test::ScopedTmpfs disk (64 * 1024);
    if (! disk.isMounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const auto filler = disk.file ("filler");
    {
        const int fd = ::open (filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE (fd, 0);
        const std::string chunk (4096, 'x');
        // Writes 4 KiB at a time until the system takes no more, at most 16 times on these 64 KiB.
        // The end of the loop is the full disk the test needs.
        while (::write (fd, chunk.data(), chunk.size()) > 0)
        {
        }
        ::close (fd);
    }
    START_ENGINE (engine);
    ASSERT_FALSE (engine.load ("a", synth).empty());
    ASSERT_TRUE (engine.send ("t a on 69 127"));
    struct Case
    {
        const char* name;
        std::string path, start, stop;
    };
    const auto track = disk.file ("track.wav");
    const auto master = disk.file ("master.wav");
    for (const Case& c : { Case { "track recording", track, "t a start_recording " + track, "t a stop_recording" },
                           Case { "master recording", master, "master_record " + master, "master_record_stop" } })
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (engine.send (c.start));
        // The text includes the line feed and the words about the file, so the message must come
        // out whole and on one line.
        EXPECT_TRUE (stderrShows (*engine.engine, "[rackmond] recording " + c.path
                                                      + ": writing the header failed: No space left on device (os error 28);"
                                                        " no file was left\n"));
        // The stop is sent although nothing was started, as a page would do that does not know of
        // the failure. It must neither create a file nor try to mend a header.
        ASSERT_TRUE (engine.send (c.stop));
        engine.linesUntilMessageThreadCaughtUp();
        EXPECT_FALSE (std::filesystem::exists (c.path)) << host_test::wavFacts (c.path).fileBytes << " bytes left";
        EXPECT_EQ (engine.engine->stderrText().find ("header could not be corrected"), std::string::npos);
    }

    ASSERT_TRUE (std::filesystem::remove (filler));
    for (const Case& c : { Case { "track recording", track, "t a start_recording " + track, "t a stop_recording" },
                           Case { "master recording", master, "master_record " + master, "master_record_stop" } })
    {
        SCOPED_TRACE (std::string (c.name) + " with room again");
        EXPECT_FALSE (std::filesystem::exists (c.path)) << "nothing turned up once there was room";
        ASSERT_TRUE (engine.send (c.start));
        // 9600 frames of 6 bytes make 57600 of the 65536 bytes on this disk. A much longer span
        // would fill it again and turn the case into a failed recording.
        ASSERT_TRUE (engine.playFrames (9600));
        ASSERT_TRUE (engine.send (c.stop));
        engine.linesUntilMessageThreadCaughtUp();
        const auto facts = host_test::wavFacts (c.path);
        EXPECT_GT (facts.juceFrames, 4800);
        EXPECT_EQ (facts.headerDataBytes, facts.fileDataBytes);
        EXPECT_EQ (facts.sndfileFrames, facts.juceFrames);
        // Two such files do not fit side by side, so the first goes before the master recording
        // starts.
        std::filesystem::remove (c.path);
    }
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}

// A kill -9 while recording leaves files that every reader opens, with the audio up to about a
// second before the kill.
TEST (SharedEngineProcess, RecordingsSurviveAKill)
{
    START_ENGINE (engine);
    ASSERT_FALSE (engine.load ("a", synth).empty());
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("tovel-kill", "");
    ASSERT_TRUE (folder.createDirectory());
    const auto track = folder.getChildFile ("track.wav").getFullPathName().toStdString();
    const auto master = folder.getChildFile ("master.wav").getFullPathName().toStdString();
    ASSERT_TRUE (engine.send ("t a on 69 127"));
    ASSERT_TRUE (engine.send ("t a start_recording " + track));
    ASSERT_TRUE (engine.send ("master_record " + master));
    // Waits until the two start words have been dealt with, so the clock below does not begin
    // before the recordings.
    engine.linesUntilMessageThreadCaughtUp();
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for (2500ms);
    // SIGKILL gives the process no chance to finish anything, so the files are exactly as the last
    // write left them.
    engine.engine->kill (9);
    // Taken after the kill, so the span is slightly too long rather than too short. The lower
    // bound below has a margin of 1.5 s, the upper one of 4800 frames.
    const double recorded = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    // An end by a signal is given as the negative signal number.
    EXPECT_EQ (engine.engine->wait (10s), std::optional<int> (-9));

    for (const auto& path : { track, master })
    {
        SCOPED_TRACE (path);
        const auto facts = host_test::wavFacts (path);
        // Checked against the header's own count and not against the file size: after a kill the
        // file may hold samples that the header does not count yet. The next check allows for that
        // with "at most".
        EXPECT_EQ (facts.riffBytes, facts.dataOffset + facts.headerDataBytes - 8) << "a consistent header";
        EXPECT_LE (facts.headerDataBytes, facts.fileDataBytes);
        EXPECT_EQ (facts.sndfileFrames, facts.juceFrames);
        // For a span of 2.5 s this asks for more than 1.0 s x 48000 = 48000 frames, while the
        // upper bound is 120000 + 4800.
        EXPECT_GT ((double) facts.juceFrames, (recorded - 1.5) * 48000.0) << "the audio up to about a second before";
        EXPECT_LE ((double) facts.juceFrames, recorded * 48000.0 + 4800.0);
    }
    folder.deleteRecursively();
}

TEST (SharedEngineProcess, QuitWhileLoadsAreQueuedEndsCleanly)
{
    START_ENGINE (engine);
    ASSERT_FALSE (engine.load ("a", synth).empty());
    // None of the replies is awaited, so quit arrives while loads are still to be done. One track
    // is fully loaded, which gives the shutdown both kinds to deal with.
    for (const char* id : { "b", "c", "d" })
        ASSERT_TRUE (engine.send (std::string ("t ") + id + " load " + synth));
    ASSERT_TRUE (engine.send ("quit"));
    EXPECT_EQ (engine.engine->wait (30s), std::optional<int> (0)) << engine.engine->stderrText();
}

TEST (SharedEngineProcess, APluginPrintingToStandardOutputLeavesTheProtocolAlone)
{
    for (const auto& c : bothModes)
    {
        SCOPED_TRACE (c.name);
        EngineOfMode process (c.shared, { "TOVEL_TEST_STDOUT=1" });
        ASSERT_TRUE (process.jack.running());
        auto& engine = process.engine;
        const auto ready = engine.readLine (30s);
        ASSERT_TRUE (ready.has_value()) << engine.stderrText();
        EXPECT_EQ (ready->rfind ("{\"ready\":true", 0), 0u) << *ready;
        if (c.shared)
        {
            ASSERT_TRUE (engine.writeLine ("t a load " + synth));
        }
        // Every line up to the load's answer is a protocol line.
        const auto answer = c.shared ? std::string ("loaded a {\"plugin_name\":\"TovelTestSynth\"") : std::string ("latency ");
        // The loop has no condition of its own: it ends with the answer, or through the assertion
        // when 30 s pass without a line.
        for (auto line = engine.readLine (30s);; line = engine.readLine (30s))
        {
            ASSERT_TRUE (line.has_value()) << engine.stderrText();
            EXPECT_EQ (line->find ("test plug-in"), std::string::npos) << *line;
            if (line->rfind (answer, 0) == 0)
                break;
        }
        ASSERT_TRUE (engine.writeLine (c.shared ? "t a get_state" : "get_state"));
        ASSERT_TRUE (engine.writeLine ("quit"));
        // State reply and end are read in one piece, so that text printed while the plug-in is
        // being destroyed would be found too.
        const auto rest = engine.readRemaining (30s);
        EXPECT_EQ (rest.find ("test plug-in"), std::string::npos) << rest;
        // The remainder must begin with the state reply, so nothing may stand between it and the
        // line that ended the loop above.
        EXPECT_EQ (rest.rfind (c.shared ? "state a " : "state ", 0), 0u) << rest;
        EXPECT_EQ (engine.wait (30s), std::optional<int> (0));
        // Without this the checks above would prove little: it shows that the plug-in did print,
        // only elsewhere. It comes after wait, when standard error is complete.
        EXPECT_NE (engine.stderrAll().find ("test plug-in TovelTestSynth"), std::string::npos)
            << "what the plug-in printed went to standard error";
    }
}
} // namespace


TEST (SharedEngineProcess, AStudioEngineOwnsTheDeviceUntilItIsReleased)
{
    START_ENGINE (engine);
    tovel_test::TempDir dir;
    // 96000 frames are two seconds at the device's 48000, the length used again for the clip and
    // the loop.
    const auto wav = sineWav (dir, 96000);
    ASSERT_FALSE (wav.empty());
    int request = 0;
    // Both helpers draw their request ids from the one counter, so no id comes twice in this test.
    // They put it in different places: before the action here, after it for input_monitor.
    const auto studio = [&] (const std::string& action) {
        return engine.query ("studio_engine " + std::to_string (++request) + " " + action, "studio_engine");
    };
    const auto monitor = [&] (const std::string& action) {
        return engine.query ("input_monitor " + action + " " + std::to_string (++request), "input_monitor");
    };

    // The Studio engine plays a two-second loop of the sine on its one lane. Opening the monitor's
    // input restarts the device, so the capture connects after it.
    ASSERT_EQ (monitor ("open 0")["error"], "");
    auto capture = captureOf (engine);
    ASSERT_NE (capture, nullptr);
    ASSERT_EQ (studio ("output 0")["error"], "");
    // One lane with the id 7; the clip below refers to that lane and to asset 5.
    ASSERT_EQ (studio ("configure 1 7")["error"], "");
    // Base64 has no spaces, so a path that does contain some still arrives as one word of the
    // command.
    const auto path64 = juce::Base64::toBase64 (juce::String (wav)).toStdString();
    ASSERT_EQ (studio ("asset_load 5 " + path64)["error"], "");
    nlohmann::json status;
    // The reply to asset_load does not mean that the file is ready, so the status is polled until
    // the asset is listed. The last status is kept and checked after the wait.
    tovel_test::eventually (
        [&] {
            status = studio ("asset_status");
            return ! status["assets"].empty();
        },
        4s, 20ms);
    ASSERT_EQ (status["assets"].size(), 1u) << status.dump();
    ASSERT_EQ (studio ("clips 1 1 1 7 5 0 0 96000 1 0 0")["error"], "");
    // Revision 1, playing, a locate to position 0, the loop on from 0 to 96000, tempo 120 in 4/4,
    // not recording. The order of the values is spelled out in the take test below.
    ASSERT_EQ (studio ("transport 1 1 1 0 1 0 96000 120 4 4 0")["error"], "");
    const auto activated = studio ("activate");
    ASSERT_EQ (activated["error"], "");
    EXPECT_TRUE (activated["selected"].get<bool>());
    // The transport already plays, so the silence comes from "output 0" alone. Once "output 1" is
    // sent the sine must be heard with no further transport word.
    EXPECT_TRUE (waitForPeak (*capture, false)) << "activated while muted: nothing yet";

    ASSERT_EQ (monitor ("enable 0")["error"], "");
    ASSERT_EQ (studio ("output 1")["error"], "");
    ASSERT_TRUE (waitForPeak (*capture, true)) << "the device carries the engine's mix: " << studio ("status").dump();
    capture->clear();
    // Cleared and measured over 300 ms, so the value is that of the running loop and not of the
    // moment when the output was switched on.
    std::this_thread::sleep_for (300ms);
    EXPECT_NEAR (capture->peak(), 0.5f, 0.05f) << "the clip at unity through the limiter";
    const auto playing = studio ("status");
    EXPECT_EQ (playing["failure"], 0);
    // 240 frames are 5 ms at 48000.
    EXPECT_EQ (playing["processingLatencyFrames"], 240) << "the limiter's look-ahead";

    const auto stopped = studio ("stop");
    EXPECT_EQ (stopped["error"], "");
    EXPECT_EQ (stopped["failure"], 5) << "owned with no engine attached";
    // Stop and release are two steps: after the stop the device is still owned and silent, and
    // only the release gives it back to the tracks.
    EXPECT_TRUE (waitForPeak (*capture, false)) << "stopped: the output stays owned and silent";
    ASSERT_EQ (studio ("release")["error"], "");
    EXPECT_FALSE (studio ("status")["selected"].get<bool>());

    // The host's own block order again: its master gain and its tracks are heard.
    ASSERT_TRUE (engine.send ("master_gain 1 0"));
    ASSERT_FALSE (engine.load ("a", synth).empty());
    ASSERT_TRUE (engine.send ("t a on 69 127"));
    EXPECT_TRUE (waitForPeak (*capture, true)) << "a track plays once the Studio engine let go";
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}

// A Studio take through the engine process on JACK: the lane files are made in the take folder,
// the stop reaches the device thread and the take is collected. No lane is armed (routes are not
// set), so no lane received a block: each ends failed rather than as an empty complete recording,
// and its files still carry headers that another program reads. The engine then takes again.
TEST (SharedEngineProcess, AStudioTakeIsCollectedAfterItsStopAndAnEmptyLaneIsNoRecording)
{
    // Declared before the engine, so the home folder is in place when the process starts and still
    // there when it ends; the take folder is looked for inside it.
    tovel_test::TempHome home;
    START_ENGINE (engine);
    int request = 0;
    const auto studio = [&] (const std::string& action) {
        return engine.query ("studio_engine " + std::to_string (++request) + " " + action, "studio_engine");
    };
    ASSERT_EQ (engine.query ("input_monitor open 0 " + std::to_string (++request), "input_monitor")["error"], "");
    ASSERT_EQ (studio ("output 0")["error"], "");
    // Two lanes with the ids 11 and 22. The take below has to name the same two.
    ASSERT_EQ (studio ("configure 2 11 22")["error"], "");
    ASSERT_EQ (studio ("activate")["error"], "");
    ASSERT_EQ (engine.query ("input_monitor enable 0 " + std::to_string (++request), "input_monitor")["error"], "");

    // revision, playing, locate, position, loop, loop start and end, tempo, metre, recording
    const auto startTake = [&] (const std::string& id, int revision) {
        nlohmann::json reply;
        // The latency word settles on the device thread a few blocks after activation.
        for (int i = 0; i < 100; ++i)
        {
            reply = studio ("take_start " + id + " 2 11 22 " + std::to_string (revision) + " 1 1 0 0 0 0 120 4 4 1");
            if (reply["error"] != "wait for native playback latency to settle before recording")
                break;
            std::this_thread::sleep_for (20ms);
        }
        return reply;
    };
    // The stop is a transport word with playing and recording both 0. The take stays pending until
    // it has been collected, so the status is polled. After 5 s the last status is returned as it
    // is, and the caller has to look at pending itself.
    const auto stopTake = [&] (int revision) {
        EXPECT_EQ (studio ("transport " + std::to_string (revision) + " 0 0 0 0 0 0 120 4 4 0")["error"], "");
        nlohmann::json status;
        tovel_test::eventually (
            [&] {
                status = studio ("status");
                return ! status["take"]["pending"].get<bool>();
            },
            5s, 20ms);
        return status;
    };

    const std::string first = "00112233445566778899aabbccddeeff";
    // The revision goes up with every transport state over the whole test: 1 and 2 for the first
    // take, 3 and 4 for the second.
    auto started = startTake (first, 1);
    ASSERT_EQ (started["error"], "") << started.dump();
    EXPECT_TRUE (started["take"]["pending"].get<bool>());
    std::this_thread::sleep_for (200ms);
    const auto done = stopTake (2);
    ASSERT_FALSE (done["take"]["pending"].get<bool>()) << done.dump();
    EXPECT_EQ (done["failure"], 0) << "the engine goes on";
    ASSERT_EQ (done["take"]["lanes"].size(), 2u);
    const auto folder = home.configHome() / "TovelSession" / "native-takes";
    for (const auto& lane : done["take"]["lanes"])
    {
        SCOPED_TRACE (lane.dump());
        EXPECT_FALSE (lane["complete"].get<bool>());
        EXPECT_EQ (lane["failure"], 3) << "a lane that received nothing is lost";
        EXPECT_EQ (lane["acceptedFrames"], 0);
        EXPECT_EQ (lane["sampleRate"], 48000);
        const std::filesystem::path audio = lane["audioPath"].get<std::string>();
        const std::filesystem::path journal = lane["journalPath"].get<std::string>();
        EXPECT_EQ (audio.parent_path(), folder);
        // 58 bytes are all header: soxi finds no sample in the file.
        EXPECT_EQ (std::filesystem::file_size (audio), 58u);
        EXPECT_EQ (std::filesystem::file_size (journal), 56u) << "the delay was known: the long header";
        // soxi -s prints the number of samples, so "0" with exit code 0 means that another program
        // accepts the file and finds it empty.
        const auto soxi = tovel_test::runProgram ({ "soxi", "-s", audio.string() });
        EXPECT_EQ (soxi.exitCode, 0) << soxi.err;
        EXPECT_EQ (soxi.out, "0\n");
    }

    // A new id and a higher revision, on the same engine and lanes: the failed lanes of the first
    // take must not keep a second one from starting and being collected.
    const auto again = startTake ("ffeeddccbbaa99887766554433221100", 3);
    ASSERT_EQ (again["error"], "") << again.dump();
    EXPECT_FALSE (stopTake (4)["take"]["pending"].get<bool>());
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}
