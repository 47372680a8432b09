// The per-track engine as a process: notes on standard input heard on its own JACK device, the
// state round trip, the device words, both ways of ending, and the PCM stream's software clock.
#include "HostTestSupport.h"

#include "test_support/ChildProcess.h"
#include "test_support/JackServer.h"
#include "test_support/LoopbackListener.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
// Runs the serve command as a child process, writes command lines to its standard input and judges
// it by reply lines, sound or byte counts, and exit code. The ready line is read first; the tests
// that exchange further commands then consume the first latency line, so that a later wait for
// "latency " cannot match it. Replies are consumed in order: the line helper throws away whatever
// does not match, so a reply skipped once cannot be asked for again. Sound is judged by polling a
// capture client, stream pace by counting bytes on a loopback socket.
std::optional<std::string> lineStartingWith (tovel_test::ChildProcess& engine, const std::string& prefix,
                                             std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
    {
        // The wait is whatever remains of the overall limit, so a run of unrelated lines cannot
        // stretch it beyond that limit.
        auto line = engine.readLine (std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now()));
        if (! line)
            return std::nullopt;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; a line that fails it is dropped.
        if (line->rfind (prefix, 0) == 0)
            return line;
    }
    return std::nullopt;
}

// Polls until the peak is on the wanted side of 0.05. With loud false, the first reading at or
// below 0.05 is enough, so it shows that silence was reached, not that it lasts. Callers clear the
// capture first so that earlier sound does not count.
bool waitForPeak (tovel_test::JackCapture& capture, bool loud, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
    {
        if ((capture.peak() > 0.05f) == loud)
            return true;
        std::this_thread::sleep_for (20ms);
    }
    return false;
}

TEST (PerTrackEngineProcess, NotesStateAndQuitOnTheJackDevice)
{
    tovel_test::JackServer jack (48000, 256);
    ASSERT_TRUE (jack.running());
    tovel_test::ChildProcess engine ({ host_test::rackmond(), "serve", host_test::bundle ("TovelTestSynth") },
                                     { jack.envEntry() });
    const auto ready = engine.readLine (30s);
    ASSERT_TRUE (ready.has_value()) << engine.stderrText();
    // No size is passed on the command line, so 256 must come from the JACK server started above.
    EXPECT_EQ (nlohmann::json::parse (*ready)["buffer_size"], 256);
    ASSERT_TRUE (lineStartingWith (engine, "latency ").has_value());

    tovel_test::JackCapture capture (jack.name());
    ASSERT_TRUE (capture.ok());
    ASSERT_TRUE (capture.connectSources());
    std::this_thread::sleep_for (100ms);
    capture.clear();
    EXPECT_TRUE (waitForPeak (capture, false, 2s)) << "silent before a note";

    ASSERT_TRUE (engine.writeLine ("on 69 100"));
    EXPECT_TRUE (waitForPeak (capture, true, 5s)) << "the note is heard on the device";
    ASSERT_TRUE (engine.writeLine ("off 69"));
    ASSERT_TRUE (engine.writeLine ("monitor 0"));
    // Gives the note-off and the monitor change time to act before the capture is cleared;
    // otherwise the tail of note 69 could be counted against the silence check below.
    std::this_thread::sleep_for (200ms);
    capture.clear();
    ASSERT_TRUE (engine.writeLine ("on 72 100"));
    std::this_thread::sleep_for (500ms);
    // The limit is far below the 0.05 used for "loud": an unmonitored track must be silent, not
    // just quieter.
    EXPECT_LT (capture.peak(), 0.001f) << "an unmonitored track plays silence";
    ASSERT_TRUE (engine.writeLine ("monitor 1"));

    ASSERT_TRUE (engine.writeLine ("get_state"));
    const auto state = lineStartingWith (engine, "state ");
    ASSERT_TRUE (state.has_value());
    // "state " is six characters long; what follows is the base64 text, sent back unchanged.
    const auto base64 = state->substr (6);
    EXPECT_FALSE (base64.empty());
    ASSERT_TRUE (engine.writeLine ("set_state " + base64));
    // set_state is answered by a latency line. Waiting for it here means the next get_state is
    // sent only after the state has been applied.
    EXPECT_EQ (lineStartingWith (engine, "latency "), std::optional<std::string> ("latency 0"));
    ASSERT_TRUE (engine.writeLine ("get_state"));
    EXPECT_EQ (lineStartingWith (engine, "state "), state) << "the state reads back as it was set";

    ASSERT_TRUE (engine.writeLine ("quit"));
    EXPECT_EQ (engine.wait (15s), std::optional<int> (0)) << engine.stderrText();
}

