// The engine client against the real rackmond on a private JACK server; and takes of a shared
// engine started as the bridge starts one, whose parent then dies or which is told to end.

#include "bridge/session/engines/loopback_streams.h"
#include "bridge/session/engines/track_commands.h"
#include "bridge/session/engines/track_queries.h"
#include "test_support/bridge/engine_fixture.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include "test_support/ChildProcess.h"
#include "test_support/JackServer.h"
#include "test_support/Eventually.h"
#include "test_support/TempHome.h"

namespace engine_test
{
namespace
{
const std::string RACKMOND = TOVEL_BIN_DIR "/rackmond";
const std::string SYNTH = TOVEL_TEST_PLUGIN_DIR "/TovelTestSynth.vst3";
const std::string ENGINE_PARENT = TOVEL_TEST_PROGRAM_DIR "/engine_parent";

class EngineEndToEnd : public EngineClientTest
{
protected:
    void SetUp() override
    {
        EngineClientTest::SetUp();
        if (! std::filesystem::exists (RACKMOND) || ! std::filesystem::exists (SYNTH))
            GTEST_SKIP() << "rackmond and the test plug-ins are built only in a full build";
        jackServer = std::make_unique<tovel_test::JackServer> (48000, 256);
        ASSERT_TRUE (jack().running());
        env.set ("JACK_DEFAULT_SERVER", jack().name());
    }

    /** Plays a note on the track and checks that the device carries it, then silence again. */
    void note_is_heard (const std::string& id)
    {
        tovel_test::JackCapture capture (jack().name());
        ASSERT_TRUE (capture.ok());
        ASSERT_TRUE (capture.connectSources());
        std::this_thread::sleep_for (200ms);
        ASSERT_TRUE (vh::send (id, "on 69 127").ok());
        tovel_test::eventually ([&] { return capture.peak() >= 0.1f; }, 3s, 10ms);
        EXPECT_GT (capture.peak(), 0.1f) << "the note was not heard";
        ASSERT_TRUE (vh::send (id, "off 69").ok());
    }

    /** Stops every engine and checks that they honoured quit. */
    void stop_all_cleanly (pid_t pid)
    {
        const auto before = std::chrono::steady_clock::now();
        vh::shutdown_all();
        EXPECT_LT (std::chrono::steady_clock::now() - before, 1900ms) << "the engine had to be killed";
        EXPECT_TRUE (reaped (pid));
        EXPECT_FALSE (vh::engine_running());
    }

