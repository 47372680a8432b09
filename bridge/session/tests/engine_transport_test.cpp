/*
 * Drives the bridge's line protocol against real child processes that play the engine, both one
 * per track and one shared by all tracks. A line goes out through a write call and is logged by
 * the fake engine; an "emit" line makes it print the rest, which the reader thread then routes to
 * a track's queue or to an engine-wide slot. Writing and routing run on different threads, so
 * tests send a marker last and look at logs and slots once it is back. The later tests stop, stall
 * or end an engine and check what writers, waiting callers and the other tracks are told.
 */
#include "bridge/session/engines/engine_queries.h"
#include "bridge/session/engines/engine_replies.h"
#include "bridge/session/engines/track_commands.h"
#include "bridge/session/engines/track_queries.h"
#include "test_support/bridge/engine_fixture.h"

#include <future>
#include <optional>

namespace engine_test
{
namespace
{
class EngineTransport : public EngineClientTest
{
protected:
    /** The shared engine with track t1 loaded. */
    void start_shared_with_t1()
    {
        // The mode has to be set before the load, which then puts t1 into the shared engine
        // instead of starting one for the track.
        vh::set_engine_mode (true);
        auto loaded = vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000);
        ASSERT_TRUE (loaded.ok()) << loaded.error();
    }