// Checks device changes without restarting the engine. Size 0 works as a question: it changes
// nothing and is answered with the current size, which also makes it a marker that the commands
// before it have been handled.
TEST (PerTrackEngineProcess, OutputDeviceAndBufferSizeOnTheJackServer)
{
    tovel_test::JackServer jack (48000, 256);
    ASSERT_TRUE (jack.running());
    tovel_test::ChildProcess engine ({ host_test::rackmond(), "serve", host_test::bundle ("TovelTestSynth") },
                                     { jack.envEntry() });
    ASSERT_TRUE (engine.readLine (30s).has_value()) << engine.stderrText();
    ASSERT_TRUE (lineStartingWith (engine, "latency ").has_value());
    // A client with two inputs is a second JACK output device, "tovel-capture"; left unconnected,
    // it hears the engine only once the engine has switched to it.
    tovel_test::JackCapture capture (jack.name());
    ASSERT_TRUE (capture.ok());

    ASSERT_TRUE (engine.writeLine ("buffer_size 0"));
    EXPECT_EQ (lineStartingWith (engine, "buffer_size "), std::optional<std::string> ("buffer_size 256"));
    ASSERT_TRUE (engine.writeLine ("buffer_size 1024"));
    EXPECT_EQ (lineStartingWith (engine, "buffer_size "), std::optional<std::string> ("buffer_size 256"))
        << "JACK offers only the server's size";

    ASSERT_TRUE (engine.writeLine ("on 69 100"));
    std::this_thread::sleep_for (500ms);
    EXPECT_LT (capture.peak(), 0.001f) << "the note plays on \"system\"";

    // The upper-case word has to find "tovel-capture", so the match ignores case and accepts part
    // of a name.
    ASSERT_TRUE (engine.writeLine ("output_device CAPTURE"));
    ASSERT_TRUE (engine.writeLine ("buffer_size 0")); // answered once the switch has run
    EXPECT_EQ (lineStartingWith (engine, "buffer_size "), std::optional<std::string> ("buffer_size 256"));
    ASSERT_TRUE (engine.writeLine ("on 69 100"));
    EXPECT_TRUE (waitForPeak (capture, true, 5s)) << "a contained name chose the capture client";

    ASSERT_TRUE (engine.writeLine ("output_device No Such Device"));
    ASSERT_TRUE (engine.writeLine ("buffer_size 0"));
    EXPECT_EQ (lineStartingWith (engine, "buffer_size "), std::optional<std::string> ("buffer_size 256"));
    // No note is sent after this clear. Note 69 was never released, so sound arriving now shows
    // that the failed switch did not interrupt the playing device.
    capture.clear();
    EXPECT_TRUE (waitForPeak (capture, true, 5s)) << "an unknown name leaves the device playing";

    ASSERT_TRUE (engine.writeLine ("quit"));
    EXPECT_EQ (engine.wait (15s), std::optional<int> (0)) << engine.stderrText();
    EXPECT_EQ (engine.stderrText().find ("output_device"), std::string::npos) << engine.stderrText();
}