    tovel_test::JackServer& jack() { return *jackServer; }
    std::unique_ptr<tovel_test::JackServer> jackServer;
};

TEST_F (EngineEndToEnd, PerTrackEngineLoadsAndStops)
{
    const auto loaded = vh::load (RACKMOND, "t1", SYNTH, std::nullopt, 44100);
    ASSERT_TRUE (loaded.ok()) << loaded.error();
    EXPECT_EQ (loaded->plugin_name, "TovelTestSynth");
    EXPECT_EQ (loaded->sample_rate, 48000) << "the device's rate, not the one asked for";
    EXPECT_GT (loaded->editor_width, 0);
    EXPECT_GT (loaded->editor_height, 0);
    EXPECT_TRUE (loaded->sched && loaded->sprint && loaded->stream2 && loaded->rec_at);
    EXPECT_EQ (vh::GRANTED_BUFFER.load(), 256u);
    tovel_test::eventually ([&] { return track_latency ("t1") >= 0; }, 2s, 10ms);
    EXPECT_GE (track_latency ("t1"), 0) << "the latency line after the ready line was not read";

    const auto again = vh::load (RACKMOND, "t1", SYNTH, std::nullopt, 44100);
    ASSERT_TRUE (again.ok());
    EXPECT_EQ (*again, *loaded);
    EXPECT_TRUE (vh::send ("t1", "on 69 127").ok());
    EXPECT_TRUE (vh::send ("t1", "off 69").ok());
    stop_all_cleanly (track_pid ("t1"));
}

TEST_F (EngineEndToEnd, PerTrackEngineAnswersAndPlaysANote)
{
    const auto loaded = vh::load (RACKMOND, "t1", SYNTH, std::nullopt, 48000);
    ASSERT_TRUE (loaded.ok()) << loaded.error();
    auto stats = track_rx ("t1", vh::ReplyKind::SchedStats);
    ASSERT_TRUE (vh::send ("t1", "sched_stats").ok());
    const auto reply = stats.recv_timeout (5s);
    ASSERT_TRUE (reply.has_value()) << "the engine answers its track words";
    EXPECT_EQ (reply->front(), '{');

    note_is_heard ("t1");
    stop_all_cleanly (track_pid ("t1"));
}

TEST_F (EngineEndToEnd, SharedEngineLoadsPlaysAndStops)
{
    vh::set_engine_mode (true);
    const auto loaded = vh::load (RACKMOND, "t1", SYNTH, std::nullopt, 44100);
    ASSERT_TRUE (loaded.ok()) << loaded.error();
    EXPECT_EQ (loaded->plugin_name, "TovelTestSynth");
    EXPECT_EQ (loaded->sample_rate, 48000);
    EXPECT_TRUE (loaded->sched);
    EXPECT_FALSE (loaded->sprint);
    EXPECT_TRUE (loaded->stream2 && loaded->rec_at);
    EXPECT_GE (multi_latency ("t1"), 0);

    note_is_heard ("t1");
    stop_all_cleanly (multi_pid());
}
TEST_F (EngineEndToEnd, SharedEngineStreamsStateAndMetersOfATrack)
{
    vh::set_engine_mode (true);
    const auto loaded = vh::load (RACKMOND, "t1", SYNTH, std::nullopt, 48000);
    ASSERT_TRUE (loaded.ok()) << loaded.error();
    const auto meters = vh::track_meters ("t1");
    ASSERT_TRUE (meters.ok()) << meters.error();
    EXPECT_EQ (meters->front(), '{');

    ASSERT_TRUE (vh::enable_broadcast ("t1", false).ok());
    vh::transport (true);
    ASSERT_TRUE (vh::set_monitor ("t1", true).ok());
    ASSERT_TRUE (vh::note_on ("t1", 69, 127).ok());
    std::string audio;
    tovel_test::eventually ([&] {
        audio += vh::pull_audio ("t1", 1 << 20);
        return audio.size() >= 48000 * 8;
    }, 3s, 10ms);
    ASSERT_TRUE (vh::note_off ("t1", 69).ok());
    float peak = 0.0f;
    for (size_t at = 0; at + 4 <= audio.size(); at += 4)
    {
        float sample;
        std::memcpy (&sample, audio.data() + at, 4);
        if (std::isfinite (sample))
            peak = std::max (peak, std::fabs (sample));
    }
    EXPECT_FALSE (audio.empty()) << "no broadcast bytes were pulled";
    EXPECT_GT (peak, 0.05f) << "the pulled audio is silent";

    const auto state = vh::get_state ("t1");
    ASSERT_TRUE (state.ok()) << state.error();
    EXPECT_TRUE (vh::set_state ("t1", *state).ok());
    EXPECT_TRUE (vh::get_latency ("t1").ok());
    EXPECT_TRUE (vh::disable_broadcast ("t1").ok());
    EXPECT_TRUE (vh::unload ("t1").ok());
    EXPECT_EQ (vh::loaded_ids(), std::vector<std::string> {});
    stop_all_cleanly (multi_pid());
}
template <typename Int>
Int le (const std::string& bytes, size_t at)
{
    Int v {};
    if (at + sizeof v <= bytes.size())
        std::memcpy (&v, bytes.data() + at, sizeof v);
    return v;
}

/** A shared engine started by engine_parent, which passes lines both ways, spoken to through its
    studio_engine and input_monitor families. */
class EngineUnderParent
{
public:
    explicit EngineUnderParent (const std::vector<std::string>& env) : parent ({ ENGINE_PARENT, RACKMOND }, env)
    {
        const auto first = parent.readLine (10s);
        if (first && first->rfind ("engine ", 0) == 0)
            engine = static_cast<pid_t> (std::stol (first->substr (7)));
        const auto ready = parent.readLine (30s);
        started = engine > 0 && ready && ready->find ("\"ready\":true") != std::string::npos;
    }

    bool ready() const { return started; }
    pid_t engine_pid() const { return engine; }
    tovel_test::ChildProcess& parent_process() { return parent; }