    /** Waits for a marker the engine echoes on t1's state queue, so that every line written
        before it has been read and logged by the engine and routed back by the reader. */
    void sync_shared (vh::TextReceiver& state, const std::string& marker)
    {
        vh::multi_global_write ("emit state t1 " + marker);
        for (;;)
        {
            // The 5 s apply to each text and not to the whole wait.
            auto text = state.recv_timeout (5s);
            ASSERT_TRUE (text.has_value()) << "the marker " << marker << " never came back";
            if (*text == marker)
                return;
        }
    }
};

// In shared mode an id travels inside the line, as in "t t1 panic", where spaces separate the
// parts. White space in an id would shift the command, and a line feed would begin a new one.
TEST_F (EngineTransport, IdsWithWhiteSpaceOrControlCharactersAreRefused)
{
    struct Case
    {
        const char* name;
        std::string id;
        bool ok;
    };
    // Several literals are split because a hex escape swallows every hex digit after it: in
    // "\xA4ck" the c would become part of the escape. The NUL case passes its length of 3, since
    // the literal would otherwise end after the a.
    const Case cases[] = {
        { "a plain id", "t1", true },
        { "letters beyond ASCII", "tr\xC3\xA4" "ck-\xF0\x9F\x8E\xB9", true },
        { "an empty id", "", false },
        { "a space", "a b", false },
        { "a tab", "a\tb", false },
        { "a line feed", "a\nb", false },
        { "next line U+0085", "a\xC2\x85" "b", false },
        { "no-break space U+00A0", "a\xC2\xA0" "b", false },
        { "ogham space U+1680", "a\xE1\x9A\x80" "b", false },
        { "thin space U+2009", "a\xE2\x80\x89" "b", false },
        { "line separator U+2028", "a\xE2\x80\xA8" "b", false },
        { "ideographic space U+3000", "a\xE3\x80\x80" "b", false },
        { "delete U+007F", "a\x7F" "b", false },
        { "C1 control U+009F", "a\xC2\x9F" "b", false },
        { "a NUL byte", std::string ("a\0b", 3), false },
        { "bytes that are not UTF-8", "a\xFF" "b", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto checked = vh::validate_instrument_id (c.id);
        EXPECT_EQ (checked.ok(), c.ok);
        // A successful result has an empty error text, so both outcomes can be compared in one
        // line.
        EXPECT_EQ (checked.error(), c.ok ? "" : "invalid native instrument identifier");
    }
}

// The whole input log is compared at the end, so a refused line that was written after all, even
// in part, would show up.
TEST_F (EngineTransport, SharedEngineGetsExactlyTheLinesWritten)
{
    log_to ("shared");
    start_shared_with_t1();
    auto state = vh::multi_response_rx ("t1", vh::ReplyKind::State);
    ASSERT_TRUE (state.ok());

    struct Case
    {
        const char* name;
        // Engine-wide writes and broadcasts have no status to hand on here, so their cases return
        // a default Status, which counts as written.
        std::function<tovel_session_lib::Status()> write;
        std::string error; // empty: written
    };
    const std::vector<Case> cases = {
        { "send prefixes the track", [] { return vh::send ("t1", "panic"); }, "" },
        { "multi_track_write prefixes the track", [] { return vh::multi_track_write ("t1", "gain 0.5"); }, "" },
        { "an engine-wide line goes bare", [] { vh::multi_global_write ("master_gain 1"); return tovel_session_lib::Status(); }, "" },
        { "broadcast goes to the shared engine in shared mode", [] { vh::broadcast ("bpm 120"); return tovel_session_lib::Status(); }, "" },
        { "a carriage return is refused", [] { return vh::send ("t1", "gain 1\r"); }, "invalid control character in vst3 command" },
        { "a line feed is refused", [] { return vh::send ("t1", "gain 1\nquit"); }, "invalid control character in vst3 command" },
        { "an id with a space is refused", [] { return vh::send ("a b", "panic"); }, "invalid native instrument identifier" },
        { "an id with U+3000 is refused", [] { return vh::send ("a\xE3\x80\x80", "panic"); }, "invalid native instrument identifier" },
        { "an unknown track is refused", [] { return vh::send ("t2", "panic"); }, "no VST3 plugin loaded for id=t2" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (c.write().error(), c.error);
    }
    // The log may be read only after the marker is back; before that the engine could still have
    // lines unread in its pipe.
    sync_shared (*state, "done");
    // Track lines carry "t t1 " in front and engine-wide ones go bare. The marker's own emit line
    // is logged too and closes the list.
    EXPECT_EQ (log ("shared", "in"), "t t1 load " + bundle + "\nt t1 panic\nt t1 gain 0.5\nmaster_gain 1\nbpm 120\nemit state t1 done\n");
}

// With an engine per track the process itself tells the track, so lines go out without the "t t1 "
// prefix and a broadcast reaches both engines.
TEST_F (EngineTransport, PerTrackEngineGetsExactlyTheLinesWritten)
{
    log_to ("one");
    ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
    log_to ("two");
    ASSERT_TRUE (vh::load (fake_engine(), "t2", bundle, std::nullopt, 48000).ok());

    EXPECT_TRUE (vh::send ("t1", "panic").ok());
    EXPECT_EQ (vh::send ("t1", "gain 1\r").error(), "invalid control character in vst3 command");
    EXPECT_EQ (vh::send ("a b", "panic").error(), "no VST3 plugin loaded for id=a b") << "per-track ids are only map keys";
    vh::broadcast ("transport play");
    vh::multi_global_write ("bpm 99"); // no shared engine: dropped

    // Each engine has its own pipe, so each needs its own marker. It is emitted without a track
    // id, unlike in shared mode. A "bpm 99" that had been written would stand before the marker in
    // the log.
    for (const char* id : { "t1", "t2" })
    {
        auto state = track_rx (id, vh::ReplyKind::State);
        EXPECT_TRUE (vh::send (id, "emit state sync").ok());
        EXPECT_EQ (state.recv_timeout (5s), std::optional<std::string> ("sync"));
    }
    EXPECT_EQ (log ("one", "in"), "panic\ntransport play\nemit state sync\n");
    EXPECT_EQ (log ("two", "in"), "transport play\nemit state sync\n");
}

TEST_F (EngineTransport, SharedEngineRepliesAreRoutedByKindAndTrack)
{
    start_shared_with_t1();
    using K = vh::ReplyKind;
    struct Case
    {
        const char* name;
        std::string line;
        K kind;
        // No value means that nothing may arrive, while an empty string means that an empty text
        // has to arrive, as for the bare "state t1".
        std::optional<std::string> delivered; // on that kind's queue of t1
    };
    const std::vector<Case> cases = {
        { "the payload keeps its spaces", "state t1 abc def", K::State, "abc def" },
        { "a bare id delivers an empty text", "state t1", K::State, "" },
        { "trailing white space is removed", "state t1 x \t ", K::State, "x" },
        { "an unknown id is dropped", "state t9 x", K::State, std::nullopt },
        { "the keyword alone is ignored", "state", K::State, std::nullopt },
        { "the keyword and a space alone are ignored", "state ", K::State, std::nullopt },
        { "a keyword needs its word boundary", "states t1 x", K::State, std::nullopt },
        { "effect states", "effect_states t1 a|b", K::EffectStates, "a|b" },
        { "scheduler statistics", "sched_stats t1 {\"queued\":1}", K::SchedStats, "{\"queued\":1}" },
        { "track meters", "track_meters t1 {\"peak\":0.5000}", K::TrackMeters, "{\"peak\":0.5000}" },
        { "editor snapshots", "editor_shot t1 iVBOR", K::Editor, "iVBOR" },
        { "noise on stdout is ignored", "[plugin] hello from the instrument", K::State, std::nullopt },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // For the State cases both receivers take from the same queue: what rx takes is gone for
        // state, which then finds "end" as its next text.
        auto rx = vh::multi_response_rx ("t1", c.kind);
        auto state = vh::multi_response_rx ("t1", K::State);
        ASSERT_TRUE (rx.ok() && state.ok());
        vh::multi_global_write ("emit " + c.line);
        // Follows every case on the same pipe, so its arrival proves that the reader is past the
        // line under test. A dropped line is thus shown without waiting out a time-out.
        vh::multi_global_write ("emit state t1 end");
        if (c.delivered)
        {
            EXPECT_EQ (rx->recv_timeout (5s), c.delivered);
        }
        EXPECT_EQ (state->recv_timeout (5s), std::optional<std::string> ("end")) << "something else reached the state queue";
        // Asked after "end" has come, when a wrongly delivered text would already be in the queue.
        EXPECT_FALSE (rx->try_recv().has_value());
    }
}

// A report replaces the stored latency only when it is a whole number that fits 64 bits, alone or
// followed by a JSON object. Anything else leaves the old value.
TEST_F (EngineTransport, SharedEngineLatencyReportsAreReadAsWholeNumbers)
{
    start_shared_with_t1();
    auto state = vh::multi_response_rx ("t1", vh::ReplyKind::State);
    ASSERT_TRUE (state.ok());
    // The starting value, 7, differs from the first case's -12, so that case can't pass without a
    // store.
    ASSERT_EQ (multi_latency ("t1"), 7) << "the load reply's latency was not stored";
    struct Case
    {
        const char* name;
        std::string line;
        int64_t after;
    };
    // The cases build on each other and must keep their order: -12 has to survive four bad reports
    // in a row before 5 replaces it. 9223372036854775808 is one more than the largest 64-bit value
    // and is refused, while the largest itself is stored.
    const Case cases[] = {
        { "a negative value is stored", "latency t1 -12", -12 },
        { "a fraction changes nothing", "latency t1 12.5", -12 },
        { "no value changes nothing", "latency t1", -12 },
        { "a word changes nothing", "latency t1 x", -12 },
        { "an overflow changes nothing", "latency t1 9223372036854775808", -12 },
        { "a plus sign and spaces are accepted", "latency t1  +5", 5 },
        { "another track's report is not this one's", "latency t9 100", 5 },
        { "the largest value is kept", "latency t1 9223372036854775807", 9223372036854775807 },
        { "a value before what an effect change left out is stored", "latency t1 3 {\"notInserted\":[]}", 3 },
        { "a value before a word changes nothing", "latency t1 4 x", 3 },
    };
    // Gives every case a marker of its own, m0, m1 and so on, so that none can be taken for an
    // earlier one.
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        vh::multi_global_write ("emit " + c.line);
        // A report that changes nothing leaves no sign to wait for; the marker shows that it has
        // been handled.
        sync_shared (*state, "m" + std::to_string (n++));
        EXPECT_EQ (multi_latency ("t1"), c.after);
    }
}

TEST_F (EngineTransport, EngineWideRepliesKeepOnlyTheLatestLine)
{
    start_shared_with_t1();
    auto state = vh::multi_response_rx ("t1", vh::ReplyKind::State);
    ASSERT_TRUE (state.ok());
    struct Case
    {
        const char* name;
        std::string line;
        // A reference, because a slot holds a mutex and can't be copied, and because the reader
        // thread writes to this very object.
        vh::ReplySlot& slot;
        std::string text;
    };
    // The slots keep their text from case to case. "x" is written once and must still be there
    // after the bare keyword and after the buffer_size line at the end.
    const Case cases[] = {
        { "hello", "master_hello {\"a\":1}", vh::MASTER_HELLO, "{\"a\":1}" },
        { "a later hello overwrites", "master_hello x", vh::MASTER_HELLO, "x" },
        { "the bare keyword leaves the slot", "master_hello", vh::MASTER_HELLO, "x" },
        { "master statistics", "master_stats {\"s\":2}", vh::MASTER_STATS, "{\"s\":2}" },
        { "master meters", "master_meters {\"m\":3}", vh::MASTER_METERS, "{\"m\":3}" },
        { "device list", "audio_devices {\"types\":[]}", vh::AUDIO_DEVICES, "{\"types\":[]}" },
        { "device set", "audio_device_set {\"ok\":true}  ", vh::AUDIO_DEVICE_SET, "{\"ok\":true}" },
        { "input monitor", "input_monitor {\"requestId\":4}", vh::input_monitor_reply::REPLY, "{\"requestId\":4}" },
        { "studio engine", "studio_engine {\"requestId\":5}", vh::studio_engine_reply::REPLY, "{\"requestId\":5}" },
        { "buffer_size is no engine-wide reply", "buffer_size 256", vh::MASTER_HELLO, "x" },
    };
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        vh::multi_global_write ("emit " + c.line);
        sync_shared (*state, "w" + std::to_string (n++));
        // The marker shows that the line has been handled, and the lock covers the read against
        // the reader thread, which goes on running.
        std::lock_guard<std::mutex> hold (c.slot.lock);
        EXPECT_EQ (c.slot.text, c.text);
    }
}

// Bytes that are not UTF-8 cost one line, not the connection: the text before the first invalid
// line and the one after the second arrive next to each other in the queue.
TEST_F (EngineTransport, ALineThatIsNotUtf8IsSkippedAndRoutingGoesOn)
{
    start_shared_with_t1();
    auto state = vh::multi_response_rx ("t1", vh::ReplyKind::State);
    ASSERT_TRUE (state.ok());
    vh::multi_global_write ("emithex 7374617465207431206261640aff"); // "state t1 bad\n" then a stray byte line
    vh::multi_global_write ("emithex 737461746520743120c3"); // "state t1 " and a cut sequence
    vh::multi_global_write ("emit state t1 after");
    EXPECT_EQ (state->recv_timeout (5s), std::optional<std::string> ("bad"));
    EXPECT_EQ (state->recv_timeout (5s), std::optional<std::string> ("after")) << "the reader stopped at an invalid line";

    // The same for the engine-wide slots: another invalid line comes first, and the hello after it
    // must still reach its slot.
    vh::multi_global_write ("emithex 6d61737465725f68656c6c6f20ff");
    vh::multi_global_write ("emit master_hello ok");
    EXPECT_EQ (vh::poll_slot_for (vh::MASTER_HELLO, "master hello", 5).value(), "ok");
}

// Polling reads a slot without emptying it, so a caller that wants a fresh answer has to clear the
// text before it asks. The last argument is the wait in seconds.
TEST_F (EngineTransport, PollSlotForReturnsTextOrTimesOut)
{
    {
        std::lock_guard<std::mutex> hold (vh::MASTER_STATS.lock);
        vh::MASTER_STATS.text = "{\"x\":1}";
    }
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ (vh::poll_slot_for (vh::MASTER_STATS, "master stats", 6).value(), "{\"x\":1}");
    // The wait is an upper limit: with text already in the slot the call returns at once instead
    // of after 6 s.
    EXPECT_LT (std::chrono::steady_clock::now() - before, 1s);
    {
        std::lock_guard<std::mutex> hold (vh::MASTER_STATS.lock);
        EXPECT_EQ (vh::MASTER_STATS.text, "{\"x\":1}") << "polling cleared the slot";
    }

    // No text was put into this slot, so the call has to wait its full second before it gives up.
    const auto waited = std::chrono::steady_clock::now();
    EXPECT_EQ (vh::poll_slot_for (vh::MASTER_METERS, "master meters", 1).error(), "timeout waiting for master meters");
    EXPECT_GE (std::chrono::steady_clock::now() - waited, 1s);
}

// An engine that stops reading (stopped by a signal, or stuck so that it reads nothing) fills its
// input; its writers then give up at their deadline, the next ones at once, other engines go on,
// engine-wide queries keep their own time-outs and the stop still kills and reaps it.
TEST_F (EngineTransport, AnEngineThatStopsReadingHoldsNoWriterAndStillStops)
{
    const std::string timedOut = ": timed out: the engine is not reading its input";
    struct Case
    {
        const char* name;
        bool shared;
        bool bySignal; // SIGSTOP, else the engine's "stall" word
    };
    const Case cases[] = {
        { "per-track engine stopped by SIGSTOP", false, true },
        { "per-track engine that stopped reading", false, false },
        { "shared engine stopped by SIGSTOP", true, true },
        { "shared engine that stopped reading", true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        vh::set_engine_mode (c.shared);
        ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
        ASSERT_TRUE (vh::load (fake_engine(), "t2", bundle + "2", std::nullopt, 48000).ok());
        const pid_t stuck = c.shared ? multi_pid() : track_pid ("t1");
        // A stopped process is visible to the system as such. One that stalls looks healthy and
        // merely leaves its input unread, so only the filling pipe gives it away.
        if (c.bySignal)
            ASSERT_EQ (::kill (stuck, SIGSTOP), 0);
        else
            ASSERT_TRUE (vh::send ("t1", "stall").ok());

        // Enough to fill the pipe; the write that finds it full gives up at its deadline.
        auto filling = std::async (std::launch::async, [] {
            const std::string state (60000, 's');
            for (int i = 0; i < 20; ++i)
                if (auto written = vh::send ("t1", "set_state " + state); ! written.ok())
                    return written.error();
            return std::string ("the pipe never filled");
        });
        ASSERT_EQ (filling.wait_for (10s), std::future_status::ready) << "a writer waited past its deadline";
        EXPECT_EQ (filling.get(), "write t1" + timedOut);
        EXPECT_EQ (vh::send ("t1", "panic").error(), "write t1" + timedOut) << "a later writer is told at once";
        // A full pipe may drain again, so the engine keeps its record. A broken pipe is treated
        // otherwise and removes it.
        EXPECT_EQ (c.shared ? multi_pid() : track_pid ("t1"), stuck) << "a time-out is no reason to stop the engine";

        if (c.shared)
        {
            // t2 was never written to since the stop, yet it fails: in shared mode all tracks use
            // one pipe.
            EXPECT_EQ (vh::send ("t2", "panic").error(), "write t2" + timedOut) << "t2 shares the stopped engine";
            // A stopped process is told as such; one that merely reads nothing answers nothing.
            EXPECT_EQ (vh::master_stats().error(), c.bySignal ? vh::MULTI_STOPPED_TEXT : "timeout waiting for master stats");
        }
        else
            EXPECT_TRUE (vh::send ("t2", "panic").ok()) << "another engine goes on";
        // Gives no result to check; the point is that it comes back although an engine takes
        // nothing.
        vh::broadcast ("bpm 120");

        // A stopped process doesn't act on SIGTERM or on the end of its input until it is
        // continued; SIGKILL works all the same. The stop can't count on the engine ending by
        // itself.
        auto stopping = std::async (std::launch::async, [] { vh::shutdown_all(); });
        EXPECT_EQ (stopping.wait_for (10s), std::future_status::ready) << "the stop waited on the stuck engine";
        EXPECT_TRUE (reaped (stuck));
        EXPECT_FALSE (vh::engine_running());
    }
}

// Once the engine reads again, its input flows again.
TEST_F (EngineTransport, AStoppedEngineThatGoesOnIsWrittenAgain)
{
    start_shared_with_t1();
    auto state = vh::multi_response_rx ("t1", vh::ReplyKind::State);
    ASSERT_TRUE (state.ok());
    const pid_t engine = multi_pid();
    ASSERT_EQ (::kill (engine, SIGSTOP), 0);
    const std::string big (60000, 's');
    std::string failed;
    // Ends at the first write that fails, as a written line leaves the error text empty.
    for (int i = 0; i < 20 && failed.empty(); ++i)
        failed = vh::send ("t1", "set_state " + big).error();
    ASSERT_FALSE (failed.empty()) << "the pipe never filled";
    ASSERT_EQ (::kill (engine, SIGCONT), 0);
    bool back = false;
    // The engine needs time to work through the full pipe, and until then writes may still fail.
    // 100 tries 50 ms apart allow it at least 5 s.
    for (int i = 0; i < 100 && ! back; ++i)
    {
        back = vh::send ("t1", "emit state t1 back").ok();
        if (! back)
            std::this_thread::sleep_for (50ms);
    }
    ASSERT_TRUE (back);
    // Other texts may come before "back" and are skipped. The loop ends without it when 5 s pass
    // with nothing received.
    for (auto text = state->recv_timeout (5s); text; text = state->recv_timeout (5s))
        if (*text == "back")
            return;
    FAIL() << "the line written after the engine went on never arrived";
}

// An engine that has closed its input while its output stays open is noticed by the next write,
// which stops it: per-track only that engine, shared with all its tracks.
TEST_F (EngineTransport, AnEngineThatClosedItsInputIsNoticedAtTheNextWrite)
{
    const std::string evicted = ": Broken pipe (os error 32) (dead daemon evicted \xE2\x80\x94 reload the track)";
    // Per-track: only the dead engine goes.
    ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
    ASSERT_TRUE (vh::load (fake_engine(), "t2", bundle, std::nullopt, 48000).ok());
    const pid_t dead = track_pid ("t1");
    ASSERT_TRUE (vh::send ("t1", "close_input").ok());
    // Waits until the input is really closed. A write before that would still go into the pipe and
    // succeed, and the eviction would not happen.
    ASSERT_TRUE (input_closed (dead));
    // A broadcast to the closed input fails without a word and leaves the record alone. Eviction
    // is left to a write addressed to the track, which can report it to its caller.
    vh::broadcast ("bpm 120");
    EXPECT_NE (track_pid ("t1"), -1) << "a failed broadcast write evicted the engine";
    EXPECT_EQ (vh::send ("t1", "panic").error(), "write t1" + evicted) << "the text names the track, not the line";
    EXPECT_EQ (track_pid ("t1"), -1);
    EXPECT_TRUE (reaped (dead));
    EXPECT_TRUE (vh::send ("t2", "panic").ok());

    // Shared: the engine goes with all its tracks, and an effect waiting to go in on one of them
    // is answered then, not at its time-out; the log says how the engine ended.
    vh::shutdown_all();
    SessionLog sessionLog;
    log_to ("closed");
    start_shared_with_t1();
    ASSERT_TRUE (vh::load (fake_engine(), "t2", bundle + "2", std::nullopt, 48000).ok());
    const pid_t shared = multi_pid();
    // The engine will take the next set_effect without answering, so the effect is still waiting
    // when the input closes.
    ASSERT_TRUE (vh::send ("t1", "mute set_effect").ok());
    auto effect = std::async (std::launch::async, [] { return vh::set_effect ("t1", "/fx/Slow.vst3"); });
    // The line must have been read before the input closes. The line feed in front makes sure it
    // is the request itself that is found, from the start of its line.
    ASSERT_TRUE (tovel_test::eventually ([&] { return log ("closed", "in").find ("\nt t1 set_effect /fx/Slow.vst3\n") != std::string::npos; }, 5s, 5ms));
    vh::multi_global_write ("close_input");
    ASSERT_TRUE (input_closed (shared));
    // This one write to t1 ends the engine for t2 as well and answers the waiting effect, which
    // the checks below follow up.
    EXPECT_EQ (vh::multi_track_write ("t1", "panic").error(), "write t1" + evicted);
    EXPECT_EQ (multi_pid(), -1);
    ASSERT_EQ (effect.wait_for (5s), std::future_status::ready) << "the effect waited out its time-out";
    EXPECT_EQ (effect.get().error(), "multi daemon vanished");
    EXPECT_TRUE (reaped (shared));
    EXPECT_TRUE (sessionLog.has ("; its tracks are gone: t1, t2")) << sessionLog.text();
    // The open-device flag belongs to the shared engine and has to be cleared with it, or the
    // bridge would go on reporting an open device.
    EXPECT_FALSE (vh::DAEMON_DEVICE_OPEN.load());
    EXPECT_FALSE (vh::engine_running());
    EXPECT_EQ (vh::send ("t2", "panic").error(), "no VST3 plugin loaded for id=t2");
    EXPECT_EQ (vh::multi_response_rx ("t1", vh::ReplyKind::State).error(), "no VST3 plugin loaded for id=t1");
}

// An engine whose output ends (it has died) goes at once, with no write to notice it: the callers
// waiting for its replies (a query, an effect being put in) are answered, it is reaped, its record
// goes so that the next load starts a new engine, and the log says how it ended and which tracks
// went with it.
TEST_F (EngineTransport, AnEngineWhoseOutputEndsGoesAtOnceAndIsLogged)
{
    struct Case
    {
        const char* name;
        bool shared;
        std::string gone;   // what the waiting callers are answered
        std::string logged; // in the log line
    };
    const Case cases[] = {
        { "per-track engine", false, vh::track_engine_gone ("t1"), "the engine of track t1 (pid " },
        { "shared engine", true, "multi daemon vanished", "; its tracks are gone: t1, t2" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SessionLog sessionLog;
        log_to (c.name);
        vh::set_engine_mode (c.shared);
        ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
        ASSERT_TRUE (vh::load (fake_engine(), "t2", bundle + "2", std::nullopt, 48000).ok());
        const pid_t pid = c.shared ? multi_pid() : track_pid ("t1");
        // Both words are muted before the calls are made, so neither can be answered before the
        // engine ends.
        ASSERT_TRUE (vh::send ("t1", "mute get_state").ok());
        ASSERT_TRUE (vh::send ("t1", "mute set_effect").ok());
        auto query = std::async (std::launch::async, [] { return vh::get_state ("t1"); });
        auto effect = std::async (std::launch::async, [] { return vh::set_effect ("t1", "/fx/Crash.vst3"); });
        // Both requests are with the engine before it ends (the line muting a word also ends in it).
        const auto received = [&] (const std::string& word) {
            const std::string line = (c.shared ? "t t1 " : "") + word + "\n";
            const std::string in = log (c.name, "in");
            return in.rfind (line, 0) == 0 || in.find ("\n" + line) != std::string::npos;
        };
        ASSERT_TRUE (tovel_test::eventually ([&] { return received ("get_state") && received ("set_effect /fx/Crash.vst3"); }, 5s, 5ms));
        // The last line the bridge writes to this engine before the checks, and it succeeds, so
        // the loss has to be noticed from the output's end.
        ASSERT_TRUE (vh::send ("t1", "exit").ok());

        EXPECT_EQ (query.get().error(), c.gone) << "answered as a time-out";
        EXPECT_EQ (effect.get().error(), c.gone);
        // Polled, because the callers may be answered before the process has been reaped.
        EXPECT_TRUE (tovel_test::eventually ([&] { return reaped (pid); }, 5s, 5ms)) << "left a zombie";
        // -1 means that no engine is on record, which is what lets the load further down start a
        // new one.
        EXPECT_EQ (c.shared ? multi_pid() : track_pid ("t1"), -1);
        EXPECT_EQ (vh::get_latency ("t1").error(), "no VST3 plugin loaded for id=t1");
        EXPECT_TRUE (sessionLog.has (c.logged)) << sessionLog.text();
        EXPECT_TRUE (sessionLog.has (") ended with exit status 0")) << sessionLog.text();
        if (c.shared)
            EXPECT_FALSE (vh::DAEMON_DEVICE_OPEN.load());
        else
            EXPECT_TRUE (vh::send ("t2", "panic").ok()) << "another track's engine goes on";

        // Loads the same track again without any clean-up in between, to show that the dead engine
        // left nothing in the way.
        ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
        const pid_t again = c.shared ? multi_pid() : track_pid ("t1");
        EXPECT_NE (again, pid);
        EXPECT_NE (again, -1);
        vh::shutdown_all();
        // One line for the engine that ended by itself. The replacement, and in the per-track case
        // t2's engine, are stopped by shutdown_all and add none.
        EXPECT_EQ (count_of (sessionLog.text(), "ended"), 1u) << "an engine the bridge stops is not logged as ended";
    }
}
} // namespace
} // namespace engine_test
