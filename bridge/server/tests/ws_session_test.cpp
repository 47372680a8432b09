/*
 * Drives a running bridge server over a real WebSocket and mostly compares replies as exact text,
 * so key order and error wording are part of what is checked. A Page brings its own temporary
 * home, server and client, so pairings, budgets and captured output start fresh with it. Tests
 * about an admitted page call admit() first, while those about the time before hello only check
 * the upgrade. Where an input should get no reply, a further request follows it: a stray reply
 * would be read first and fail the comparison. The base64 and FrameScanner tests call the code
 * directly, without a server.
 */
#include "bridge/server/protocol/envelope.h"
#include "bridge/server/websocket/frame_scanner.h"

#include "test_support/TempHome.h"
#include "test_support/bridge/ws_test_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using namespace bridge::server;
using nlohmann::json;

namespace
{
constexpr const char* HELLO = R"({"cmd":"hello","id":1,"args":{"version":1}})";

// Member order matters: the server is built from the home's path and the client from the server's
// port. Destruction runs in reverse, so the home directory outlives both.
struct Page
{
    tovel_test::TempDir home;
    ws_test::Server server;
    ws_test::Client client;

    explicit Page (std::vector<std::string> extra = {})
        : server (home.path().string(), std::move (extra)), client (server.port)
    {
    }

    // Returns void because the ASSERT macros need it. A failed ASSERT leaves admit() only; the
    // calling test goes on to its next line.
    void admit()
    {
        ASSERT_TRUE (client.upgraded()) << client.response;
        const auto reply = json::parse (client.request (HELLO));
        ASSERT_EQ (reply["ok"], true) << reply.dump();
    }
};

using ws_test::binary_frame;
} // namespace

TEST (ReplyEnvelope, KeysInSortedOrder)
{
    Page page;
    ASSERT_TRUE (page.client.upgraded());
    // The commands before hello use one attempt, and the hello after it still passes.
    const auto refused = page.client.request (R"({"cmd":"track_load","id":3})");
    EXPECT_EQ (refused, R"({"error":"not authenticated — send hello","id":3,"ok":false})");
    const auto admitted = page.client.request (R"({"cmd":"hello","id":7,"args":{"version":1}})");
    // Only the two ends are compared, because the data between them also carries the pairing id
    // and secret, which the test cannot know beforehand.
    EXPECT_TRUE (admitted.starts_with (R"({"data":{"bridgeVersion":"1.2.1",)")) << admitted;
    EXPECT_TRUE (admitted.ends_with (R"(},"id":7,"ok":true})")) << admitted;
    // The id reported as missing is the one inside args; the envelope's own id, 8, is present and
    // echoed.
    EXPECT_EQ (page.client.request (R"({"cmd":"bridge_revoke_pairing","id":8,"args":{}})"), R"({"error":"missing id","id":8,"ok":false})");
    // The request puts id before cmd, yet the reply keeps its own key order. Revoking a pairing
    // that does not exist succeeds with revoked false.
    EXPECT_EQ (page.client.request (R"({"id":9,"cmd":"bridge_revoke_pairing","args":{"id":"none"}})"),
               R"({"data":{"revoked":false},"id":9,"ok":true})");
}