    /** "studio_engine <id> <action>": its reply, null when none came. */
    nlohmann::json studio (const std::string& action)
    {
        const auto id = ++request;
        return reply ("studio_engine " + std::to_string (id) + " " + action, "studio_engine ", id);
    }
    /** "input_monitor <action> 0 <id> <rest>" (input channel 0): its reply, null when none came. */
    nlohmann::json monitor (const std::string& action, const std::string& rest = "")
    {
        const auto id = ++request;
        return reply ("input_monitor " + action + " 0 " + std::to_string (id) + (rest.empty() ? "" : " " + rest), "input_monitor ", id);
    }
    /** The error text of a studio action; "no reply" when none came. */
    std::string error (const std::string& action)
    {
        const auto r = studio (action);
        return r.is_object() ? r.value ("error", "no error member") : "no reply";
    }
    std::string monitor_error (const std::string& action)
    {
        const auto r = monitor (action);
        return r.is_object() ? r.value ("error", "no error member") : "no reply";
    }

private:
    nlohmann::json reply (const std::string& line, const std::string& family, uint64_t id)
    {
        if (! parent.writeLine (line))
            return {};
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until)
        {
            const auto next = parent.readLine (1s);
            if (! next || next->rfind (family, 0) != 0)
                continue;
            auto parsed = nlohmann::json::parse (next->substr (family.size()), nullptr, false);
            if (parsed.is_object() && parsed.value ("requestId", uint64_t { 0 }) == id)
                return parsed;
        }
        return {};
    }

