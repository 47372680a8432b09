// The native master against the fake shared engine: setting lines, audible ownership, the
// master-input listener and its writer.

#include "bridge/session/engines/engine_peer.h"
#include "test_support/bridge/master_fixture.h"
#include "test_support/LoopbackListener.h"
#include "test_support/Eventually.h"

#include <random>
#include <sys/socket.h>

namespace engine_test
{
namespace
{
using NativeMaster = SharedEngineTest;

TEST_F (NativeMaster, SettingWritersWriteTheirLines)
{
    // The engine has to run first, since lines_written_by compares what reached it during one
    // call. An empty expected text means that the call wrote nothing.
    start_engine();
    struct Case
    {
        const char* name;
        std::function<void()> call;
        std::string expected;
    };
    // Gain is held to 0..1 and the ramp to 0..5000, so 1.5 and 10000 arrive as 1 and 5000, while
    // limiter, reverb and delay values pass through unchanged. Commands end at a line feed, so a
    // path such as "/tmp/a\nquit" would turn into two commands; that is why control characters are
    // refused before anything is written.
    const Case cases[] = {
        { "gain and ramp clamped from above", [] { vh::master_gain (1.5, 10000); }, "master_gain 1 5000\n" },
        { "gain and ramp clamped from below", [] { vh::master_gain (-1, -5); }, "master_gain 0 0\n" },
        { "gain and ramp in range, shortest text", [] { vh::master_gain (0.25, 120); }, "master_gain 0.25 120\n" },
        { "limiter values unchanged", [] { vh::master_limit (-0.3, 120, 2); }, "master_limit -0.3 120 2\n" },
        { "no position maps off", [] { vh::master_map (std::nullopt); }, "master_map off\n" },
        { "a negative position is kept", [] { vh::master_map (-5); }, "master_map -5\n" },
        { "a negative offset writes 0", [] { vh::master_offset (-5); }, "master_offset 0\n" },
        { "a positive offset as it is", [] { vh::master_offset (12000); }, "master_offset 12000\n" },
        { "record path with a space", [] { EXPECT_TRUE (vh::master_record ("/tmp/take one.wav").ok()); },
          "master_record /tmp/take one.wav\n" },
        { "record path with a line feed is refused and writes nothing",
          [] { EXPECT_EQ (vh::master_record ("/tmp/a\nquit").error(), "invalid control character in vst3 command"); }, "" },
        { "record path with a carriage return is refused and writes nothing",
          [] { EXPECT_FALSE (vh::master_record ("/tmp/a\rquit").ok()); }, "" },
        { "armed recording", [] { EXPECT_TRUE (vh::master_record_arm (48000, 96000, "/tmp/arm.wav").ok()); },
          "master_record_arm 48000 96000 /tmp/arm.wav\n" },
        { "armed path with a line feed is refused and writes nothing",
          [] { EXPECT_FALSE (vh::master_record_arm (0, 1, "/tmp/a\nb").ok()); }, "" },
        { "record stop", [] { EXPECT_TRUE (vh::master_record_stop().ok()); }, "master_record_stop\n" },
        { "bus reverb values unchanged", [] { vh::bus_verb_set (0.5, 0.8, 0.3, 1); }, "bus_verb_set 0.5 0.8 0.3 1\n" },
        { "bus delay values unchanged", [] { vh::bus_delay_set (0.25, 0.4, 12000); }, "bus_delay_set 0.25 0.4 12000\n" },
        { "mode 2 consumes", [] { EXPECT_TRUE (vh::master_mode (2).ok()); }, "master 2\n" },
        { "mode 0 is off", [] { EXPECT_TRUE (vh::master_mode (0).ok()); }, "master 0\n" },
        { "an unknown mode is off", [] { EXPECT_TRUE (vh::master_mode (7).ok()); }, "master 0\n" },
        { "mode 1 is refused and writes nothing",
          [] {
              // Becoming audible needs the ownership claim that master_promote makes, so mode 1 is
              // an error here and not a second way in. ASSERT_FALSE returns from the lambda alone,
              // and the outer checks still run.
              const auto mode = vh::master_mode (1);
              ASSERT_FALSE (mode.ok());
              EXPECT_EQ (mode.error(), "use master_promote to become audible");
          },
          "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (lines_written_by (c.call), c.expected) << c.name;
    EXPECT_EQ (owner(), "none") << "no writer touches the ownership";
}

TEST_F (NativeMaster, WritersWithoutASharedEngineReturn)
{
    // These setters return no result, so without an engine the line is dropped and the caller is
    // not told. The same holds for the bus setters below, and master_mode reports ok.
    vh::master_gain (0.5, 10);
    vh::master_limit (-1, 50, 0);
    vh::master_map (7);
    vh::master_offset (3);
    // Recording lines are the ones a page must not believe delivered when nobody received them.
    const std::string none = "no shared engine is running";
    EXPECT_EQ (vh::master_record ("/tmp/x.wav").error(), none);
    EXPECT_EQ (vh::master_record_arm (0, 1, "/tmp/x.wav").error(), none);
    EXPECT_EQ (vh::master_record_stop().error(), none);
    vh::bus_verb_set (1, 1, 1, 1);
    vh::bus_delay_set (1, 1, 1);
    EXPECT_TRUE (vh::master_mode (2).ok());
    // None of the calls above may start an engine as a side effect.
    EXPECT_FALSE (vh::engine_running());
}

TEST_F (NativeMaster, RecordLineToAnEngineThatClosedItsInputIsAnError)
{
    start_engine();
    const pid_t pid = multi_pid();
    vh::multi_global_write ("close_input");
    // The write below must not come before the engine has closed its end, because until then the
    // pipe would still take the line and the call would succeed.
    ASSERT_TRUE (input_closed (pid));
    const auto stopped = vh::master_record_stop();
    ASSERT_FALSE (stopped.ok());
    // Only the start of the message is compared; what follows it is the reason for the failed
    // write.
    EXPECT_TRUE (stopped.error().starts_with ("write master_record_stop: ")) << stopped.error();
    EXPECT_FALSE (vh::engine_running()) << "the failed write let go of the engine";

    // One that ended is gone before the line: nothing was received.
    start_engine();
    // The pid is read while the engine is still held, because the reaping check below needs it
    // after the record is gone.
    const pid_t next = multi_pid();
    vh::multi_global_write ("exit");
    ASSERT_TRUE (tovel_test::eventually ([] { return ! vh::engine_running(); }, 5s, 5ms));
    // The record goes first and the process is reaped after it, outside the engine's lock.
    EXPECT_TRUE (tovel_test::eventually ([next] { return reaped (next); }, 5s, 5ms));
    // Here the engine's record has already been dropped, so the call stops before any write and
    // the error differs from the failed write above.
    EXPECT_EQ (vh::master_record_stop().error(), "no shared engine is running");
}

TEST_F (NativeMaster, OwnershipStateAndPromotion)
{
    // State before any engine exists: no owner and no open device. The whole JSON text is
    // compared, so a changed member order fails too.
    EXPECT_EQ (vh::output_owner_state(),
               "{\"audibleOwner\":\"none\",\"arbitrated\":true,\"daemonDeviceOpen\":false,\"legacyDeviceOpen\":false,"
               "\"deviceHandlesArbitrated\":false}");
    start_engine();
    std::string written = lines_written_by ([] {
        const auto first = vh::master_promote();
        ASSERT_TRUE (first.ok());
        EXPECT_TRUE (*first) << "the first promotion takes the ownership";
        const auto second = vh::master_promote();
        ASSERT_TRUE (second.ok());
        EXPECT_FALSE (*second) << "the native master already held it";
    });
    // The second promotion reports false because nothing changed hands, but it still sends its
    // line, so the engine is told twice.
    EXPECT_EQ (written, "master 1\nmaster 1\n");
    EXPECT_EQ (vh::output_owner_state(),
               "{\"audibleOwner\":\"native-master\",\"arbitrated\":true,\"daemonDeviceOpen\":true,\"legacyDeviceOpen\":false,"
               "\"deviceHandlesArbitrated\":false}");
    // The output is switched off before the input listener is withdrawn, and the comparison holds
    // that order.
    written = lines_written_by ([] { vh::master_stop(); });
    EXPECT_EQ (written, "master 0\nmaster_input 0\n");
    EXPECT_EQ (owner(), "none") << "stop gives the promoted ownership back";

    struct Other
    {
        uint8_t value;
        const char* text;
    };
    // The owner byte is 0 for none and 2 for legacy-vst2. 9 stands for a value that has no owner
    // name: it reads as "invalid" and blocks promotion like a real owner, instead of counting as
    // free.
    for (const Other other : { Other { 2, "legacy-vst2" }, Other { 9, "invalid" } })
    {
        // Stored directly, so that the output looks taken by someone other than the native master.
        ao::AUDIBLE_OWNER.store (other.value);
        const std::string refused = std::string (other.text) + " already owns the audible native output; stop it before starting native-master";
        const auto promoted = vh::master_promote();
        ASSERT_FALSE (promoted.ok());
        EXPECT_EQ (promoted.error(), refused);
        // A start that asks for ownership is refused with the same text as a promotion, so both go
        // by the same claim rule.
        const auto started = vh::master_start (fake_master_engine(), std::nullopt, 0, true);
        ASSERT_FALSE (started.ok());
        EXPECT_EQ (started.error(), refused);
        vh::master_stop();
        EXPECT_EQ (ao::AUDIBLE_OWNER.load(), other.value) << "a stop never takes another owner's output";
    }
    // The byte is global to the process. Left at 9, it would make later promotions in this run
    // fail.
    ao::AUDIBLE_OWNER.store (0);
}

TEST_F (NativeMaster, StartComparesTheEngineRate)
{
    start_engine (44100);
    struct Case
    {
        const char* name;
        double rate;
        // An empty text marks a case in which the start must succeed.
        std::string error;
    };
    // The engine runs at 44100. A request of 44100.5 is 0.5 Hz off and passes, 48000 is refused,
    // and 0 means that the caller states no rate.
    const Case cases[] = {
        { "another rate is refused", 48000, "sample-rate mismatch: engine 48000 vs daemon device 44100" },
        { "within one hertz is the same rate", 44100.5, "" },
        { "no rate is not compared", 0, "" },
    };
    for (const auto& c : cases)
    {
        const auto started = vh::master_start (fake_master_engine(), std::nullopt, c.rate, true);
        if (c.error.empty())
        {
            EXPECT_TRUE (started.ok()) << c.name << ": " << started.error();
            EXPECT_EQ (owner(), "native-master") << c.name;
        }
        else
        {
            ASSERT_FALSE (started.ok()) << c.name;
            EXPECT_EQ (started.error(), c.error) << c.name;
            // The refusal must leave no owner behind, or the next case and any other player would
            // find the output taken.
            EXPECT_EQ (owner(), "none") << c.name << ": the ownership this start took goes back";
        }
        // Stops the listener and returns the ownership of a successful start, so that the next
        // case begins with no owner.
        vh::master_stop();
    }
}

TEST_F (NativeMaster, PushedBytesArriveInOrderAndExact)
{
    start_engine();
    // No listener exists before master_start, so the push is an error and these three bytes must
    // not turn up in the engine's log later.
    const auto early = vh::master_push ("abc");
    ASSERT_FALSE (early.ok());
    EXPECT_EQ (early.error(), "master stream not connected");

    // The start announces the listener in a master_input line, and the engine connects back.
    // Pushing has to wait for that connection, since the start itself returns before it is made.
    std::string announced = lines_written_by ([this] { ASSERT_TRUE (vh::master_start (fake_master_engine(), std::nullopt, 44100, true).ok()); });
    EXPECT_EQ (announced.rfind ("master_input ", 0), 0u) << announced;
    ASSERT_TRUE (wait_connected());
    EXPECT_EQ (lines_written_by ([this] { EXPECT_TRUE (vh::master_start (fake_master_engine(), std::nullopt, 44100, true).ok()); }), "")
        << "a start while connected writes nothing";

    // A fixed seed gives the same chunks in each run. Sizes go from 1 to 9000 bytes and contents
    // cover all byte values, zero included, so nothing on the way may treat the data as text.
    std::mt19937 random (17);
    std::string sent;
    for (int i = 0; i < 300; ++i)
    {
        std::string chunk (1 + random() % 9000, '\0');
        for (char& b : chunk)
            b = static_cast<char> (random());
        // Chunks 0, 3, 6 and so on, 100 of the 300, begin with the TVM2 mark, so marked and
        // unmarked data share one stream. The min keeps the replaced range inside a short chunk:
        // one of 2 bytes has both replaced and grows to 4.
        if (i % 3 == 0)
            chunk.replace (0, std::min<size_t> (4, chunk.size()), "TVM2");
        // A push returns before the engine has the bytes, so the log is polled below instead of
        // being read once.
        ASSERT_TRUE (vh::master_push (chunk).ok());
        sent += chunk;
    }
    std::string received;
    tovel_test::eventually ([&] {
        received = log ("e", "master");
        // Waiting for at least the sent size lets surplus bytes end the wait too; the size check
        // after it then reports them.
        return received.size() >= sent.size();
    }, 5s, 10ms);
    EXPECT_EQ (received.size(), sent.size());
    // EXPECT_TRUE on the comparison keeps a failure from printing more than a megabyte of random
    // bytes, which EXPECT_EQ would do.
    EXPECT_TRUE (received == sent) << "the bytes changed or their order did";

    vh::master_stop();
    EXPECT_FALSE (connected());
    EXPECT_EQ (vh::master_push ("x").error(), "master stream not connected");
    EXPECT_EQ (owner(), "none");
}

TEST_F (NativeMaster, OnlyTheEngineConnectionIsAccepted)
{
    {
        // The check itself: this process holds the far end of its own connection, another does not.
        tovel_test::LoopbackListener listener;
        const int client = tovel_test::connectLoopback (listener.port());
        ASSERT_GE (client, 0);
        // peer_is_process is given the accepted end and has to find which process holds the other
        // one. Both ends belong to this process here, so its own pid matches, while the parent's
        // pid and -1 do not.
        const int accepted = listener.accept();
        ASSERT_GE (accepted, 0);
        EXPECT_TRUE (vh::peer_is_process (accepted, ::getpid()));
        EXPECT_FALSE (vh::peer_is_process (accepted, ::getppid()));
        EXPECT_FALSE (vh::peer_is_process (accepted, -1));
        ::close (accepted);
        ::close (client);
    }

    // The engine connects well after the intruder, still inside the 3 s window.
    env.set ("TOVEL_FAKE_MASTER_DELAY_MS", "2000");
    // The delay is set before the engine starts because a child process gets its environment at
    // launch. At 2000 ms the engine comes second, after the intruder below.
    start_engine();
    const std::string announced = lines_written_by ([this] { ASSERT_TRUE (vh::master_start (fake_master_engine(), std::nullopt, 0, true).ok()); });
    // The line has the form "master_input 40123\n": the part after the prefix goes to stoi, which
    // stops at the line feed.
    const auto port = static_cast<uint16_t> (std::stoi (announced.substr (std::string ("master_input ").size())));
    // This connection comes from the test process, whose pid is not the engine's, so the listener
    // must drop it and keep waiting instead of ending its window.
    const int intruder = tovel_test::connectLoopback (port);
    ASSERT_GE (intruder, 0);
    std::this_thread::sleep_for (200ms);
    EXPECT_FALSE (connected()) << "a connection from another process was taken as the engine's";
    char byte = 0;
    // The time-out keeps recv from hanging if the connection stays open. recv then returns -1,
    // whereas a closed connection gives 0, so the check below tells the two apart.
    const timeval wait { 2, 0 };
    ::setsockopt (intruder, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    EXPECT_EQ (::recv (intruder, &byte, 1, 0), 0) << "the intruder's connection is closed";
    ::close (intruder);

    ASSERT_TRUE (wait_connected()) << "the engine's own connection, after the intruder's, is accepted";
    ASSERT_TRUE (vh::master_push ("TVM2-after-intruder").ok());
    tovel_test::eventually ([&] { return ! log ("e", "master").empty(); }, 3s, 10ms);
    // The exact match shows that the engine received the whole push and nothing besides it.
    EXPECT_EQ (log ("e", "master"), "TVM2-after-intruder");
    EXPECT_EQ (owner(), "native-master");
}

TEST_F (NativeMaster, NoConnectionWithinTheWindowGivesOwnershipBack)
{
    env.set ("TOVEL_FAKE_SILENT", "1");
    // The variable has to be set before this start, since the engine reads it from the environment
    // it inherits. The engine then takes the master_input line but does not connect.
    start_engine();
    struct Case
    {
        const char* name;
        // Passed as the last argument of master_start: true claims the ownership, false starts the
        // listener without it.
        bool take;
        bool stop_early;
        bool line_printed;
    };
    const Case cases[] = {
        { "a start that took the ownership prints and gives it back", true, false, true },
        { "a stop during the window ends the listener quietly", true, true, false },
        { "a start that took nothing prints nothing", false, false, false },
    };
    for (const auto& c : cases)
    {
        testing::internal::CaptureStderr();
        ASSERT_TRUE (vh::master_start (fake_master_engine(), std::nullopt, 0, c.take).ok()) << c.name;
        // Read before the early stop, so that the line searched for below names this start's
        // generation.
        const uint64_t generation = vh::MASTER_GEN.load();
        EXPECT_EQ (owner(), c.take ? "native-master" : "none") << c.name;
        if (c.stop_early)
        {
            std::this_thread::sleep_for (100ms);
            vh::master_stop();
        }
        // 3.8 seconds outlasts the 3 second accept window, so a listener that was going to print
        // has done so by now. The captured text may be read only after this wait.
        std::this_thread::sleep_for (3800ms);
        const std::string printed = testing::internal::GetCapturedStderr();
        const std::string line = "[vst3] native master startup gen " + std::to_string (generation)
                                 + " produced no browser-input connection (accept timed out, errored or was cancelled) - "
                                   "audible ownership released\n";
        EXPECT_EQ (printed.find (line) != std::string::npos, c.line_printed) << c.name << ": " << printed;
        // Counting the tag as well catches a second or differently worded message that the search
        // for the exact line would miss.
        EXPECT_EQ (count_of (printed, "[vst3]"), c.line_printed ? 1u : 0u) << c.name;
        EXPECT_EQ (owner(), "none") << c.name;
        EXPECT_FALSE (connected()) << c.name;
        vh::master_stop();
    }
}

TEST_F (NativeMaster, AHungEngineStallsNeitherPushNorStop)
{
    // Set before the engine starts, so that it connects but leaves the data unread. 256 chunks of
    // 64 KiB are 16 MiB, far more than the socket buffers hold, so the writer gets stuck in a
    // send.
    env.set ("TOVEL_FAKE_MASTER_STALL", "1");
    start_engine();
    const std::string chunk (64 * 1024, 'x');

    // Stopping while the writer is stuck in a send: the stop is not held up by it.
    ASSERT_TRUE (vh::master_start (fake_master_engine(), std::nullopt, 0, true).ok());
    ASSERT_TRUE (wait_connected());
    // Results are ignored because this loop only has to fill the buffers; the checks are about
    // time.
    for (int i = 0; i < 256; ++i)
        (void) vh::master_push (chunk);
    std::this_thread::sleep_for (300ms);
    auto before = std::chrono::steady_clock::now();
    vh::master_stop();
    EXPECT_LT (std::chrono::steady_clock::now() - before, 1s) << "the stop waited for the stuck write";
    EXPECT_EQ (owner(), "none");

    // Left alone, the stuck send gives up and the connection is dropped.
    ASSERT_TRUE (vh::master_start (fake_master_engine(), std::nullopt, 0, true).ok());
    ASSERT_TRUE (wait_connected());
    before = std::chrono::steady_clock::now();
    // Copying 16 MiB takes well under the send time-out, even under a sanitizer; a push that
    // waited for the stuck write would not return at all.
    for (int i = 0; i < 256; ++i)
        (void) vh::master_push (chunk);
    EXPECT_LT (std::chrono::steady_clock::now() - before, 3s) << "pushes waited for the stuck write";
    bool dropped = false;
    // Polls for at most about 10 seconds. Only the "not connected" error counts as dropped, so a
    // push refused for another reason does not end the wait.
    for (int i = 0; i < 100 && ! dropped; ++i)
    {
        std::this_thread::sleep_for (100ms);
        const auto pushed = vh::master_push ("y");
        dropped = ! pushed.ok() && pushed.error() == "master stream not connected";
    }
    EXPECT_TRUE (dropped) << "a connection that takes nothing for seconds is still held";
}

TEST_F (NativeMaster, SilenceAllStopsTransportMasterAndNotes)
{
    vh::set_engine_mode (true);
    start_engine();
    ASSERT_TRUE (vh::load (fake_master_engine(), "t1", bundle, std::nullopt, 44100).ok());
    ASSERT_TRUE (vh::load (fake_master_engine(), "t2", "/plugins/Other.vst3", std::nullopt, 44100).ok());
    // Promoted first, so that the check at the end shows silence_all gives the ownership back.
    ASSERT_TRUE (vh::master_promote().ok());
    const std::string written = lines_written_by ([] { vh::silence_all(); });
    // The transport stops first, then the master output and its input, and last come the panics,
    // one for each loaded track in t1, t2 order.
    EXPECT_EQ (written, "transport stop\nmaster 0\nmaster_input 0\nt t1 panic\nt t2 panic\n");
    EXPECT_EQ (owner(), "none");
}
} // namespace
} // namespace engine_test
