/*
 * Drives the track commands against a fake engine and compares the text lines the engine logs as
 * its input, so the wire format is pinned to the character. A test names a log, picks one engine
 * per track or one shared engine, loads tracks, issues commands and then waits until the engine
 * has caught up before it reads the log. The same commands are also checked for the error texts
 * they return on refused input, on a failed write and on a track that is gone. The engine mode is
 * process-wide state, so tests that change it do so before loading and shut all engines down
 * before the next round of a loop.
 */
#include "bridge/session/engines/track_commands.h"
#include "test_support/bridge/engine_fixture.h"
#include "test_support/Eventually.h"

#include <future>
#include <limits>

namespace engine_test
{
namespace
{
namespace tc = tovel_session_lib::vst3_host;
using tovel_session_lib::Status;

// Adds the one thing a log comparison needs, a way to know the engine has caught up. Commands
// return once written, not once read, so a log read straight after them could still be short.
class TrackCommands : public EngineClientTest
{
protected:
    /** Waits until the engine has read every line written to the track before now. */
    void sync (const std::string& id)
    {
        // The receiver is taken before the marker is sent, so the echo cannot arrive with nobody
        // listening. Which receiver to use depends on the mode in force at this moment.
        auto state = MULTI_MODE() ? *vh::multi_response_rx (id, vh::ReplyKind::State) : track_rx (id, vh::ReplyKind::State);
        // A shared engine must be told which track the reply is for: for t1 the line carries "emit
        // state t1 sync", with an engine per track just "emit state sync". Tests that compare a
        // whole log must count this line too.
        ASSERT_TRUE (vh::send (id, "emit state " + (MULTI_MODE() ? id + " " : std::string()) + "sync").ok());
        // State replies other than the marker are skipped. Each one starts a fresh 5 s wait, and
        // an empty result, no reply in time, ends the loop.
        for (auto text = state.recv_timeout (5s); text; text = state.recv_timeout (5s))
            if (*text == "sync")
                return;
        FAIL() << "the engine never echoed the marker";
    }
    // Read anew on each call, because one test can run in both modes.
    static bool MULTI_MODE() { return vh::MULTI_MODE.load(); }
};

TEST_F (TrackCommands, EveryWriterWritesItsGoldenLine)
{
    log_to ("one");
    ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each write is a deferred call, so the lines go out in table order, the order in which the
    // expected log is built. The line is given without its line feed.
    struct Case
    {
        const char* name;
        std::function<Status()> write;
        std::string line;
    };
    // The table covers the number format as well as the words. 0.8f widened to double is about
    // 0.800000012, so "gain 0.8" holds only if the shortest form is found for the float itself.
    // 1e21 and 1e-7 are written out in digits without an exponent, negative zero keeps its sign,
    // and not a number becomes NaN.
    const std::vector<Case> cases = {
        { "a float gain in its shortest form", [] { return tc::set_gain ("t1", 0.8f); }, "gain 0.8" },
        { "a whole gain has no fraction", [] { return tc::set_gain ("t1", 1.0f); }, "gain 1" },
        { "pan", [] { return tc::set_pan ("t1", -0.25f); }, "pan -0.25" },
        { "send a", [] { return tc::send_a ("t1", 0.1f); }, "send_a 0.1" },
        { "send b of not a number", [] { return tc::send_b ("t1", std::numeric_limits<float>::quiet_NaN()); }, "send_b NaN" },
        { "monitor on", [] { return tc::set_monitor ("t1", true); }, "monitor 1" },
        { "monitor off", [] { return tc::set_monitor ("t1", false); }, "monitor 0" },
        { "note on", [] { return tc::note_on ("t1", 60, 100); }, "on 60 100" },
        { "note off", [] { return tc::note_off ("t1", 255); }, "off 255" },
        { "panic", [] { return tc::panic ("t1"); }, "panic" },
        { "one effect", [] { return tc::set_effect ("t1", "/fx/A B.vst3"); }, "set_effect /fx/A B.vst3" },
        { "no effects: the word and a blank", [] { return tc::set_effects ("t1", {}); }, "set_effects " },
        { "two effects", [] { return tc::set_effects ("t1", { "/fx/a.vst3", "/fx/b.vst3" }); }, "set_effects /fx/a.vst3|/fx/b.vst3" },
        { "clear effect", [] { return tc::clear_effect ("t1"); }, "clear_effect" },
        { "state", [] { return tc::set_state ("t1", "AAE="); }, "set_state AAE=" },
        { "effect states keep empty items", [] { return tc::set_effect_states ("t1", { "QQ==", "", "Qg==" }); }, "set_effect_states QQ==||Qg==" },
        { "show editor", [] { return tc::show_editor ("t1"); }, "show_editor" },
        { "hide editor", [] { return tc::hide_editor ("t1"); }, "hide_editor" },
        { "show effect editor", [] { return tc::show_effect_editor ("t1"); }, "show_effect_editor" },
        { "hide effect editor", [] { return tc::hide_effect_editor ("t1"); }, "hide_effect_editor" },
        { "prewarm", [] { return tc::editor_prewarm ("t1"); }, "editor_prewarm" },
        { "prewarm end", [] { return tc::editor_prewarm_end ("t1"); }, "editor_prewarm_end" },
        { "eq on", [] { return tc::eq_set_enabled ("t1", true); }, "eq_on" },
        { "eq off", [] { return tc::eq_set_enabled ("t1", false); }, "eq_off" },
        { "eq bypass", [] { return tc::eq_set_bypass ("t1", true); }, "eq_bypass 1" },
        { "eq band with a large and a negative zero value", [] { return tc::eq_set_band ("t1", 3, 1e21, -0.0); },
          "eq_band 3 1000000000000000000000 -0" },
        { "comp on", [] { return tc::comp_set_enabled ("t1", false); }, "comp_on 0" },
        { "comp bypass", [] { return tc::comp_set_bypass ("t1", false); }, "comp_bypass 0" },
        { "comp params, a tiny attack without an exponent", [] { return tc::comp_set_params ("t1", -18.0, 4.0, 1e-7, 0.25, 3.5); },
          "comp_set -18 4 0.0000001 0.25 3.5" },
        { "verb on", [] { return tc::verb_set_enabled ("t1", true); }, "verb_on 1" },
        { "verb bypass", [] { return tc::verb_set_bypass ("t1", true); }, "verb_bypass 1" },
        { "verb params", [nan] { return tc::verb_set_params ("t1", 0.6, 2.5, 0.3, 1.0, nan, 0.35); }, "verb_set 0.6 2.5 0.3 1 NaN 0.35" },
        { "effect order", [] { return tc::nfx_set_order ("t1", 2, -1, 0); }, "nfx_order 2 -1 0" },
        { "record", [] { return tc::start_recording ("t1", "/tmp/take 1.wav"); }, "start_recording /tmp/take 1.wav" },
        { "record in a window", [] { return tc::start_recording_at ("t1", -1, 96000, "/tmp/t.wav"); }, "start_recording_at -1 96000 /tmp/t.wav" },
        { "stop recording", [] { return tc::stop_recording ("t1"); }, "stop_recording" },
        { "transport play", [] { tc::transport (true); return Status(); }, "transport play" },
        { "transport stop", [] { tc::transport (false); return Status(); }, "transport stop" },
        { "a whole tempo", [] { tc::set_bpm (120.0); return Status(); }, "bpm 120" },
        { "a negative zero position", [] { tc::set_position (-0.0); return Status(); }, "setpos -0" },
        { "a generation without lead", [] { tc::sched_gen (7, 0); return Status(); }, "gen 7" },
        { "a generation with lead", [] { tc::sched_gen (7, 250); return Status(); }, "gen 7 250" },
        { "an output device", [] { return tc::set_output_device ("Built-in Output"); }, "output_device Built-in Output" },
    };
    std::string expected = "";
    for (const auto& c : cases)
    {
        EXPECT_TRUE (c.write().ok()) << c.name;
        expected += c.line + "\n";
    }
    sync ("t1");
    // Equality over the whole log also catches a line too many, such as one written by load or a
    // command sent twice.
    EXPECT_EQ (log ("one", "in"), expected + "emit state sync\n");
}

TEST_F (TrackCommands, RefusedInputWritesNothing)
{
    log_to ("one");
    ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
    // An empty error stands for success, which the last two cases expect.
    struct Case
    {
        const char* name;
        std::function<Status()> write;
        std::string error;
    };
    const std::vector<Case> cases = {
        { "a '|' inside an effect path", [] { return tc::set_effects ("t1", { "/fx/a.vst3", "/fx/b|c.vst3" }); },
          "invalid character '|' in effect path" },
        { "a '|' inside an effect state", [] { return tc::set_effect_states ("t1", { "A|B" }); }, "invalid character '|' in effect state" },
        { "a carriage return in a device name", [] { return tc::set_output_device ("Out\r"); }, "invalid control character in device name" },
        { "a line feed in a path", [] { return tc::set_effect ("t1", "/fx\nquit"); }, "invalid control character in vst3 command" },
        { "a track that is not loaded", [] { return tc::panic ("t9"); }, "no VST3 plugin loaded for id=t9" },
        { "notes for a track that is not loaded", [] { return tc::sched_notes ("t9", 1, { { 0, 10, 60, 90 } }); },
          "no VST3 plugin loaded for id=t9" },
        { "no notes succeed even for a track that is not loaded", [] { return tc::sched_notes ("t9", 1, {}); }, "" },
        { "unloading a track that is not loaded succeeds", [] { return tc::unload ("t9"); }, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (c.write().error(), c.error) << c.name;
    // The marker travels behind anything the refused calls might have written, so once it is
    // echoed a stray line would already be in the log.
    sync ("t1");
    EXPECT_EQ (log ("one", "in"), "emit state sync\n");
}

TEST_F (TrackCommands, ScheduledNotesKeepOrderAndStopAtTheFirstFailedWrite)
{
    for (const bool shared : { false, true })
    {
        SCOPED_TRACE (shared ? "shared engine" : "per-track engine");
        const std::string stem = shared ? "shared" : "one";
        log_to (stem);
        vh::set_engine_mode (shared);
        ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
        // The values probe the edges: a time of -1, and 9000000000, which does not fit in 32 bits
        // (at most 4294967295).
        const std::vector<tc::ScheduledNote> notes = { { 100, 200, 60, 90 }, { -1, 50, 61, 1 }, { 300, 9000000000, 127, 127 } };
        ASSERT_TRUE (tc::sched_notes ("t1", 7, notes).ok());
        sync ("t1");
        const std::string prefix = shared ? "t t1 " : "";
        const std::string written = prefix + "sched 7 100 200 60 90\n" + prefix + "sched 7 -1 50 61 1\n" + prefix + "sched 7 300 9000000000 127 127\n";
        // The three lines are sought as one unbroken block, which proves their order and that
        // nothing came between them. It is a search because the log holds other lines as well, at
        // least the sync marker.
        EXPECT_NE (log (stem, "in").find (written), std::string::npos) << log (stem, "in");

        ASSERT_TRUE (vh::send ("t1", "close_input").ok());
        const pid_t pid = shared ? multi_pid() : track_pid ("t1");
        // Without this wait the next batch could still be written into an open pipe and succeed.
        ASSERT_TRUE (input_closed (pid));
        const auto failed = tc::sched_notes ("t1", 8, notes);
        // Only the start of the message is compared; the rest is the reason for the failed write.
        EXPECT_EQ (failed.error().rfind ("write sched: ", 0), 0u) << failed.error();
        EXPECT_EQ (shared ? multi_pid() : track_pid ("t1"), pid) << "a failed batch evicts nothing";
        vh::shutdown_all();
    }
}

TEST_F (TrackCommands, UnloadTakesTheTrackOutInBothModes)
{
    log_to ("one");
    ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
    const pid_t pid = track_pid ("t1");
    EXPECT_TRUE (tc::unload ("t1").ok());
    EXPECT_EQ (track_pid ("t1"), -1);
    EXPECT_TRUE (reaped (pid)) << "the engine was stopped before unload returned";
    EXPECT_EQ (tc::panic ("t1").error(), "no VST3 plugin loaded for id=t1");
    // The single unload has already removed the track, so nothing is left to count.
    EXPECT_EQ (tc::unload_all(), 0u);

    log_to ("shared");
    vh::set_engine_mode (true);
    ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
    ASSERT_TRUE (vh::load (fake_engine(), "t2", bundle, std::nullopt, 48000).ok());
    EXPECT_TRUE (tc::unload ("t9").ok());
    // A shared engine's lines have the form "t <id> <command>", so a blank inside the identifier
    // would blur where it ends.
    EXPECT_EQ (tc::unload ("a b").error(), "invalid native instrument identifier");
    // Counts just t1 and t2: neither the unknown track nor the refused identifier adds to it.
    EXPECT_EQ (tc::unload_all(), 2u);
    EXPECT_EQ (tc::panic ("t1").error(), "no VST3 plugin loaded for id=t1");
    // With no track left to sync on, the marker goes to the shared engine as a line without a
    // track.
    vh::multi_global_write ("emit done");
    // The engine logs its input as it reads it: once the last line is there, so is every earlier one.
    ASSERT_TRUE (tovel_test::eventually ([&] { return log ("shared", "in").find ("emit done\n") != std::string::npos; }, 5s, 10ms));
    const std::string in = log ("shared", "in");
    EXPECT_EQ (count_of (in, "unload"), 2u) << in;
    EXPECT_EQ (in.find ("t t9 unload"), std::string::npos) << "an unknown track gets no unload line";
    // A search that finds nothing gives npos, the largest value, which is not below the size, so a
    // missing pair fails here too.
    EXPECT_LT (in.find ("t t1 broadcast 0\nt t1 unload"), in.size()) << "the broadcast goes off before the unload";
}

// An effect change waits for the latency report the engine sends once the chain is in: an unload
// meanwhile answers it at once rather than at the end of its 30 s.
TEST_F (TrackCommands, AnUnloadAnswersTheEffectChangeWaitingOnIt)
{
    struct Case
    {
        const char* name;
        bool shared;
        std::string answer;
    };
    // The answers differ because unloading ends a per-track engine itself, while a shared engine
    // runs on and merely no longer has the track.
    const Case cases[] = {
        { "per-track engine", false, vh::track_engine_gone ("t1") },
        { "shared engine", true, "no VST3 plugin loaded for id=t1" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        log_to (c.name);
        vh::set_engine_mode (c.shared);
        ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
        // A per-track engine reports its latency just after its ready line: once read, that report
        // cannot pass for the effect change's.
        if (! c.shared)
        {
            ASSERT_TRUE (tovel_test::eventually ([] { return track_latency ("t1") == 0; }, 5s, 1ms));
        }
        // Holds back the fake engine's answer to set_effect, so the change is still waiting when
        // the unload comes.
        ASSERT_TRUE (vh::send ("t1", "mute set_effect").ok());
        // Runs on its own thread because the call blocks until it is answered.
        auto effect = std::async (std::launch::async, [] { return tc::set_effect ("t1", "/fx/Slow.vst3"); });
        // The unload must not overtake the change: a set_effect issued after it would be refused
        // at once, in the shared case with the very text expected here, and the test would prove
        // nothing.
        ASSERT_TRUE (tovel_test::eventually ([&] { return log (c.name, "in").find ("set_effect /fx/Slow.vst3\n") != std::string::npos; }, 5s, 5ms));
        EXPECT_TRUE (tc::unload ("t1").ok());
        // 5 s is far below the 30 s limit, so a change that merely timed out cannot pass.
        ASSERT_EQ (effect.wait_for (5s), std::future_status::ready) << "the effect change waited out its time";
        EXPECT_EQ (effect.get().error(), c.answer);
        vh::shutdown_all();
    }
}

} // namespace
} // namespace engine_test
