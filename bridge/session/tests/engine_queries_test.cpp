// Engine-wide queries against the fake shared engine: replies, time-outs, one query at a time,
// device switch checks and the requested buffer size.

#include "bridge/session/core/line_reader.h"
#include "test_support/bridge/master_fixture.h"
#include "test_support/Eventually.h"

#include <csignal>
#include <fstream>
#include <future>

namespace engine_test
{
namespace
{
using EngineQueries = SharedEngineTest;

// Steady-clock milliseconds, so a change of the wall clock can't disturb a comparison.
// QueriesRunOneAtATime sets this value against the stamps in the engine's log, which works only
// while both count from the same clock.
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Each query hands back the engine's JSON unchanged, with the keyword in front of it removed. The
// variables are set before start_engine, since a process takes its environment when it starts.
TEST_F (EngineQueries, QueriesReturnTheEngineReplies)
{
    env.set ("TOVEL_FAKE_HELLO", "{\"protocol\":1,\"devErrGen\":3}");
    env.set ("TOVEL_FAKE_STATS", "{\"fill\":12}");
    env.set ("TOVEL_FAKE_METERS", "{\"peakL\":0.5000}");
    env.set ("TOVEL_FAKE_DEVICES", "{\"current\":\"system\",\"currentType\":\"JACK\"}");
    start_engine();
    struct Case
    {
        const char* name;
        std::function<tovel_session_lib::Result<std::string>()> query;
        std::string expected;
    };
    const Case cases[] = {
        { "hello", vh::master_hello, "{\"protocol\":1,\"devErrGen\":3}" },
        { "stats", vh::master_stats, "{\"fill\":12}" },
        { "meters", vh::master_meters, "{\"peakL\":0.5000}" },
        { "device list", vh::audio_devices, "{\"current\":\"system\",\"currentType\":\"JACK\"}" },
        { "device switch", [] { return vh::set_audio_device ("JACK", "system"); },
          "{\"ok\":true,\"error\":\"\",\"type\":\"JACK\",\"name\":\"system\",\"rate\":44100,\"buffer\":256}" },
    };
    for (const auto& c : cases)
    {
        const auto reply = c.query();
        // An assertion rather than an expectation, because the next line dereferences the reply
        // and that needs a value.
        ASSERT_TRUE (reply.ok()) << c.name << ": " << reply.error();
        EXPECT_EQ (*reply, c.expected) << c.name;
    }

    // A later line of the kind stays in the slot; the next query empties it before asking again.
    vh::multi_global_write ("emit master_hello {\"late\":1}");
    // The write returns before the reader thread has routed the line. Without this wait the late
    // line could land after the next query has emptied the slot and be taken for its answer. The
    // slot's text is read under its lock because the reader thread writes it.
    ASSERT_TRUE (tovel_test::eventually ([] {
        std::lock_guard<std::mutex> hold (vh::MASTER_HELLO.lock);
        return vh::MASTER_HELLO.text == "{\"late\":1}";
    }, 5s, 10ms)) << "the late line reached the slot";
    // A query that took whatever the slot held would return {"late":1} here.
    const auto again = vh::master_hello();
    ASSERT_TRUE (again.ok());
    EXPECT_EQ (*again, "{\"protocol\":1,\"devErrGen\":3}");
}

// With a silent engine every query has to use up its own wait and end with its own text. The
// bounds lie a little under the waits, such as 450 ms for the 500 ms of the statistics and 5900 ms
// for the 6 s of the device list. They add up to 21.29 s, so this test is slow by design.
TEST_F (EngineQueries, UnansweredQueriesEndWithTheirTexts)
{
    env.set ("TOVEL_FAKE_SILENT", "1");
    start_engine();
    struct Case
    {
        const char* name;
        std::function<tovel_session_lib::Result<std::string>()> query;
        std::string text;
        std::chrono::milliseconds at_least;
    };
    const Case cases[] = {
        { "hello", vh::master_hello, "no handshake \u2014 this daemon predates master_hello", 2900ms },
        { "stats", vh::master_stats, "timeout waiting for master stats", 450ms },
        { "meters", vh::master_meters, "timeout waiting for master meters", 140ms },
        { "device list", vh::audio_devices, "timeout waiting for audio device list", 5900ms },
        { "device switch", [] { return vh::set_audio_device ("JACK", "system"); }, "timeout waiting for audio device switch", 11900ms },
    };
    for (const auto& c : cases)
    {
        const auto before = std::chrono::steady_clock::now();
        const auto reply = c.query();
        ASSERT_FALSE (reply.ok()) << c.name;
        EXPECT_EQ (reply.error(), c.text) << c.name;
        EXPECT_GE (std::chrono::steady_clock::now() - before, c.at_least) << c.name << ": gave up before its full wait";
    }
    // U+2014 takes three bytes in UTF-8 and a hyphen takes one, hence the difference of 2. A
    // literal compiled into another character set would give a different length.
    EXPECT_EQ (std::string ("no handshake \u2014 x").size(), std::string ("no handshake - x").size() + 2) << "one three-byte em dash";
}

// No engine is started here, and the text is the one a silent engine gives: a caller can't tell
// the two apart by the hello's error.
TEST_F (EngineQueries, WithoutASharedEngineAQueryTimesOut)
{
    const auto hello = vh::master_hello();
    ASSERT_FALSE (hello.ok());
    EXPECT_EQ (hello.error(), "no handshake \u2014 this daemon predates master_hello");
}

// A shared engine stopped by a signal, or one that has died, cannot answer: every engine-wide query
// says so at once instead of waiting out its time, a query already waiting included (so that the
// next one, which waited for it, is not held past its own time), and a hello after the engine has
// gone says it has gone. Nothing is written to a stopped engine: it would read the words once it
// runs again and answer queries that ended long before.
TEST_F (EngineQueries, AStoppedOrVanishedEngineIsToldAtOnce)
{
    struct Case
    {
        const char* name;
        bool dies; // else SIGSTOP
        std::string text;
    };
    const Case cases[] = {
        { "stopped by SIGSTOP", false, "the shared engine is not answering: its process is stopped" },
        { "died", true, "multi daemon vanished" },
    };
    // The query already waiting: the device list, and a hello, which waits through looks of its own.
    struct Waiting
    {
        const char* word;
        tovel_session_lib::Result<std::string> (*query)();
    };
    const Waiting waits[] = { { "audio_devices", vh::audio_devices }, { "master_hello", vh::master_hello } };
    for (const auto& c : cases)
        for (const auto& w : waits)
        {
            SCOPED_TRACE (std::string (c.name) + ", " + w.word + " waiting");
            // Only this word goes unanswered, so the query started below keeps the query lock
            // until the engine is stopped or dies.
            env.set ("TOVEL_FAKE_SILENT_WORDS", w.word);
            start_engine();
            const pid_t pid = multi_pid();
            auto waiting = std::async (std::launch::async, w.query);
            // A failed try_lock shows that the waiting query has the lock. When the attempt
            // succeeds, the lock must be given back at once, or this test itself would keep the
            // query from starting.
            ASSERT_TRUE (tovel_test::eventually ([] {
                if (! vh::GLOBAL_QUERY_LOCK.try_lock())
                    return true;
                vh::GLOBAL_QUERY_LOCK.unlock();
                return false;
            }, 5s, 1ms));
            // Where the engine's input log ends before the stop, so that the check after SIGCONT
            // looks at later lines only. The case that dies never uses it.
            const size_t before = c.dies ? 0 : stdin_so_far().size();
            // The two ways differ in what the bridge can notice: a dead process ends its output,
            // while a stopped one keeps its pipes open and simply falls silent.
            if (c.dies)
                vh::multi_global_write ("exit");
            else
                ASSERT_EQ (::kill (pid, SIGSTOP), 0);
            // The hello runs on its own thread so that its wait can be bounded. Running out both
            // waits would take 6 + 3 = 9 s behind the device list, and the 8 s limit below lies
            // under that.
            auto hello = std::async (std::launch::async, [] { return vh::master_hello(); });
            // Before, it waited out the device list's 6 s and then its own 3 s.
            ASSERT_EQ (hello.wait_for (8s), std::future_status::ready) << "the hello waited past a page's patience";
            EXPECT_EQ (hello.get().error(), c.text);
            EXPECT_EQ (waiting.get().error(), c.text) << "the waiting query ran out its time";
            for (auto query : { vh::master_stats, vh::master_meters })
                EXPECT_EQ (query().error(), c.text);
            // The engine has to run again before its log can tell anything: words written while it
            // was stopped would sit unread in the pipe and show up only now.
            if (! c.dies)
            {
                ::kill (pid, SIGCONT);
                const auto after = stdin_so_far().substr (before);
                EXPECT_EQ (after.find ("master_stats"), std::string::npos) << after;
                EXPECT_EQ (after.find ("master_meters"), std::string::npos) << after;
            }
            // The silenced word is set through the environment, so the next pair needs an engine
            // of its own.
            vh::shutdown_all();
        }
}

// An engine-wide reply too long to keep fails its query at once, and the next query is answered.
// (The queries with the longer waits: reading the line takes a while on a busy machine.)
TEST_F (EngineQueries, AReplyTooLongToKeepFailsItsQueryAndTheNextIsAnswered)
{
    env.set ("TOVEL_FAKE_HELLO", "{\"protocol\":1}");
    env.set ("TOVEL_FAKE_DEVICES", "{\"current\":\"system\",\"currentType\":\"JACK\"}");
    start_engine();
    struct Case
    {
        const char* word;
        tovel_session_lib::Result<std::string> (*query)();
        std::string answered;
    };
    const Case cases[] = {
        { "master_hello", vh::master_hello, "{\"protocol\":1}" },
        { "audio_devices", vh::audio_devices, "{\"current\":\"system\",\"currentType\":\"JACK\"}" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.word);
        // The filler alone is one byte past the longest line the reader keeps, so the line is too
        // long whatever the keyword adds to it.
        vh::multi_global_write (std::string ("reply_fill ") + c.word + " "
                                + std::to_string (tovel_session_lib::process::LineReader::MAX_LINE + 1));
        EXPECT_EQ (c.query().error(), "the engine's reply was longer than 128 MiB and was discarded");
        // Sent before the next query, so that this one is answered with the text from the
        // environment. Its success shows that the reader found the start of the following line
        // after the discarded one.
        vh::multi_global_write (std::string ("reply_text ") + c.word);
        const auto next = c.query();
        ASSERT_TRUE (next.ok()) << next.error();
        EXPECT_EQ (*next, c.answered);
    }
}

TEST_F (EngineQueries, QueriesRunOneAtATime)
{
    // Left unanswered, the statistics query holds the lock for its whole 500 ms, which gives the
    // second query something to wait for.
    env.set ("TOVEL_FAKE_SILENT_WORDS", "master_stats");
    start_engine();
    // The time is taken on the query's own thread as soon as it returns. Taken after first.get()
    // it could be later by however long this thread was held up.
    auto first = std::async (std::launch::async, [] {
        const auto reply = vh::master_stats();
        return std::make_pair (reply.ok(), now_ms());
    });
    // The second query starts once the first one holds the query lock.
    ASSERT_TRUE (tovel_test::eventually ([] {
        if (! vh::GLOBAL_QUERY_LOCK.try_lock())
            return true;
        vh::GLOBAL_QUERY_LOCK.unlock();
        return false;
    }, 5s, 1ms));
    auto second = std::async (std::launch::async, [] { return vh::audio_devices(); });
    const auto [firstOk, firstReturned] = first.get();
    EXPECT_FALSE (firstOk) << "the stats query is left unanswered";
    const auto devices = second.get();
    ASSERT_TRUE (devices.ok()) << devices.error();

    // Stays -1 when no row matches, which the assertion after the loop turns into a failure
    // instead of a comparison with a made-up time.
    int64_t devicesAsked = -1;
    std::istringstream stamps (log ("e", "stamp"));
    // A row is a stamp, a space and the line read. "audio_devices" has 13 characters, 14 with the
    // space, so a longer row has at least one character for std::stoll to read; a bare keyword
    // would make it throw.
    for (std::string row; std::getline (stamps, row);)
        if (row.size() > 14 && row.substr (row.find (' ') + 1) == "audio_devices")
            devicesAsked = std::stoll (row.substr (0, row.find (' ')));
    ASSERT_GE (devicesAsked, 0);
    // The stats query waits 500 ms; the list, asked for 50 ms in, must come after it. The stamp of
    // its return is taken just after the lock is let go, hence the slack.
    EXPECT_GE (devicesAsked, firstReturned - 100) << "the device list was asked for while the stats query still waited";
}

TEST_F (EngineQueries, DeviceSwitchChecksItsArguments)
{
    start_engine();
    struct Case
    {
        const char* name;
        // The trailing underscore keeps the device name apart from the case's label.
        std::string type, name_;
        std::string error;
    };
    // The lone line feed counts as an invalid identifier and not as an empty type, so control
    // characters are looked for before blanks. The NUL case gives its length, 6 + 1 + 4 = 11,
    // because a plain literal would end at "system". U+0085 is the two bytes C2 85, so a check for
    // single bytes below 0x20 would miss it.
    const Case cases[] = {
        { "empty name", "CoreAudio", "", "empty device name" },
        { "blank name", "JACK", " \t ", "empty device name" },
        { "blank type", "  ", "Out", "empty device type" },
        { "bars in the type", "Core||Audio", "Out", "invalid device identifier" },
        { "line feed in the name", "JACK", "a\nquit", "invalid device identifier" },
        { "carriage return in the name", "JACK", "a\rquit", "invalid device identifier" },
        { "carriage return in the type", "JA\rCK", "Out", "invalid device identifier" },
        { "line feed before a blank type", "\n", "Out", "invalid device identifier" },
        { "NUL in the name", "JACK", std::string ("system\0quit", 11), "invalid device identifier" },
        { "tab in the type", "AL\tSA", "hw", "invalid device identifier" },
        { "C1 control in the name", "JACK", "\xC2\x85system", "invalid device identifier" },
    };
    for (const auto& c : cases)
    {
        // A refused switch must also leave no trace in the engine's input, since a line feed let
        // through would start a second command there.
        const std::string written = lines_written_by ([&c] {
            const auto reply = vh::set_audio_device (c.type, c.name_);
            ASSERT_FALSE (reply.ok()) << c.name;
            EXPECT_EQ (reply.error(), c.error) << c.name;
        });
        EXPECT_EQ (written, "") << c.name;
    }

    // The first pair of bars ends the type, which is why bars are refused in the type and allowed
    // in the name: "Out||Side" is still whole after the split. The blanks around the type count in
    // no check and are passed on.
    const std::string written = lines_written_by ([] { EXPECT_TRUE (vh::set_audio_device (" CoreAudio ", "Out||Side").ok()); });
    EXPECT_EQ (written, "set_audio_device  CoreAudio ||Out||Side\n") << "type and name as given, bars in the name kept";
}

TEST_F (EngineQueries, ALateSwitchReplyDoesNotAnswerTheNextSwitch)
{
    struct Case
    {
        const char* name;
        std::string stale;
    };
    // All three replies carry "name":"Old", but a failure reports the device in use, so the name
    // alone can't settle whose reply it is. The error texts do: "Gone" and "ALSA" are not the
    // "system" and "JACK" asked for here.
    const Case cases[] = {
        { "an earlier success naming another device",
          "{\"ok\":true,\"error\":\"\",\"type\":\"JACK\",\"name\":\"Old\",\"rate\":48000,\"buffer\":256}" },
        { "an earlier lookup failure naming another device",
          "{\"ok\":false,\"error\":\"no such output device: Gone (type JACK)\",\"type\":\"JACK\",\"name\":\"Old\",\"rate\":48000,\"buffer\":256}" },
        { "an earlier failure naming another type",
          "{\"ok\":false,\"error\":\"no such device type: ALSA\",\"type\":\"JACK\",\"name\":\"Old\",\"rate\":48000,\"buffer\":256}" },
    };
    for (const auto& c : cases)
    {
        env.set ("TOVEL_FAKE_STALE_SET", c.stale);
        start_engine();
        const auto reply = vh::set_audio_device ("JACK", "system");
        // ok() says that a reply was accepted, not that the device was switched; the outcome is in
        // the JSON.
        ASSERT_TRUE (reply.ok()) << c.name << ": " << reply.error();
        EXPECT_NE (reply->find ("\"name\":\"system\""), std::string::npos) << c.name << ": " << *reply;
        vh::shutdown_all();
    }
}

TEST_F (EngineQueries, SwitchFailuresForTheRequestAreReturned)
{
    start_engine();
    struct Case
    {
        const char* name;
        std::string reply;
    };
    // Both replies name "system" although "Missing" was asked for. The first belongs to the
    // request because its error names "Missing"; the second names no device or type that could
    // contradict it.
    const Case cases[] = {
        { "no such output device for this name",
          "{\"ok\":false,\"error\":\"no such output device: Missing (type JACK)\",\"type\":\"JACK\",\"name\":\"system\",\"rate\":48000,\"buffer\":256}" },
        { "the device layer's own error",
          "{\"ok\":false,\"error\":\"device busy\",\"type\":\"JACK\",\"name\":\"system\",\"rate\":48000,\"buffer\":256}" },
    };
    for (const auto& c : cases)
    {
        // With the engine's own switch reply silenced, the emitted line is the only one that can
        // answer. The restart below makes the setting take effect.
        env.set ("TOVEL_FAKE_SILENT_WORDS", "audio_device_set");
        vh::shutdown_all();
        start_engine();
        auto pending = std::async (std::launch::async, [] { return vh::set_audio_device ("JACK", "Missing"); });
        // Gives the switch time to empty its slot and write its request. A reply emitted sooner
        // would be thrown away with the old slot text, and the switch would run into its time-out.
        std::this_thread::sleep_for (100ms);
        vh::multi_global_write ("emit audio_device_set " + c.reply);
        const auto reply = pending.get();
        ASSERT_TRUE (reply.ok()) << c.name << ": " << reply.error();
        EXPECT_EQ (*reply, c.reply) << c.name;
    }
}

// The size is kept by the bridge and not by the engine: it outlives shutdown_all and comes back as
// a start argument. A size of 0 is neither kept nor written.
TEST_F (EngineQueries, BufferSizeIsKeptAndAsked)
{
    vh::set_engine_mode (true);
    start_engine();
    EXPECT_EQ (lines_written_by ([] { vh::set_buffer_size (0); }), "");
    EXPECT_EQ (vh::get_buffer_size(), std::make_pair (0u, 0u)) << "0 changes nothing";
    EXPECT_EQ (lines_written_by ([] { vh::set_buffer_size (256); }), "buffer_size 256\n");
    EXPECT_EQ (vh::get_buffer_size(), std::make_pair (256u, 0u)) << "the shared engine's answers are not read";
    vh::shutdown_all();
    start_engine();
    EXPECT_NE (log ("e", "argv").find ("--buffer 256"), std::string::npos) << "a later start asks for the size";
}
} // namespace
} // namespace engine_test
