/*
 * Drives the loopback audio streams between the bridge and a fake engine. A test loads track t1,
 * enables its broadcast, which announces a port for the engine to connect to, then tells the
 * engine with text commands what to send and pulls the bytes back. Commands and audio travel
 * separately, so tests wait for an echoed marker or pull repeatedly instead of expecting bytes at
 * once. The log of lines the engine received supplies the port numbers and shows the order of the
 * announcements.
 */
#include "bridge/session/engines/loopback_streams.h"
#include "test_support/bridge/engine_fixture.h"
#include "test_support/Eventually.h"
#include "test_support/LoopbackListener.h"

#include <poll.h>
#include <span>
#include <sys/socket.h>

namespace engine_test
{
namespace
{
namespace ls = tovel_session_lib::vst3_host;

class LoopbackStreams : public EngineClientTest
{
protected:
    void SetUp() override
    {
        EngineClientTest::SetUp();
        // The base class is set up first. The log is what announced_port and the checks on the
        // engine's input read later.
        log_to ("engine");
    }
    void TearDown() override
    {
        // The master stream belongs to no track, so it is ended here, before the base class takes
        // its own parts down.
        ls::master_broadcast_disable();
        EngineClientTest::TearDown();
    }

    void load_t1 (bool shared)
    {
        // The mode has to be set before loading, because a track loaded in one mode is unknown in
        // the other.
        vh::set_engine_mode (shared);
        ASSERT_TRUE (vh::load (fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
    }

    /** The first non-empty pull of t1: the engine's bytes reach the bridge a little after the
        engine echoed its marker. */
    static std::string pull_once_arrived (uint64_t max)
    {
        // After ten seconds the empty text is returned and the caller's comparison fails instead
        // of the test hanging. A max of 0 would use up all that time, since such a pull returns
        // nothing.
        const auto end = std::chrono::steady_clock::now() + 10s;
        std::string bytes;
        while ((bytes = ls::pull_audio ("t1", max)).empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for (5ms);
        return bytes;
    }
    /** Waits until the engine has handled every line written to t1 before now. */
    void sync()
    {
        const bool shared = vh::MULTI_MODE.load();
        // The receiver is obtained before the marker is sent, so that the reply cannot slip by
        // unheard. The shared engine serves several tracks, so there the command also names t1.
        auto state = shared ? *vh::multi_response_rx ("t1", vh::ReplyKind::State) : track_rx ("t1", vh::ReplyKind::State);
        ASSERT_TRUE (vh::send ("t1", std::string ("emit state ") + (shared ? "t1 " : "") + "sync").ok());
        // Other state replies may come before the marker and are skipped. Each wait has its own 5
        // s, so the limit applies to silence and not to the total time.
        for (auto text = state.recv_timeout (5s); text; text = state.recv_timeout (5s))
            if (*text == "sync")
                return;
        FAIL() << "the engine never echoed the marker";
    }

    /** Pulls until `n` bytes have come or 5 s have passed. */
    std::string pull_until (size_t n)
    {
        std::string got;
        tovel_test::eventually ([&] {
            // Asks just for what is missing, so bytes beyond n stay queued for a later pull. After
            // a timeout the shorter text is returned.
            got += ls::pull_audio ("t1", n - got.size());
            return got.size() >= n;
        }, 5s, 10ms);
        return got;
    }

    /** The port of the latest "broadcast <port>" the engine was given. */
    uint16_t announced_port (const std::string& word = "broadcast ")
    {
        // Up to 200 looks at the log, 10 ms apart, make about 2 s; 0 means that no port turned up.
        for (int i = 0; i < 200; ++i)
        {
            const std::string in = log ("engine", "in");
            // Searches backwards for the latest match. The character before it must be a line
            // break or a space, which rules out the tail of "master_broadcast ". A "broadcast 0"
            // yields no port and is passed over in favour of an earlier line. A match at position
            // 0 ends the search, because at - 1 would wrap round and start again from the end.
            for (auto at = in.rfind (word); at != std::string::npos; at = at == 0 ? std::string::npos : in.rfind (word, at - 1))
                if (at == 0 || in[at - 1] == '\n' || in[at - 1] == ' ')
                    if (const int port = std::atoi (in.c_str() + at + word.size()); port > 0)
                        return static_cast<uint16_t> (port);
            std::this_thread::sleep_for (10ms);
        }
        return 0;
    }
};

TEST_F (LoopbackStreams, PullsReturnTheStreamAsItArrived)
{
    load_t1 (false);
    // Sent before the enable, so that the first pull surely comes while the engine is not yet
    // connected.
    ASSERT_TRUE (vh::send ("t1", "connect_delay 300").ok());
    ASSERT_TRUE (ls::enable_broadcast ("t1", false).ok());
    EXPECT_EQ (ls::pull_audio ("t1", 4096), "") << "before the engine connected";
    const std::string twenty = "0123456789abcdefghij";
    ASSERT_TRUE (vh::send ("t1", "stream " + hex (twenty)).ok());
    sync();

    struct Case
    {
        const char* name;
        uint64_t max;
        std::string bytes;
    };
    const Case cases[] = {
        { "a maximum of 0 reads nothing", 0, "" },
        { "the first ten", 10, "0123456789" },
        { "the second ten", 10, "abcdefghij" },
        { "nothing more has come", 10, "" },
    };
    // The first row is pulled directly, as waiting for a non-empty answer to a maximum of 0 would
    // run into the deadline. The second waits for the twenty bytes to arrive, and the rest then
    // find them there.
    EXPECT_EQ (ls::pull_audio ("t1", cases[0].max), cases[0].bytes) << cases[0].name;
    EXPECT_EQ (pull_once_arrived (cases[1].max), cases[1].bytes) << cases[1].name;
    for (const auto& c : std::span (cases).subspan (2))
        EXPECT_EQ (ls::pull_audio ("t1", c.max), c.bytes) << c.name;

    // The peer closes: what it sent before comes back, then nothing.
    ASSERT_TRUE (vh::send ("t1", "stream " + hex ("tail")).ok());
    ASSERT_TRUE (vh::send ("t1", "stream_close").ok());
    sync();
    EXPECT_EQ (pull_once_arrived (1 << 20), "tail");
    EXPECT_EQ (ls::pull_audio ("t1", 1 << 20), "");
    EXPECT_EQ (log ("engine", "in").find ("broadcast 0"), std::string::npos) << "a first enable stops nothing";
}

TEST_F (LoopbackStreams, OnePullReturnsAtMostOneMebibyteAndNothingIsLost)
{
    load_t1 (true);
    ASSERT_TRUE (ls::enable_broadcast ("t1", false).ok());
    // More than the 1048576 bytes of one mebibyte, so a single pull cannot return it all, even
    // though 4 MiB are asked for.
    const size_t total = 1500000;
    ASSERT_TRUE (vh::send ("t1", "streamfill " + std::to_string (total)).ok());
    std::string got;
    for (int i = 0; i < 1000 && got.size() < total; ++i)
    {
        const std::string piece = ls::pull_audio ("t1", 4u << 20);
        EXPECT_LE (piece.size(), ls::PULL_MAX_BYTES);
        got += piece;
        if (piece.empty())
            std::this_thread::sleep_for (10ms);
    }
    ASSERT_EQ (got.size(), total);
    for (size_t i = 0; i < total; ++i)
        if (static_cast<unsigned char> (got[i]) != i % 251)
            FAIL() << "byte " << i << " differs";
}

TEST_F (LoopbackStreams, FramedBlocksPassThroughUnchanged)
{
    load_t1 (false);
    ASSERT_TRUE (ls::enable_broadcast ("t1", true).ok());
    const uint16_t port = announced_port();
    EXPECT_NE (log ("engine", "in").find ("broadcast " + std::to_string (port) + " framed\n"), std::string::npos);
    // A 12-byte header (position 480, 2 frames) and two stereo frames.
    std::string block ("\xE0\x01\0\0\0\0\0\0\x02\0\0\0", 12);
    // Two frames of two channels with 4 bytes per sample make 16 bytes.
    block += std::string (16, '\x3F');
    ASSERT_TRUE (vh::send ("t1", "stream " + hex (block)).ok());
    EXPECT_EQ (pull_until (block.size()), block);
}

TEST_F (LoopbackStreams, OnlyTheEnginesOwnConnectionIsTaken)
{
    load_t1 (false);
    // Holds the engine back so that the stranger reaches the port first.
    ASSERT_TRUE (vh::send ("t1", "connect_delay 400").ok());
    ASSERT_TRUE (ls::enable_broadcast ("t1", false).ok());
    const uint16_t port = announced_port();
    ASSERT_NE (port, 0);
    const int stranger = tovel_test::connectLoopback (port);
    ASSERT_GE (stranger, 0);
    ASSERT_TRUE (tovel_test::writeAll (stranger, "forged audio"));
    pollfd p { stranger, POLLIN, 0 };
    ASSERT_EQ (::poll (&p, 1, 2000), 1) << "the stranger was neither refused nor closed";
    char byte;
    // Zero is an orderly close, and a negative result a reset, which is usual when a socket is
    // closed with unread data. Either will do, but no byte may come back.
    EXPECT_LE (::recv (stranger, &byte, 1, 0), 0) << "the stranger's connection is closed";
    ::close (stranger);

    // Turning the stranger away must not use up the listener: the engine still gets its turn, and
    // none of the forged text precedes its audio.
    ASSERT_TRUE (vh::send ("t1", "stream " + hex ("engine audio")).ok());
    EXPECT_EQ (pull_until (12), "engine audio");
}

TEST_F (LoopbackStreams, AnOlderEnablesLateConnectionIsRefused)
{
    // Set before loading, so that the engine finds it when it starts. It makes the engine open its
    // stream with the port it connected to, which tells the two enables apart.
    env.set ("TOVEL_FAKE_GREET", "1");
    load_t1 (false);
    ASSERT_TRUE (vh::send ("t1", "connect_delay 500").ok());
    ASSERT_TRUE (ls::enable_broadcast ("t1", false).ok());
    const uint16_t first = announced_port();
    ASSERT_TRUE (vh::send ("t1", "connect_delay 0").ok());
    ASSERT_TRUE (ls::enable_broadcast ("t1", false).ok());
    // Without this wait the log might still end with the first port, and announced_port would
    // return that one again.
    sync();
    const uint16_t second = announced_port();
    ASSERT_NE (second, first);
    // The older enable's listener takes the engine's late connection, drops it and closes (or its
    // window ends first): once its port refuses, the late connection can no longer arrive.
    const auto refuses = [] (uint16_t port) {
        const int probe = tovel_test::connectLoopback (port, 0ms); // one attempt
        if (probe < 0)
            return true;
        ::close (probe); // a stranger's connection: the listener closes it and waits on
        return false;
    };
    ASSERT_TRUE (tovel_test::eventually ([&] { return refuses (first); }, 10s, 20ms)) << "the older enable still listens";
    EXPECT_EQ (ls::pull_audio ("t1", 100), std::to_string (second) + ";") << "the current enable's stream";
}

TEST_F (LoopbackStreams, ReEnablingStopsTheOldStreamFirst)
{
    load_t1 (true);
    ASSERT_TRUE (ls::enable_broadcast ("t1", false).ok());
    ASSERT_TRUE (vh::send ("t1", "stream " + hex ("old")).ok());
    // Leaves "ld" unpulled on purpose, to see whether it turns up in the new stream.
    EXPECT_EQ (pull_until (1), "o");
    const uint16_t first = announced_port();
    ASSERT_TRUE (ls::enable_broadcast ("t1", false).ok());
    sync();
    const uint16_t second = announced_port();
    ASSERT_TRUE (vh::send ("t1", "stream " + hex ("new")).ok());
    EXPECT_EQ (pull_until (3), "new") << "unpulled bytes of the old stream are gone";
    const std::string in = log ("engine", "in");
    const auto announced = in.find ("t t1 broadcast " + std::to_string (first) + "\n");
    // The line with 0 must stand directly before the one with the new port, so the engine ends the
    // old stream before it opens the next.
    EXPECT_LT (announced, in.find ("t t1 broadcast 0\nt t1 broadcast " + std::to_string (second) + "\n")) << in;

    EXPECT_TRUE (ls::disable_broadcast ("t1").ok());
    EXPECT_EQ (ls::pull_audio ("t1", 100), "");
    // Disabling ends the stream but keeps the connection entry of the loaded track; a track that
    // was not loaded has none.
    EXPECT_TRUE (ls::multi_audio_conn ("t1") != nullptr);
    EXPECT_TRUE (ls::multi_audio_conn ("t9") == nullptr);
}

TEST_F (LoopbackStreams, UnknownTracksAndTheClosedWindow)
{
    EXPECT_EQ (ls::enable_broadcast ("t9", false).error(), "no VST3 plugin loaded for id=t9");
    // Enabling needs a loaded track, while stopping or pulling an unknown one is harmless and
    // simply yields nothing.
    EXPECT_TRUE (ls::disable_broadcast ("t9").ok());
    EXPECT_EQ (ls::pull_audio ("t9", 100), "");

    load_t1 (false);
    ASSERT_TRUE (vh::send ("t1", "connect_delay 3300").ok());
    ASSERT_TRUE (ls::enable_broadcast ("t1", false).ok());
    // The extra 700 ms give the engine's late attempt time to happen before the pull.
    std::this_thread::sleep_for (ls::STREAM_ACCEPT_WINDOW + 700ms);
    EXPECT_EQ (ls::pull_audio ("t1", 100), "") << "a connection after the window is not taken";
    vh::set_engine_mode (true);
    EXPECT_EQ (ls::enable_broadcast ("t1", false).error(), "no VST3 plugin loaded for id=t1") << "a track of the other mode is unknown";
}

TEST_F (LoopbackStreams, MasterStreamOfTheSharedEngine)
{
    EXPECT_FALSE (ls::master_broadcast_supported());
    EXPECT_TRUE (ls::master_broadcast_enable().ok()) << "no shared engine: nothing to tell, nothing connects";
    EXPECT_EQ (ls::master_broadcast_pull (100), "");

    load_t1 (true);
    EXPECT_TRUE (ls::master_broadcast_supported());
    ASSERT_TRUE (ls::master_broadcast_enable().ok());
    // Written to the shared engine as a whole, without a track in front, since the master stream
    // is not tied to one.
    vh::multi_global_write ("mstream " + hex ("master bytes"));
    std::string got;
    tovel_test::eventually ([&] {
        got += ls::master_broadcast_pull (12 - got.size());
        return got.size() >= 12;
    }, 5s, 10ms);
    EXPECT_EQ (got, "master bytes");
    EXPECT_EQ (ls::master_broadcast_pull (0), "");
    ls::master_broadcast_disable();
    EXPECT_EQ (ls::master_broadcast_pull (100), "");
    // The log is read next, so the engine must first have handled the line written by the disable
    // above.
    sync();
    EXPECT_NE (log ("engine", "in").find ("master_broadcast 0\n"), std::string::npos);
}
} // namespace
} // namespace engine_test