// An id is echoed only when it is an unsigned integer of at most 64 bits: 2^64 - 1 comes back
// unchanged, 2^64 comes back as 0. A bad id does not stop the command from being answered.
TEST (ReplyEnvelope, RequestIds)
{
    Page page;
    page.admit();
    struct Case { const char* name; std::string request; std::uint64_t id; };
    const std::vector<Case> cases = {
        { "plain id", R"({"cmd":"x","id":42})", 42 },
        { "largest id", R"({"cmd":"x","id":18446744073709551615})", 18446744073709551615ull },
        { "negative id", R"({"cmd":"x","id":-1})", 0 },
        { "fractional id", R"({"cmd":"x","id":1.5})", 0 },
        { "id as a text", R"({"cmd":"x","id":"5"})", 0 },
        { "absent id", R"({"cmd":"x"})", 0 },
        { "id past 64 bits", R"({"cmd":"x","id":18446744073709551616})", 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (page.client.request (c.request), R"({"error":"unknown command: x","id":)" + std::to_string (c.id) + R"(,"ok":false})")
            << c.name;
    // An array is valid JSON, so unlike malformed text it does get a reply, with an empty command
    // name and id 0.
    EXPECT_EQ (page.client.request ("[1,2]"), R"({"error":"unknown command: ","id":0,"ok":false})") << "JSON that is not an object";
}

TEST (ReplyEnvelope, BadJsonGetsNoReply)
{
    Page page;
    page.admit();
    page.client.send_text ("{not json");
    page.client.send_text ("");
    // Neither text above may have produced a reply, since the next one read has to carry id 2.
    EXPECT_EQ (page.client.request (R"({"cmd":"x","id":2})"), R"({"error":"unknown command: x","id":2,"ok":false})");
}

// Deep nesting is refused while the text is read: such a message is malformed, gets no reply and
// does not count as an attempt, and the connection goes on.
TEST (ReplyEnvelope, NestingPastTheLimitIsIgnoredBeforeAndAfterHello)
{
    // Builds a hello whose x is a 1 inside the given number of levels: two levels of "[" and "]"
    // give {"id":1,"cmd":"hello","args":{"x":[[1]]}}. The brackets balance, so depth is the sole
    // reason to refuse it.
    const auto wrapped = [] (const std::string& open, std::size_t levels, const std::string& close) {
        std::string text = R"({"id":1,"cmd":"hello","args":{"x":)";
        text.reserve (text.size() + levels * (open.size() + close.size()) + 2);
        for (std::size_t i = 0; i < levels; ++i)
            text += open;
        text += "1";
        for (std::size_t i = 0; i < levels; ++i)
            text += close;
        return text + "}}";
    };
    // An object level takes five bytes and an array level two. A million arrays, about 2,000,000
    // bytes, therefore fit one 2,097,152-byte frame, while a million objects need three.
    const std::vector<std::pair<const char*, std::string>> deep = {
        { "10^5 arrays", wrapped ("[", 100000, "]") },
        { "10^6 arrays", wrapped ("[", 1000000, "]") },
        { "10^5 objects", wrapped ("{\"\":", 100000, "}") },
        { "10^6 objects", wrapped ("{\"\":", 1000000, "}") },
    };
    Page page;
    ASSERT_TRUE (page.client.upgraded());
    // In frames of at most 2 MiB: a million objects make a 5 MB message.
    const auto send_message = [&page] (const std::string& text) {
        constexpr std::size_t FRAME = 2 * 1024 * 1024;
        // The first frame has opcode 1 (text) and later ones opcode 0 (continuation); the final
        // flag is set on the frame that reaches the end of the text.
        for (std::size_t at = 0; at < text.size(); at += FRAME)
            page.client.send_frame (at == 0 ? 1 : 0, text.substr (at, FRAME), at + FRAME >= text.size());
    };
    // Each round costs one attempt, for the refused request. Four rounds leave room for the hello
    // in admit() as the fifth; a fifth entry in the list would use up the attempts. If the deep
    // messages counted too, the session would end in the third round.
    for (const auto& [name, text] : deep)
    {
        send_message (text);
        EXPECT_EQ (page.client.request (R"({"cmd":"bridge_pairings","id":2})"), R"({"error":"not authenticated — send hello","id":2,"ok":false})")
            << name << " before hello";
    }
    page.admit();
    for (const auto& [name, text] : deep)
    {
        send_message (text);
        EXPECT_EQ (page.client.request (R"({"cmd":"x","id":3})"), R"({"error":"unknown command: x","id":3,"ok":false})")
            << name << " after hello";
    }
}

// A number beyond the range of a double is valid JSON: the command reads it as a value of the
// wrong kind and answers as it answers one.
TEST (ReplyEnvelope, ANumberBeyondDoubleRangeGetsTheCommandsArgumentError)
{
    Page page;
    ASSERT_TRUE (page.client.upgraded());
    // The id 1e400 is no unsigned integer, so it is echoed as 0 like the other unusable ids.
    EXPECT_EQ (page.client.request (R"({"cmd":"bridge_pairings","id":1e400})"), R"({"error":"not authenticated — send hello","id":0,"ok":false})");
    page.admit();
    EXPECT_EQ (page.client.request (R"({"cmd":"vst3_load","id":4,"args":{"path":-1e400,"id":"t1"}})"),
               R"({"error":"missing path","id":4,"ok":false})");
    EXPECT_EQ (page.client.request (R"({"cmd":"bridge_revoke_pairing","id":5,"args":{"id":1E999}})"),
               R"({"error":"missing id","id":5,"ok":false})");
}

TEST (ReplyEnvelope, BinaryDataShape)
{
    // Three bytes fill four base64 characters exactly, so 01 02 ff becomes AQL/ without padding;
    // the two bytes of "ab" below need one "=".
    EXPECT_EQ (bin_b64 ("\x01\x02\xff"), (json { { "__bin_b64", "AQL/" } }));
    EXPECT_EQ (base64_encode (""), "");
    EXPECT_EQ (base64_encode ("ab"), "YWI=");
    // An acknowledgement leaves the data key out altogether instead of sending it as null.
    EXPECT_EQ (reply_ack (9), R"({"id":9,"ok":true})");
}

TEST (PageSession, AttemptLimitBeforeHello)
{
    Page page;
    ASSERT_TRUE (page.client.upgraded());
    // Pings, invalid JSON and binary frames do not count as attempts.
    page.client.send_frame (9, "ping!");
    const auto pong = page.client.read_frame();
    ASSERT_TRUE (pong);
    // Opcode 10 is a pong, which has to carry the ping's payload back unchanged.
    EXPECT_EQ (pong->opcode, 10);
    EXPECT_EQ (pong->payload, "ping!");
    page.client.send_text ("not json");
    // This frame has to stay unanswered as well, or its reply would be read in the first round of
    // the loop.
    page.client.send_binary (binary_frame (1, 4, "abcd"));
    // Five refusals are answered. The hello after them is valid, yet it comes as the sixth
    // attempt, so the count is checked before the command is looked at.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (page.client.request (R"({"cmd":"bridge_pairings","id":1})"), R"({"error":"not authenticated — send hello","id":1,"ok":false})");
    page.client.send_text (HELLO);
    EXPECT_TRUE (ws_test::peer_closed (page.client.fd)) << "the sixth text message ends the session without a reply";
    EXPECT_TRUE (page.server.saw ("[bridge] too many failed handshakes — dropping connection"));
    EXPECT_TRUE (page.server.saw ("[bridge] session ended: too many authentication attempts"));
}

TEST (PageSession, CommandsAfterHello)
{
    Page page;
    page.admit();
    // Once a page is admitted, hello is no longer a command and gets the same answer as any
    // unknown name.
    EXPECT_EQ (page.client.request (R"({"cmd":"hello","id":2,"args":{"version":1}})"), R"({"error":"unknown command: hello","id":2,"ok":false})");
    EXPECT_EQ (page.client.request (R"({"cmd":"vst3_load","id":3})"), R"({"error":"missing path","id":3,"ok":false})");
    // Command names are matched by case: the lower-case spelling reached its command just above,
    // this one does not.
    EXPECT_EQ (page.client.request (R"({"cmd":"VST3_LOAD","id":4})"), R"({"error":"unknown command: VST3_LOAD","id":4,"ok":false})");
    const auto listed = json::parse (page.client.request (R"({"cmd":"bridge_pairings","id":5})"));
    // The single pairing listed is the one admit() created.
    ASSERT_EQ (listed["data"].size(), 1u);
    EXPECT_EQ (listed["data"][0]["origin"], "http://localhost:1420");
    page.client.send_frame (9, "");
    const auto pong = page.client.read_frame();
    ASSERT_TRUE (pong);
    EXPECT_EQ (pong->opcode, 10);
}

// The limit is on stored pairings, not on open connections: eight clients pair one after another,
// each going out of scope before the next, and the ninth newcomer is still turned away.
TEST (PageSession, AtLimitLeavesTheConnectionOutside)
{
    Page page;
    ASSERT_TRUE (page.client.upgraded());
    std::vector<json> paired;
    for (int i = 0; i < 8; ++i)
    {
        ws_test::Client other (page.server.port);
        paired.push_back (json::parse (other.request (HELLO))["data"]);
    }
    // The reply has ok true although the page was not admitted, so a client has to look at
    // atLimit. The command after it confirms that the connection is still outside.
    const auto refused = json::parse (page.client.request (HELLO));
    EXPECT_EQ (refused["ok"], true);
    EXPECT_EQ (refused["data"]["atLimit"], true);
    EXPECT_EQ (page.client.request (R"({"cmd":"bridge_pairings","id":5})"), R"({"error":"not authenticated — send hello","id":5,"ok":false})");
    // A pairing that already exists may connect at the limit when it shows its id and secret.
    const auto known = json::parse (page.client.request (
        json { { "cmd", "hello" }, { "id", 6 }, { "args", { { "version", 1 }, { "pairingId", paired[3]["pairingId"] }, { "secret", paired[3]["secret"] } } } }
            .dump()));
    EXPECT_EQ (known["data"]["connected"], true);
    // The secret is handed out when the pairing is made and is not repeated on a later hello.
    EXPECT_FALSE (known["data"].contains ("secret"));
    // Still eight: the returning page took up its old pairing instead of adding one.
    EXPECT_EQ (json::parse (page.client.request (R"({"cmd":"bridge_pairings","id":7})"))["data"].size(), 8u);
}

TEST (PageSession, BinaryFrames)
{
    Page page;
    page.admit();
    page.client.send_binary ("\x01\x09\x00\x00");
    page.client.send_binary (binary_frame (2, 11, "xyz"));
    page.client.send_binary (binary_frame (1, 9, "TVM2....."));
    // The first reply read belongs to the third frame, which shows that the two before it were
    // passed over in silence.
    EXPECT_EQ (page.client.read_text(), R"({"error":"master stream not connected","id":9,"ok":false})")
        << "the 4-byte frame and the unknown type got nothing";
    // All four bytes of this id differ, so a mix-up of byte order shows: 0x01020304 is 16909060,
    // while the reverse would read as 67305985.
    page.client.send_binary (binary_frame (1, 0x01020304, ""));
    EXPECT_EQ (page.client.read_text(), R"({"error":"master stream not connected","id":16909060,"ok":false})");
}

// The listener runs the services tovel-bridge wires: the binary pull, the router and the release
// of what a connection owns before its tab count drops.
TEST (PageSession, ShippedServicesSeenBySession)
{
    Page page;
    page.admit();
    // With bin set to true the reply is a binary frame (opcode 2) instead of JSON text.
    page.client.send_text (R"({"cmd":"vst3_pull_audio","id":12,"args":{"id":"t1","bin":true,"gen":3}})");
    const auto pulled = page.client.read_frame();
    ASSERT_TRUE (pulled);
    EXPECT_EQ (pulled->opcode, 2);
    ASSERT_EQ (pulled->payload.size(), 36u) << "a header and no audio for a track that is not loaded";
    EXPECT_EQ (pulled->payload.substr (0, 4), "TVA1");
    // Id 12 stands at offset 8 as four bytes, lowest first.
    EXPECT_EQ (pulled->payload.substr (8, 4), std::string ("\x0c\0\0\0", 4)) << "the request id";
    // The text "true" and the number 1 do not count as true here. Such requests get the JSON form,
    // with empty base64 data for a track that is not loaded.
    for (const std::string bin : { "false", "\"true\"", "1" })
        EXPECT_EQ (page.client.request (R"({"cmd":"vst3_pull_audio","id":13,"args":{"id":"t1","bin":)" + bin + "}}"),
                   R"({"data":{"__bin_b64":""},"id":13,"ok":true})")
            << "bin " << bin << " goes to the router";

    // A broadcast claimed for a track that is not loaded stays this tab's until it closes.
    EXPECT_EQ (page.client.request (R"({"cmd":"vst3_enable_broadcast","id":14,"args":{"id":"t1"}})"),
               R"({"error":"no VST3 plugin loaded for id=t1","id":14,"ok":false})");
    // Opcode 8 is Close, and its payload is the status code with the high byte first: 0x03e8 is
    // 1000, a normal closure.
    page.client.send_frame (8, std::string ("\x03\xe8", 2));
    EXPECT_TRUE (ws_test::peer_closed (page.client.fd));
    EXPECT_TRUE (page.server.saw ("[bridge] browser disconnected"));
    EXPECT_TRUE (page.server.saw ("[bridge] last browser gone"));
    // The output is searched only after the saw() checks have found the later lines. If the
    // release line were absent, find() would give npos, the largest value, and the comparison
    // would fail as well.
    const auto released = page.server.output.find ("[bridge] released routed stream for t1 (owner connection ended)");
    EXPECT_LT (released, page.server.output.find ("[bridge] last browser gone")) << page.server.output;
}

TEST (PageSession, RateClassesPerConnection)
{
    Page page;
    page.admit();
    // The admission window has run out; the next window starts at the next command.
    std::this_thread::sleep_for (1100ms);
    // Two hundred is far above every native and filesystem limit used below, so a charge for
    // unknown names would show up here or in the next loop.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ (page.client.request (R"({"cmd":"vst3_lod","id":1})"), R"({"error":"unknown command: vst3_lod","id":1,"ok":false})")
            << "unknown names are answered and use no budget";
    // A command that fails on its arguments is charged all the same. These five and the sixth have
    // to fall within one window, or the budget would be renewed and the refusal would not come.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ (page.client.request (R"({"cmd":"vst3_load","id":2})"), R"({"error":"missing path","id":2,"ok":false})");
    // The j delimiter is needed because the expected text contains a closing parenthesis followed
    // by a quote, which would end a plain raw string.
    EXPECT_EQ (page.client.request (R"({"cmd":"vst3_load","id":3})"),
               R"j({"error":"rate limit: too many native commands (max 5/s)","id":3,"ok":false})j");
    EXPECT_EQ (page.client.request (R"({"cmd":"bridge_pairings","id":4})"),
               R"j({"error":"rate limit: too many native commands (max 5/s)","id":4,"ok":false})j")
        << "pairing commands share the native budget";
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ (page.client.request (R"({"cmd":"local_library_list","id":5})"), R"({"error":"missing folder","id":5,"ok":false})")
            << "the filesystem budget is the class's own";
    EXPECT_EQ (page.client.request (R"({"cmd":"local_library_list","id":6})"),
               R"j({"error":"rate limit: too many filesystem commands (max 20/s)","id":6,"ok":false})j");
    // The count is 1 because the line is written at the first refusal; the later ones fall into
    // the same second.
    EXPECT_TRUE (page.server.saw (
        "[bridge] warning: refused vst3_load (class Expensive) - over budget; 1 refused on this connection so far"));
    // Proving that a line is absent takes the whole wait, hence the short 300 ms.
    EXPECT_FALSE (page.server.saw ("refused bridge_pairings", 300ms)) << "refusals within a second are logged once";
}

TEST (PageSession, BinaryFramesUseTheAudioBudget)
{
    Page page;
    page.admit();
    // Lets the window that admission used run out, so that the count below starts from zero.
    std::this_thread::sleep_for (1100ms);
    // Type 2 is unknown and gets no reply, but each frame is charged. With 1499 spent, the next
    // frame is the last one allowed and the one after it is refused.
    for (std::uint32_t i = 0; i < 1499; ++i)
        ASSERT_TRUE (page.client.send_binary (binary_frame (2, i, "")));
    page.client.send_binary (binary_frame (1, 9, "TVM2"));
    EXPECT_EQ (page.client.read_text(), R"({"error":"master stream not connected","id":9,"ok":false})")
        << "frames of any type count; the 1500th still passes";
    page.client.send_binary (binary_frame (1, 10, "TVM2"));
    EXPECT_EQ (page.client.read_text(), R"j({"error":"rate limit: too many audio commands (max 1500/s)","id":10,"ok":false})j");
    EXPECT_EQ (page.client.request (R"({"cmd":"vst3_pull_audio","id":11,"args":{"id":"t1","bin":true}})"),
               R"j({"error":"rate limit: too many audio commands (max 1500/s)","id":11,"ok":false})j")
        << "a binary pull is charged before it reaches its service";
    // The count is 1 although a binary frame was refused just before, so that frame was neither
    // logged nor counted.
    EXPECT_TRUE (page.server.saw ("refused vst3_pull_audio (class Audio) - over budget; 1 refused on this connection so far"))
        << "the refused frame was not noted as a refusal";
}

TEST (PageSession, SizeLimits)
{
    const std::string pad_key = R"({"cmd":"x","id":1,"pad":")";
    // Gives a valid request of exactly the asked size. The prefix takes 25 bytes and the closing
    // quote and brace 2, so 2 MiB holds 2097125 times 'a'; total must be at least 27.
    const auto padded = [&] (std::size_t total) { return pad_key + std::string (total - pad_key.size() - 2, 'a') + "\"}"; };
    constexpr std::size_t MiB = 1024 * 1024;
    {
        Page page;
        page.admit();
        page.client.send_text (padded (2 * MiB));
        EXPECT_EQ (page.client.read_text (10s), R"({"error":"unknown command: x","id":1,"ok":false})") << "a frame of exactly 2 MiB";
        // An 8 MiB message in four 2 MiB frames.
        const auto message = padded (8 * MiB);
        for (int i = 0; i < 4; ++i)
            page.client.send_frame (i == 0 ? 1 : 0, message.substr (i * 2 * MiB, 2 * MiB), i == 3);
        EXPECT_EQ (page.client.read_text (10s), R"({"error":"unknown command: x","id":1,"ok":false})") << "a message of exactly 8 MiB";
    }
    {
        Page page;
        page.admit();
        // Only the header is sent. The server has to act on the announced length, since no payload
        // follows.
        page.client.send_header (1, 2 * MiB + 1);
        EXPECT_TRUE (ws_test::peer_closed (page.client.fd)) << "ended on the header of a 2 MiB + 1 frame";
        EXPECT_TRUE (page.server.saw ("[bridge] session ended: read: "));
    }
    {
        Page page;
        page.admit();
        const auto message = padded (8 * MiB + 1);
        // No frame here is final, and together they reach 8 MiB exactly. The single byte that
        // follows takes the message over the limit while every frame keeps within its own.
        for (int i = 0; i < 4; ++i)
            page.client.send_frame (i == 0 ? 1 : 0, message.substr (i * 2 * MiB, 2 * MiB), false);
        page.client.send_frame (0, message.substr (8 * MiB), true);
        EXPECT_TRUE (ws_test::peer_closed (page.client.fd, 10s)) << "an 8 MiB + 1 message";
        EXPECT_TRUE (page.server.saw ("[bridge] session ended: read: "));
    }
}

// A page past a size limit is told why before its connection ends: Close 1009 (message too big)
// with the limit as the reason, its sending side left to finish rather than reset, one log line.
TEST (PageSession, OversizedInputIsClosedWith1009AndItsReason)
{
    constexpr std::size_t MiB = 1024 * 1024;
    struct Case
    {
        const char* name;
        std::function<void (ws_test::Client&)> send;
        // Has to match the text FrameScanner::scan returns, which serves as both the Close reason
        // and the end of the log line.
        std::string reason;
    };
    const Case cases[] = {
        { "one frame over 2 MiB, sent whole as a browser does",
          [] (ws_test::Client& c) { c.send_frame (1, std::string (3 * MiB, 'a')); },
          "frame of 3145728 bytes is over the limit of 2097152" },
        { "a message over 8 MiB in frames within their limit",
          [] (ws_test::Client& c) {
              for (int i = 0; i < 4; ++i)
                  c.send_frame (i == 0 ? 1 : 0, std::string (2 * MiB, 'a'), false);
              c.send_frame (0, "a", true);
          },
          "message of more than 8388608 bytes is over the limit" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Page page;
        page.admit();
        c.send (page.client);
        const auto close = page.client.read_frame (10s);
        ASSERT_TRUE (close) << "no Close frame came: the connection was reset";
        EXPECT_EQ (close->opcode, 8);
        ASSERT_GE (close->payload.size(), 2u);
        // The casts to unsigned char matter: 1009 is 0x03f1, and 0xf1 in a signed char would be
        // negative and spoil the combined value.
        EXPECT_EQ ((static_cast<unsigned char> (close->payload[0]) << 8) | static_cast<unsigned char> (close->payload[1]), 1009);
        // A control frame holds at most 125 bytes, two of them the code, so a reason has to stay
        // within 123.
        EXPECT_EQ (close->payload.substr (2), c.reason);
        EXPECT_TRUE (ws_test::peer_closed (page.client.fd, 10s));
        EXPECT_TRUE (page.server.saw ("[bridge] session ended: read: " + c.reason));
    }
}

// Replies go out as one frame each, in every length form the protocol has.
TEST (PageSession, RepliesOfEveryLengthFormArriveWhole)
{
    struct Case
    {
        const char* name;
        std::size_t fileBytes;
    };
    // Base64 turns 3 bytes into 4 characters, 3000 into 4000 and 60000 into 80000, which puts the
    // replies in the three length ranges.
    const Case cases[] = {
        { "a reply under 126 bytes (7-bit length)", 3 },
        { "a reply under 64 KiB (16-bit length)", 3000 },
        { "a reply of 64 KiB or more (64-bit length)", 60000 },
    };
    Page page;
    page.admit();
    // Hello used id 1; the cases count on from 2.
    int id = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::string content (c.fileBytes, '\0');
        // Steps of 7 pass through all 256 byte values before repeating, so the larger files also
        // hold zero and high bytes.
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char> (i * 7 + 1);
        const auto path = page.home.write ("bounce-" + std::to_string (c.fileBytes) + ".raw", content);
        page.client.send_text (json { { "cmd", "vst3_read_bounce" }, { "id", ++id }, { "args", { { "path", path.string() } } } }.dump());
        const auto reply = page.client.read_text (10s);
        ASSERT_TRUE (reply);
        // The json type sorts its keys, so its dump has the same order as the reply on the wire.
        EXPECT_EQ (*reply, json ({ { "data", bin_b64 (content) }, { "id", id }, { "ok", true } }).dump());
    }
    page.client.send_text (R"({"cmd":"x","id":9})");
    EXPECT_EQ (page.client.read_text(), R"({"error":"unknown command: x","id":9,"ok":false})") << "the stream stays in step";
}

// A page that stops reading ends its own session once a reply cannot leave in time; the bridge
// goes on serving other pages.
TEST (PageSession, APageThatStopsReadingEndsItsSessionNotTheServer)
{
    Page stalled;
    stalled.admit();
    // A small receive buffer makes the unread replies back up into the server's send buffer
    // sooner.
    const int small = 4096;
    ::setsockopt (stalled.client.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof (small));
    // Each reply echoes its 1.5 MiB command name; the socket buffers hold a few MiB at most.
    const std::string name (1536 * 1024, 'n');
    // Six replies come to about 9 MiB, more than the buffers take, while each request stays under
    // the 2 MiB frame limit.
    for (int i = 0; i < 6; ++i)
        stalled.client.send_text (json { { "cmd", name }, { "id", i + 2 } }.dump());

    // Connects to the stalled page's server, not to a new one; otherwise it would prove nothing
    // about serving others.
    ws_test::Client other (stalled.server.port);
    ASSERT_TRUE (other.upgraded());
    EXPECT_EQ (json::parse (other.request (HELLO))["ok"], true) << "another page is served meanwhile";
    // The long wait leaves time for the server's write deadline to pass.
    EXPECT_TRUE (stalled.server.saw ("[bridge] session ended: send: timed out: the page is not reading", 30s));
    EXPECT_EQ (other.request (R"({"cmd":"x","id":5})"), R"({"error":"unknown command: x","id":5,"ok":false})");
}

TEST (PageSession, ConnectionLostWithoutClose)
{
    // Shutting down the sending side gives the server an end of stream with no Close frame before
    // it, which has to be logged as a read error, not as a normal disconnect.
    Page page;
    page.admit();
    ::shutdown (page.client.fd, SHUT_WR);
    EXPECT_TRUE (page.server.saw ("[bridge] session ended: read: "));
}

TEST (FrameScanner, LimitsFromHeadersAlone)
{
    using bridge::server::websocket::FrameScanner;
    // Builds a 14-byte masked header: two bytes, an eight-byte length and a four-byte mask. The
    // long form is used even for small lengths, which the scanner accepts.
    const auto header = [] (unsigned char first, std::uint64_t length)
    {
        std::string h (1, static_cast<char> (first));
        h.push_back (static_cast<char> (0x80 | 127));
        for (int i = 7; i >= 0; --i)
            h.push_back (static_cast<char> ((length >> (8 * i)) & 0xff));
        return h + "mask";
    };
    // Limits of 100 bytes a frame and 250 a message let three fragments pass the message limit
    // without any of them passing the frame limit.
    FrameScanner scanner (100, 250);
    EXPECT_EQ (scanner.scan (header (0x01, 100).data(), 14), "");
    const std::string payload (100, 'x');
    EXPECT_EQ (scanner.scan (payload.data(), payload.size()), "");
    // A ping between fragments does not count toward the message.
    const auto ping = header (0x89, 10) + std::string (10, 'p');
    EXPECT_EQ (scanner.scan (ping.data(), ping.size()), "");
    const auto second = header (0x00, 100) + payload;
    // Cuts the header after its first byte to show that a partial header is kept from one call to
    // the next.
    EXPECT_EQ (scanner.scan (second.data(), 1), "");
    EXPECT_EQ (scanner.scan (second.data() + 1, second.size() - 1), "");
    // 100 + 100 + 51 is 251, one over the limit, and the header alone is enough to report it.
    const auto third = header (0x80, 51);
    EXPECT_NE (scanner.scan (third.data(), third.size()), "") << "251 bytes in one message";

    // A new scanner with no message under way, so the frame limit alone can be exceeded: 101
    // against 100.
    FrameScanner frames (100, 250);
    const auto big = header (0x82, 101);
    EXPECT_NE (frames.scan (big.data(), big.size()), "");
}
