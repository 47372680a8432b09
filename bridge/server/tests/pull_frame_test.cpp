/*
 * Checks how audio pulled from an engine is packed for a page, first through plain functions, then
 * through the router and a live WebSocket session. Helpers build the expected bytes on their own,
 * so whole frames are compared as strings instead of being parsed. The fixture has a fake engine
 * send known bytes and repeats pulls until they arrive, since they travel asynchronously. A pull
 * removes what it returns, so the order of calls in a test decides which bytes come next. Stream
 * ownership belongs to the whole process and is released after each test.
 */
#include "bridge/server/commands/pull_frame.h"

#include "bridge/server/protocol/envelope.h"
#include "bridge/server/network/listener.h"
#include "bridge/server/commands/router.h"
#include "bridge/server/session_services.h"
#include "bridge/server/commands/stream_owners.h"
#include "bridge/session/engines/loopback_streams.h"
#include "test_support/bridge/engine_fixture.h"
#include "dispatch_outcome.h"
#include "test_support/bridge/ws_test_client.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/socket.h>

namespace
{
using namespace bridge::server;
using nlohmann::json;

// The header goes in last because write_pull_frame_header gets no separate payload: it works out
// the first position, the frame total and the length from the bytes already standing behind the
// reserved space.
std::string build_pull_frame (std::uint64_t request_id, std::uint32_t gen, std::string_view bytes)
{
    std::string frame (PULL_FRAME_HEADER_BYTES, '\0');
    frame.append (bytes);
    write_pull_frame_header (frame, request_id, gen);
    return frame;
}

// Puts the least significant byte first, whatever the machine's own order: le (480, 4) gives e0 01
// 00 00. A negative value is cast to unsigned before the call, so -1 over 8 bytes becomes eight ff
// bytes.
std::string le (std::uint64_t value, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out.push_back (static_cast<char> ((value >> (8 * i)) & 0xff));
    return out;
}

// The expected header has 36 bytes: 8 fixed ones, the id, 4 zero bytes, the first position in 8
// bytes, then total, gen and payload length in 4 each. A first of -1 with a total of 0 means that
// no whole chunk was found.
std::string header (std::uint32_t id, std::int64_t first, std::uint32_t total, std::uint32_t gen, std::uint32_t length)
{
    return std::string ("TVA1\x01\x01\x02\x00", 8) + le (id, 4) + le (0, 4) + le (static_cast<std::uint64_t> (first), 8)
           + le (total, 4) + le (gen, 4) + le (length, 4);
}

std::string chunk (std::int64_t position, std::uint32_t frames)
{
    return le (static_cast<std::uint64_t> (position), 8) + le (frames, 4) + std::string (8 * std::size_t { frames }, '\x5a');
}

TEST (PullFrame, ByteExactFrames)
{
    const std::string example = chunk (480, 3) + "abcd";
    ASSERT_EQ (example.size(), 40u);
    struct Case
    {
        const char* name;
        std::uint64_t id;
        std::uint32_t gen;
        std::string bytes;
        std::string expected;
    };
    // A chunk counts only if it has frames and is wholly there, while length covers the payload to
    // its end. In the cut case the first chunk takes 20 bytes and the second announces 2 frames,
    // 16 bytes, with 1 byte left: total stays 1 and length is 33. Eight times 0xffffffff no longer
    // fits in 32 bits, so that row also catches a size that wraps round.
    const Case cases[] = {
        { "one chunk and four stray bytes", 7, 2, example, header (7, 480, 3, 2, 40) + example },
        { "a first frame count of 0 finds nothing", 1, 0, le (480, 8) + le (0, 4) + "tail",
          header (1, -1, 0, 0, 16) + le (480, 8) + le (0, 4) + "tail" },
        { "no bytes", 9, 5, "", header (9, -1, 0, 5, 0) },
        { "a count whose 8n passes any payload", 3, 0, le (480, 8) + le (0xffffffffu, 4) + "xy",
          header (3, -1, 0, 0, 14) + le (480, 8) + le (0xffffffffu, 4) + "xy" },
        { "two chunks add up, the first position counts", 4, 1, chunk (-5, 2) + chunk (100, 1),
          header (4, -5, 3, 1, 48) + chunk (-5, 2) + chunk (100, 1) },
        { "a cut second chunk stops the scan, the payload stays whole", 4, 1, chunk (10, 1) + le (20, 8) + le (2, 4) + "z",
          header (4, 10, 1, 1, 33) + chunk (10, 1) + le (20, 8) + le (2, 4) + "z" },
        { "the request id's low 32 bits", 0x1'0000'0002ull, 0, "", header (2, -1, 0, 0, 0) },
        { "fewer than 12 bytes hold no chunk", 1, 0, "short", header (1, -1, 0, 0, 5) + "short" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (build_pull_frame (c.id, c.gen, c.bytes), c.expected) << c.name;
}

TEST (PullFrame, MaxBytesRule)
{
    struct Case
    {
        const char* name;
        json args;
        std::uint64_t expected;
    };
    // Only an integer that fits a signed 64-bit number is read as a count, then held between 0 and
    // 1'048'576; anything else takes the default of 262'144. So INT64_MAX ends at the cap, while
    // the next number up, which the parser keeps as unsigned, gives the default. One past 64 bits
    // is parsed as floating and goes the same way.
    const Case cases[] = {
        { "absent", json::object(), 262'144 },
        { "not an object", json(), 262'144 },
        { "as given", { { "maxBytes", 4096 } }, 4096 },
        { "zero pulls nothing", { { "maxBytes", 0 } }, 0 },
        { "the cap itself", { { "maxBytes", 1'048'576 } }, 1'048'576 },
        { "above the cap", { { "maxBytes", 2'000'000 } }, 1'048'576 },
        { "negative", { { "maxBytes", -5 } }, 0 },
        { "floating", { { "maxBytes", 100.0 } }, 262'144 },
        { "text", { { "maxBytes", "100" } }, 262'144 },
        { "largest signed", { { "maxBytes", INT64_MAX } }, 1'048'576 },
        { "beyond signed 64 bits", json::parse (R"({"maxBytes":9223372036854775808})"), 262'144 },
        { "beyond 64 bits", json::parse (R"({"maxBytes":18446744073709551616})"), 262'144 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (pull_max_bytes (c.args), c.expected) << c.name;
}

constexpr std::uint64_t TAB_A = 9201;
constexpr std::uint64_t TAB_B = 9202;

using tovel_test::call;

std::string pulled (const std::string& bytes) { return bin_b64 (bytes).dump(); }

class PulledAudio : public engine_test::EngineClientTest
{
protected:
    void SetUp() override
    {
        EngineClientTest::SetUp();
        log_to ("engine");
    }
    void TearDown() override
    {
        tovel_session_lib::vst3_host::master_broadcast_disable();
        release_all_streams_for (TAB_A);
        release_all_streams_for (TAB_B);
        EngineClientTest::TearDown();
    }

    /** Track t1 on its own engine, streaming (framed or raw) to the bridge. */
    void broadcasting_track (bool framed)
    {
        ASSERT_TRUE (engine_test::vh::load (engine_test::fake_engine(), "t1", bundle, std::nullopt, 48000).ok());
        ASSERT_TRUE (tovel_session_lib::vst3_host::enable_broadcast ("t1", framed).ok());
    }

    /** Repeats the pull until it returns bytes or 5 s have passed. */
    static std::string first_bytes (const std::string& command, const json& args)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (5);
        std::string reply;
        do
        {
            reply = call (TAB_A, command, args);
            // Only the empty reply is waited out. An error text differs from it too, so a refused
            // pull comes back at once.
            if (reply != pulled (""))
                return reply;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        } while (std::chrono::steady_clock::now() < until);
        return reply;
    }
};

TEST_F (PulledAudio, TrackPullsTakeTheMaxBytesRule)
{
    EXPECT_EQ (call (TAB_A, "vst3_pull_audio", { { "id", "t1" } }), pulled ("")) << "no such track: no bytes, no error";
    broadcasting_track (false);
    // The step of 7 shares no factor with 256, so the 100 bytes all differ and a slice from the
    // wrong offset cannot pass by chance.
    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred.push_back (static_cast<char> (i * 7));
    ASSERT_TRUE (engine_test::vh::send ("t1", "stream " + engine_test::hex (hundred)).ok());

    EXPECT_EQ (first_bytes ("vst3_pull_audio", { { "id", "t1" }, { "maxBytes", 10 } }), pulled (hundred.substr (0, 10)));
    struct Case
    {
        const char* name;
        json maxBytes;
        std::string reply;
    };
    // The order matters, as each case goes on where the last one stopped: the first two take
    // nothing, 5 takes bytes 10 to 14, and the floating count takes the remaining 85, leaving
    // nothing for the last.
    const Case cases[] = {
        { "0 pulls nothing", 0, pulled ("") },
        { "a negative count pulls nothing", -1, pulled ("") },
        { "as given", 5, pulled (hundred.substr (10, 5)) },
        { "a floating count takes the default, not 6", 6.0, pulled (hundred.substr (15)) },
        { "above the cap, with nothing left", 2'000'000, pulled ("") },
    };
    for (const auto& c : cases)
        EXPECT_EQ (call (TAB_A, "vst3_pull_audio", { { "id", "t1" }, { "maxBytes", c.maxBytes } }), c.reply) << c.name;

    // The earlier pulls by TAB_A left the stream unowned, or this claim would fail. Once TAB_B
    // holds it, TAB_A gets an error, not an empty reply.
    ASSERT_TRUE (guard_stream_owner ("t1", TAB_B, true).ok());
    EXPECT_EQ (call (TAB_A, "vst3_pull_audio", { { "id", "t1" } }), "error: not-owner: track t1 stream is owned by another tab");
}

TEST_F (PulledAudio, MasterBroadcastPulls)
{
    EXPECT_EQ (call (TAB_A, "vst3_master_broadcast_pull", json()), pulled ("")) << "no engine: no bytes, no error";
    ASSERT_TRUE (engine_test::vh::ensure_multi (engine_test::fake_engine(), std::nullopt, 44100).ok());
    ASSERT_TRUE (tovel_session_lib::vst3_host::master_broadcast_enable().ok());
    engine_test::vh::multi_global_write ("mstream " + engine_test::hex ("master bytes"));
    EXPECT_EQ (first_bytes ("vst3_master_broadcast_pull", { { "maxBytes", 6 } }), pulled ("master"));
    // Taking nothing must also lose nothing: the next pull, whose text count falls back to the
    // default, still finds the other 6 of the 12 bytes.
    EXPECT_EQ (call (TAB_A, "vst3_master_broadcast_pull", { { "maxBytes", -3 } }), pulled (""));
    EXPECT_EQ (call (TAB_A, "vst3_master_broadcast_pull", { { "maxBytes", "6" } }), pulled (" bytes"));
}

// A page session in this process, so that it reaches the engines the test starts.
struct InProcessPage
{
    tovel_test::TempHome home;
    int listener = -1;
    std::thread server;
    std::unique_ptr<ws_test::Client> client;

    // Returns early when a step fails and leaves client null. A constructor cannot use ASSERT_, so
    // the test has to check client before using the page.
    InProcessPage()
    {
        // The shipped services, but no idle teardown left behind to silence a later test's engines.
        auto services = shipped_session_services();
        services.last_tab_left = [] (std::uint64_t) {};
        if (! install_session_services (std::move (services)).ok())
            return;
        const auto bound = bind_listener (0);
        if (! bound.ok())
            return;
        listener = *bound;
        const auto port = listener_port (listener);
        server = std::thread ([this, port] {
            const int fd = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            (void) handle_client (fd, port);
            ::close (fd);
        });
        client = std::make_unique<ws_test::Client> (port);
    }
    // The order avoids a hang: dropping the client ends the connection, which lets handle_client
    // return so that the join can finish. The listener is closed once the thread can no longer use
    // it.
    ~InProcessPage()
    {
        client.reset();
        if (server.joinable())
            server.join();
        if (listener >= 0)
            ::close (listener);
    }

    /** Sends a binary pull and returns the binary frame that answers it, or the text reply. */
    ws_test::Frame pull (std::uint64_t id, const json& args)
    {
        // The outer id numbers the request and comes back in the answer; the one inside args names
        // the track.
        client->send_text (json { { "cmd", "vst3_pull_audio" }, { "id", id }, { "args", args } }.dump());
        return client->read_frame().value_or (ws_test::Frame {});
    }
};

TEST_F (PulledAudio, BinaryPullThroughTheSession)
{
    InProcessPage page;
    ASSERT_TRUE (page.client && page.client->upgraded());
    ASSERT_EQ (json::parse (page.client->request (R"({"cmd":"hello","id":1,"args":{"version":1}})"))["ok"], true);

    broadcasting_track (true);
    const std::string bytes = chunk (480, 3) + "abcd";
    ASSERT_TRUE (engine_test::vh::send ("t1", "stream " + engine_test::hex (bytes)).ok());
    const json args = { { "id", "t1" }, { "bin", true }, { "gen", 7 }, { "maxBytes", 4096 } };
    ws_test::Frame frame;
    // Declared outside the loop because the expected header needs the id of the pull that brought
    // the bytes. 1000 tries, 5 ms apart, allow about 5 s.
    std::uint32_t id = 40;
    for (; id < 1040; ++id)
    {
        frame = page.pull (id, args);
        ASSERT_EQ (frame.opcode, 2) << frame.payload;
        if (frame.payload.size() > PULL_FRAME_HEADER_BYTES)
            break;
        EXPECT_EQ (frame.payload, header (id, -1, 0, 7, 0)) << "an empty pull is a bare header";
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    EXPECT_EQ (frame.payload, header (id, 480, 3, 7, 40) + bytes) << "one binary message: header and payload";

    ASSERT_TRUE (engine_test::vh::send ("t1", "stream " + engine_test::hex ("xyz")).ok());
    // Without this reset the 76-byte frame of the last pull would end the loop before its first
    // pass.
    frame = ws_test::Frame {};
    // Paced well inside the audio budget, so that no pull is refused while the bytes travel.
    for (int i = 0; i < 1000 && frame.payload.size() <= PULL_FRAME_HEADER_BYTES; ++i)
    {
        // The header keeps 5 of this id, and 2 of the 3 bytes are taken. They are too few for a
        // chunk's 12-byte start, so first and total are expected as -1 and 0.
        frame = page.pull (0x1'0000'0005ull, { { "id", "t1" }, { "bin", true }, { "gen", -2 }, { "maxBytes", 2 } });
        if (frame.payload.size() <= PULL_FRAME_HEADER_BYTES)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    EXPECT_EQ (frame.payload, header (5, -1, 0, 0, 2) + "xy") << "low 32 bits of the id, a negative gen reads 0, maxBytes holds";

    ASSERT_TRUE (guard_stream_owner ("t1", TAB_B, true).ok());
    // A refusal is a text message, opcode 1, even with bin set, so the opcode has to be looked at
    // before the answer is read.
    frame = page.pull (60, args);
    EXPECT_EQ (frame.opcode, 1);
    EXPECT_EQ (frame.payload, R"({"error":"not-owner: track t1 stream is owned by another tab","id":60,"ok":false})");
    frame = page.pull (61, { { "id", "__native_master__" }, { "bin", true } });
    EXPECT_EQ (json::parse (frame.payload)["ok"], false) << "a reserved id is refused as on the JSON route";
    // The empty id names no loaded track, which gives an empty frame rather than an error; with no
    // gen sent, the header holds 0.
    frame = page.pull (62, { { "id", 5 }, { "bin", true } });
    EXPECT_EQ (frame.payload, header (62, -1, 0, 0, 0)) << "an id that is not a text reads as the empty id";
    frame = page.pull (63, { { "id", "t1" }, { "bin", false } });
    EXPECT_EQ (frame.payload, R"({"error":"not-owner: track t1 stream is owned by another tab","id":63,"ok":false})")
        << "bin false goes to the router";
}
} // namespace