    tovel_test::ChildProcess parent;
    pid_t engine = -1;
    bool started = false;
    uint64_t request = 0;
};

/** A take file's facts as its header tells them and as the file holds them. */
struct TakeFacts
{
    uint64_t headerFrames = 0;
    uint64_t fileFrames = 0; // whole frames after the header
    bool wholeFrames = false;
    bool sizesAgree = false; // the RIFF and data sizes match the header's frames
};

/** A take's float WAV (58-byte header) of the given channel count. */
TakeFacts float_wav_facts (const std::string& bytes, uint32_t channels)
{
    TakeFacts f;
    const uint32_t frameBytes = 4 * channels;
    f.headerFrames = le<uint32_t> (bytes, 46);
    const size_t data = bytes.size() >= 58 ? bytes.size() - 58 : 0;
    f.fileFrames = data / frameBytes;
    f.wholeFrames = bytes.size() >= 58 && data % frameBytes == 0;
    f.sizesAgree = le<uint32_t> (bytes, 54) == frameBytes * f.headerFrames && le<uint32_t> (bytes, 4) == 50 + frameBytes * f.headerFrames;
    return f;
}

/** A lane's journal: the frames its header counts, and those of its whole records. */
struct JournalFacts
{
    uint64_t headerFrames = 0;
    uint64_t recordFrames = 0;
    bool wholeRecords = false;
};

JournalFacts journal_facts (const std::string& bytes)
{
    JournalFacts f;
    const size_t header = bytes.rfind ("TVQTAKE2", 0) == 0 ? 56 : 40;
    f.headerFrames = le<uint64_t> (bytes, 32);
    size_t at = header;
    for (; at + 40 <= bytes.size(); at += 40)
        f.recordFrames += le<uint32_t> (bytes, at + 32);
    f.wholeRecords = bytes.size() >= header && at == bytes.size();
    return f;
}

// A shared engine started as the bridge starts one, recording a 16-lane Studio take or an input
// take, loses its parent to SIGKILL, or is told to end while its parent (and so its input) lives
// on: either way it ends within its deadline, and every file's header counts exactly the frames
// the file holds, with what was recorded kept.
TEST_F (EngineEndToEnd, TakesOfAnEngineWhoseParentDiesOrThatIsToldToEndMatchTheirHeaders)
{
    if (! std::filesystem::exists (ENGINE_PARENT))
        GTEST_SKIP() << "engine_parent is built with the tests";
    const std::string takeId = "00112233445566778899aabbccddeeff";
    struct Case
    {
        const char* name;
        bool studio;     // else an input take
        bool killParent; // else SIGTERM to the engine
    };
    const Case cases[] = {
        { "a 16-lane Studio take, its parent killed", true, true },
        { "a 16-lane Studio take, the engine told to end", true, false },
        { "an input take, its parent killed", false, true },
        { "an input take, the engine told to end", false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        tovel_test::TempDir home;
        const auto config = home.path() / ".config";
        EngineUnderParent engine ({ "HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + config.string() });
        ASSERT_TRUE (engine.ready()) << engine.parent_process().stderrText();

        // The lease of the input monitor lasts 2 s: a heartbeat keeps the take going. The span is
        // counted in the device's frames: on a loaded machine the device plays fewer frames than
        // the clock's time. False when it did not within 60 s.
        const auto deviceFrame = [&] { return engine.studio ("status").value ("deviceFrame", uint64_t { 0 }); };
        const auto recordFrames = [&] (uint64_t frames) {
            const uint64_t from = deviceFrame();
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (std::chrono::steady_clock::now() < until)
            {
                (void) engine.monitor ("heartbeat");
                if (deviceFrame() >= from + frames)
                    return true;
                std::this_thread::sleep_for (100ms);
            }
            return false;
        };
        std::vector<std::pair<std::string, std::string>> files; // audio, journal (empty for an input take)
        ASSERT_EQ (engine.monitor_error ("open"), "");
        if (c.studio)
        {
            std::string lanes, routes;
            for (int lane = 1; lane <= 16; ++lane)
            {
                lanes.append (" ").append (std::to_string (lane));
                routes += " 0 -1 1 0";
            }
            for (const std::string& step : { std::string ("output 0"), "configure 16" + lanes, std::string ("activate"), "routes 1 16" + routes })
                ASSERT_EQ (engine.error (step), "") << step;
            ASSERT_EQ (engine.monitor_error ("enable"), "");
            ASSERT_EQ (engine.error ("transport 1 1 0 0 0 0 0 120 4 4 0"), "");
            ASSERT_TRUE (tovel_test::eventually (
                [&] {
                    (void) engine.monitor ("heartbeat");
                    const auto status = engine.studio ("status");
                    return status.is_object() && status["recordingTiming"].value ("settled", false);
                },
                10s, 20ms))
                << "the recording timing never settled";
            const auto started = engine.studio ("take_start " + takeId + " 16" + lanes + " 2 1 0 0 0 0 0 120 4 4 1");
            ASSERT_EQ (started.value ("error", "no reply"), "") << started.dump();
            ASSERT_EQ (started["take"]["lanes"].size(), 16u) << started.dump();
            for (const auto& lane : started["take"]["lanes"])
                files.emplace_back (lane["audioPath"].get<std::string>(), lane["journalPath"].get<std::string>());
        }
        else
        {
            ASSERT_EQ (engine.monitor_error ("enable"), "");
            const auto started = engine.monitor ("take_start", takeId);
            ASSERT_EQ (started.value ("error", "no reply"), "") << started.dump();
            files.emplace_back (started["take"]["path"].get<std::string>(), "");
        }
        // Past the first rewrite of the lanes' headers, with more recorded since.
        ASSERT_TRUE (recordFrames (72000)) << "the device played fewer than 1.5 s of frames in 60 s";

        const pid_t pid = engine.engine_pid();
        if (c.killParent)
            engine.parent_process().kill (SIGKILL);
        else
            ASSERT_EQ (::kill (pid, SIGTERM), 0);
        EXPECT_TRUE (wait_ended (pid, 5s)) << "the engine outlived its end by more than its deadline";

        for (const auto& [audio, journal] : files)
        {
            SCOPED_TRACE (audio);
            const auto wav = float_wav_facts (tovel_test::read_file (audio), c.studio ? 2 : 1);
            EXPECT_TRUE (wav.wholeFrames) << "the file ends at its last whole frame";
            EXPECT_TRUE (wav.sizesAgree);
            EXPECT_EQ (wav.headerFrames, wav.fileFrames) << "the header counts every frame the file holds";
            EXPECT_GT (wav.headerFrames, 48000u) << "what was recorded is kept";
            if (journal.empty())
                continue;
            const auto placed = journal_facts (tovel_test::read_file (journal));
            EXPECT_TRUE (placed.wholeRecords) << "the journal ends at its last whole record";
            EXPECT_EQ (placed.headerFrames, placed.recordFrames);
            EXPECT_EQ (placed.recordFrames, wav.headerFrames) << "the journal places every frame of the audio";
        }
    }
}
} // namespace
} // namespace engine_test