// The note has no velocity and is never released; neither may keep the engine from ending with
// exit code 0 when its input closes.
TEST (PerTrackEngineProcess, EndOfInputEndsLikeQuit)
{
    tovel_test::JackServer jack (48000, 256);
    ASSERT_TRUE (jack.running());
    tovel_test::ChildProcess engine ({ host_test::rackmond(), "serve", host_test::bundle ("TovelTestSynth") },
                                     { jack.envEntry() });
    ASSERT_TRUE (engine.readLine (30s).has_value()) << engine.stderrText();
    ASSERT_TRUE (engine.writeLine ("on 60"));
    engine.closeStdin();
    EXPECT_EQ (engine.wait (15s), std::optional<int> (0)) << engine.stderrText();
}

/** Bytes that arrive on the socket within `span`, read as they come. */
size_t bytesWithin (int fd, std::chrono::milliseconds span)
{
    const auto end = std::chrono::steady_clock::now() + span;
    size_t total = 0;
    char chunk[65536];
    for (;;)
    {
        // Rounding down to whole milliseconds makes a remainder under 1 ms count as finished. The
        // check below also keeps a negative timeout from reaching poll, which would then wait
        // without limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return total;
        pollfd readable { fd, POLLIN, 0 };
        // A timeout or an interrupted poll goes back to the top, where the deadline decides
        // whether to go on.
        if (::poll (&readable, 1, (int) left.count()) <= 0)
            continue;
        const auto n = ::read (fd, chunk, sizeof chunk);
        // A closed or failed socket ends the count early with what has arrived so far, so a stream
        // that stops shows up as too few bytes.
        if (n <= 0)
            return total;
        total += (size_t) n;
    }
}

TEST (PerTrackEngineProcess, PcmStreamKeepsRealTimePaceAndSendsNoBurstAfterAStall)
{
    tovel_test::LoopbackListener listener;
    tovel_test::ChildProcess engine ({ host_test::rackmond(), "serve", host_test::bundle ("TovelTestSynth"),
                                       "--audio-port", std::to_string (listener.port()), "--sample-rate", "48000" },
                                     { "JACK_DEFAULT_SERVER=tovel-no-such-server" });
    const auto ready = engine.readLine (30s);
    ASSERT_TRUE (ready.has_value()) << engine.stderrText();
    const auto line = nlohmann::json::parse (*ready);
    EXPECT_EQ (line["buffer_size"], 512);
    EXPECT_EQ (line["sample_rate"], 48000);
    const int peer = listener.accept (5s);
    ASSERT_GE (peer, 0);
    // The consumer's own buffer kept small, so what waits for it is what the engine queued.
    const int receiveBuffer = 16384;
    ::setsockopt (peer, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);

    // Two channels of 4-byte floats make 8 bytes per frame, so one second is 384,000 bytes. The
    // pace checks below therefore accept 288,000 to 480,000.
    const double perSecond = 48000.0 * 8.0;
    (void) bytesWithin (peer, 300ms); // settle
    // A loaded machine delays the clock's thread now and then: a quarter either way is pace, a
    // burst making up the stall would be a second's worth more.
    const auto paced = (double) bytesWithin (peer, 1000ms);
    EXPECT_NEAR (paced / perSecond, 1.0, 0.25) << "real-time pace over one second";

    std::this_thread::sleep_for (2000ms); // the reader stalls
    // In 30 ms about 11,520 bytes of new audio are due, while the limit is 96,000. Had the whole
    // two-second stall been queued, some 768,000 bytes would be waiting.
    const auto held = (double) bytesWithin (peer, 30ms);
    EXPECT_LT (held / perSecond, 0.25) << "a resuming consumer finds little old audio waiting, not the stall's";
    const auto resumed = (double) bytesWithin (peer, 1000ms);
    EXPECT_NEAR (resumed / perSecond, 1.0, 0.25) << "real-time pace again: no burst to make up for the stall";

    engine.closeStdin();
    EXPECT_EQ (engine.wait (15s), std::optional<int> (0)) << engine.stderrText();
    ::close (peer);
}
} // namespace
