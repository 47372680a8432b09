/*
 * Drives the listener over real loopback sockets and compares what comes back: preflight answers,
 * the status page, websocket upgrades and refusals. Several tests start a ws_test::Server, send
 * raw request text with ws_test::exchange and then search the server's log with saw. Two
 * accept-loop tests run serve on a thread of this process instead, so that they can pass in a
 * peer-owner lookup or read this process's warning list; they shut down and close the listener
 * before they join the thread. Head parsing, the page body and the refusal counter are also tested
 * by direct calls, with no socket.
 */
#include "bridge/base/log.h"
#include "bridge/server/network/listener.h"
#include "bridge/server/network/peer_check.h"
#include "bridge/server/network/origins.h"
#include "bridge/server/protocol/pairing.h"
#include "bridge/server/network/request_head.h"
#include "bridge/server/network/status_page.h"

#include "test_support/TempHome.h"
#include "test_support/bridge/ws_test_client.h"
#include "test_support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/socket.h>

using namespace std::chrono_literals;
using namespace bridge::server;

namespace
{
// The whole expected answer, compared byte for byte, so header order counts too. Other expected
// answers are made from it by a regex replacement of the origin, which works because "localhost"
// stands in a single line of it.
const std::string ALLOWED_204 = "HTTP/1.1 204 No Content\r\n"
                                "Access-Control-Allow-Origin: http://localhost:1420\r\n"
                                "Access-Control-Allow-Private-Network: true\r\n"
                                "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
                                "Access-Control-Allow-Headers: content-type\r\n"
                                "Access-Control-Max-Age: 600\r\n"
                                "Vary: Origin, Access-Control-Request-Private-Network\r\n"
                                "Content-Length: 0\r\n"
                                "Connection: close\r\n\r\n";
// Shared by refused preflights and by status page requests with a foreign Host. A refused
// websocket upgrade answers differently: its 403 carries a body.
const std::string REFUSED_403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The order of the members matters: the server's initialiser reads home.path(), so home has to be
// built first. Destruction runs the other way round, so the server goes before its directory does.
struct Endpoint
{
    tovel_test::TempDir home;
    ws_test::Server server { home.path().string(), {} };

    // host_line is pasted in unchanged and must bring its own line end. Left empty, it gives a
    // request without a Host header.
    std::string get (const std::string& host_line = "")
    {
        return ws_test::exchange (server.port, "GET / HTTP/1.1\r\n" + host_line + "Accept: text/html\r\n\r\n");
    }
};

// Cuts after the first blank line, whose four characters are skipped. An answer without one gives
// an empty body, so a later search in it fails as a normal expectation instead of throwing.
std::string body_of (const std::string& answer)
{
    const auto end = answer.find ("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr (end + 4);
}
} // namespace

TEST (Preflight, AnswersByteForByte)
{
    Endpoint e;
    // Without a port every exchange below would fail for the same reason, so the test stops here.
    ASSERT_NE (e.server.port, 0);
    struct Case { const char* name; std::string request; std::string answer; };
    // Header names match in any case and the spaces around a value are dropped, but the origin
    // itself has to match exactly: a trailing slash or a scheme in capitals is refused. The
    // production case asks with Access-Control-Request-Method alone and still expects the
    // private-network header in its answer, so that header does not depend on being asked for.
    const std::vector<Case> cases = {
        { "allowed origin", "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1:47823\r\nOrigin: http://localhost:1420\r\n"
                            "Access-Control-Request-Private-Network: true\r\nAccess-Control-Request-Method: GET\r\n\r\n", ALLOWED_204 },
        { "lower-case header names and spaces around the value", "OPTIONS / HTTP/1.1\r\norigin:   http://localhost:1420  \r\n"
                                                                 "access-control-request-private-network: true\r\n\r\n", ALLOWED_204 },
        { "other development origin is echoed", "OPTIONS / HTTP/1.1\r\nOrigin: http://127.0.0.1:1420\r\n"
                                                "Access-Control-Request-Private-Network: true\r\n\r\n",
          std::regex_replace (ALLOWED_204, std::regex ("localhost"), "127.0.0.1") },
        { "production origin", "OPTIONS / HTTP/1.1\r\nOrigin: https://www." + std::string (production_host())
                                   + "\r\nAccess-Control-Request-Method: GET\r\n\r\n",
          std::regex_replace (ALLOWED_204, std::regex ("http://localhost:1420"), "https://www." + std::string (production_host())) },
        { "trailing slash", "OPTIONS / HTTP/1.1\r\nOrigin: http://localhost:1420/\r\nAccess-Control-Request-Method: GET\r\n\r\n", REFUSED_403 },
        { "scheme in capitals", "OPTIONS / HTTP/1.1\r\nOrigin: HTTP://localhost:1420\r\nAccess-Control-Request-Method: GET\r\n\r\n", REFUSED_403 },
        { "foreign origin", "OPTIONS / HTTP/1.1\r\nOrigin: https://evil.example\r\nAccess-Control-Request-Method: GET\r\n\r\n", REFUSED_403 },
        { "no origin", "OPTIONS / HTTP/1.1\r\nAccess-Control-Request-Method: GET\r\n\r\n", REFUSED_403 },
    };
    // One server answers all cases, each on a connection of its own. The log is searched after the
    // loop, when both an allowed and a refused preflight have been through.
    for (const auto& c : cases)
        EXPECT_EQ (ws_test::exchange (e.server.port, c.request), c.answer) << c.name;
    EXPECT_TRUE (e.server.saw ("[bridge] private-network preflight allowed"));
    // The refusal quotes the origin as the client sent it, which ties this line to the foreign
    // case.
    EXPECT_TRUE (e.server.saw ("[bridge] private-network preflight REFUSED for origin: https://evil.example"));
}

TEST (StatusPage, ServedToEverythingElse)
{
    Endpoint e;
    struct Case { const char* name; std::string request; };
    // None of these counts as a preflight or an upgrade, so each falls through to the page.
    // OPTIONS alone is not enough for a preflight, "Upgrade:websocket" is missed for want of the
    // space, and even a client that sends nothing gets the page.
    const std::vector<Case> cases = {
        { "plain GET", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n" },
        { "OPTIONS without Access-Control-Request- headers", "OPTIONS / HTTP/1.1\r\nOrigin: http://localhost:1420\r\n\r\n" },
        { "upgrade header without the space", "GET / HTTP/1.1\r\nUpgrade:websocket\r\nConnection: Upgrade\r\n\r\n" },
        { "not HTTP at all", "hello there\r\n\r\n" },
        { "silent client", "" },
    };
    for (const auto& c : cases)
    {
        const auto answer = ws_test::exchange (e.server.port, c.request);
        // The compared prefix stops before the number, since the length of the page is not fixed.
        EXPECT_TRUE (answer.starts_with ("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ")) << c.name;
        const auto body = body_of (answer);
        // The length is checked against the bytes that really arrived, so a cut body fails as well
        // as a wrong count. The line end in the search text matters: without it, a body of 120
        // bytes would also match a header saying 1200.
        EXPECT_NE (answer.find ("Content-Length: " + std::to_string (body.size()) + "\r\n"), std::string::npos) << c.name;
        EXPECT_NE (body.find ("<h1>Tovel Session Bridge</h1>"), std::string::npos) << c.name;
        EXPECT_NE (body.find ("<meta http-equiv='refresh' content='3'>"), std::string::npos) << c.name;
        EXPECT_NE (body.find ("v1.2.1 &middot; ws://127.0.0.1:"), std::string::npos) << c.name;
        EXPECT_NE (body.find ("<div class='eng'>Engine: "), std::string::npos) << c.name;
    }
}

TEST (StatusPage, AnsweredOnlyForALoopbackHost)
{
    Endpoint e;
    // The server's port is known only at run time, and a Host that names a port must name this
    // one.
    const auto port = std::to_string (e.server.port);
    struct Case { const char* name; std::string host; bool served; };
    // The port may be left out, and so may the whole header, but what is given must fit: the
    // loopback address with port 80 is refused although its host part is right. The host is
    // compared as a whole, so a longer name that merely begins with the loopback address is
    // refused too.
    const std::vector<Case> cases = {
        { "address and port", "Host: 127.0.0.1:" + port + "\r\n", true },
        { "name and port", "Host: localhost:" + port + "\r\n", true },
        { "address alone, as the port-holder probe sends it", "Host: 127.0.0.1\r\n", true },
        { "name in capitals", "Host: LOCALHOST:" + port + "\r\n", true },
        { "no Host header", "", true },
        { "a rebinding name", "Host: attacker.example:" + port + "\r\n", false },
        { "loopback name as a prefix", "Host: 127.0.0.1.attacker.example:" + port + "\r\n", false },
        { "another port", "Host: 127.0.0.1:80\r\n", false },
    };
    for (const auto& c : cases)
    {
        const auto answer = e.get (c.host);
        if (c.served)
            EXPECT_TRUE (answer.starts_with ("HTTP/1.1 200 OK")) << c.name;
        else
            EXPECT_EQ (answer, REFUSED_403) << c.name;
    }
}

TEST (StatusPage, ShowsTabsAndPairings)
{
    // Endpoint is not used here, because the pairings file has to be in the directory before the
    // server starts.
    tovel_test::TempDir home;
    const auto file = home.path() / ".config" / "TovelBridge" / "pairings.json";
    std::filesystem::create_directories (file.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the server can read the file.
    std::ofstream (file) << serialise_pairings ({ Pairing { std::string (32, 'a'), std::string (64, 'b'), "http://localhost:1420",
                                                            "<b>Bold</b> & co", 1, 2 } });
    ws_test::Server server (home.path().string());
    // Fetches a fresh page on each call, as the tab count changes during the test.
    const auto page = [&] { return body_of (ws_test::exchange (server.port, "GET / HTTP/1.1\r\n\r\n")); };

    auto body = page();
    EXPECT_NE (body.find ("<span class='wait'>Waiting for " + std::string (production_host()) + "\u2026</span>"), std::string::npos);
    EXPECT_NE (body.find ("<div class='row ok'>1 approved browser</div>"), std::string::npos);
    // The stored name holds markup and an ampersand; both must reach the page escaped, or a
    // browser's name could add elements to it.
    EXPECT_NE (body.find ("<div class='pair'><b>&lt;b&gt;Bold&lt;/b&gt; &amp; co</b><span class='dim'>http://localhost:1420</span></div>"),
               std::string::npos);

    // Kept in scope to the end of the test: the page counts open sessions, so the later "2 tabs"
    // needs this client still connected.
    ws_test::Client first (server.port);
    ASSERT_TRUE (first.upgraded()) << first.response;
    // A session is counted just after its upgrade completes; give it that moment.
    const auto shows = [&] (const std::string& text)
    {
        // Tries up to 50 times with 20 ms between, so a missing text fails after about one second
        // plus the time of the requests. The page requests use the same port but do not add to the
        // tab count.
        for (int i = 0; i < 50; ++i)
        {
            if (page().find (text) != std::string::npos)
                return true;
            std::this_thread::sleep_for (20ms);
        }
        return false;
    };
    EXPECT_TRUE (shows ("<span class='ok'>Connected — 1 tab</span>"));
    ws_test::Client second (server.port);
    ASSERT_TRUE (second.upgraded());
    EXPECT_TRUE (shows ("<span class='ok'>Connected — 2 tabs</span>"));
}

TEST (StatusPage, BodyWithoutPairings)
{
    // Calls the page builder directly with no tabs, no pairings, an engine text and a port, so
    // neither a server nor an engine is needed.
    const auto body = status_page_body ({ 0, {}, "MISSING — not found", 47823 });
    EXPECT_NE (body.find ("<div class='row'>No browsers approved yet.</div><div class='hint'>Open <b>" + std::string (production_host())
                          + "</b> — Tovel Bridge will ask you to allow it.</div>"),
               std::string::npos);
    EXPECT_NE (body.find ("<div class='eng'>Engine: MISSING — not found</div>"), std::string::npos);
    EXPECT_NE (body.find ("ws://127.0.0.1:47823"), std::string::npos);
    // Default pairings will do, since just their number is checked: two give the plural
    // "browsers", where the single pairing of the test above gave "browser".
    const auto two = status_page_body ({ 0, { Pairing {}, Pairing {} }, "/x/rackmond", 47823 });
    EXPECT_NE (two.find ("<div class='row ok'>2 approved browsers</div>"), std::string::npos);
}

TEST (RequestHead, ClassifiesAndReadsHeaders)
{
    // Header names are matched without regard to case.
    EXPECT_EQ (classify_head ("OPTIONS / HTTP/1.1\r\nACCESS-CONTROL-REQUEST-METHOD: GET\r\n\r\n"), RequestKind::preflight);
    // For an upgrade the value is matched without regard to case as well.
    EXPECT_EQ (classify_head ("GET / HTTP/1.1\r\nUPGRADE: WebSocket\r\n\r\n"), RequestKind::websocket);
    // The preflight header counts only together with the OPTIONS method; on a GET it changes
    // nothing.
    EXPECT_EQ (classify_head ("GET / HTTP/1.1\r\nAccess-Control-Request-Method: GET\r\n\r\n"), RequestKind::status_page);
    // Blanks around both the name and the value are dropped, and of two headers with the same name
    // the first wins, so "a" is read and not "b".
    EXPECT_EQ (head_header ("GET / HTTP/1.1\r\nX: 1\r\n Origin : a \r\nOrigin: b\r\n", "origin"), "a");
    // Lines that end in a bare line feed are read too, and tabs are trimmed like spaces.
    EXPECT_EQ (head_header ("GET / HTTP/1.1\nOrigin:\tb\t\n", "Origin"), "b");
    // A missing header reads as an empty string, not as an error.
    EXPECT_EQ (head_header ("GET / HTTP/1.1\r\n\r\n", "origin"), "");
    // The byte ff cannot occur in UTF-8, so it becomes the replacement character U+FFFD, written
    // here as its three bytes. The valid two-byte sequence after it passes unchanged.
    EXPECT_EQ (head_text ("ok\xff\xc3\xa9"), "ok\xEF\xBF\xBD\xc3\xa9");
    EXPECT_EQ (head_text ("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD") << "overlong form";
    // The literals are split before "A" because A is a hex digit: written together, the escape
    // would run on and take it in. Two cut sequences of two bytes each give four marks, and the
    // "A" between them survives.
    EXPECT_EQ (head_text ("\xe2\x82" "A\xe2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD" "A\xEF\xBF\xBD\xEF\xBF\xBD")
        << "a cut sequence, inside the head or at its peeked end, gives one mark a byte";
}

TEST (Handshake, OriginRule)
{
    Endpoint e;
    struct Case { const char* name; std::string origin; bool admitted; };
    // The same exact comparison as for preflights: a trailing slash is enough to be refused, and
    // so is a missing origin.
    const std::vector<Case> cases = {
        { "development origin by address", "http://127.0.0.1:1420", true },
        { "development origin by name", "http://localhost:1420", true },
        { "production origin", "https://" + std::string (production_host()), true },
        { "production origin with www", "https://www." + std::string (production_host()), true },
        { "foreign origin", "https://evil.example", false },
        { "trailing slash", "http://localhost:1420/", false },
        { "no origin", "", false },
    };
    for (const auto& c : cases)
    {
        const auto port = e.server.port;
        // A plain socket is used because an accepted upgrade stays open; a helper that reads until
        // the close would sit waiting on it.
        const int fd = tovel_test::connectLoopback (port);
        // An empty origin leaves the whole header out instead of sending one without a value. The
        // last line end closes the head in both cases.
        tovel_test::writeAll (fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                  + (c.origin.empty() ? std::string() : "Origin: " + c.origin + "\r\n") + "\r\n");
        if (c.admitted)
        {
            // Twelve bytes are just the length of "HTTP/1.1 101", so the read ends as soon as the
            // status is there.
            const auto head = tovel_test::readBytes (fd, 12, 5s);
            EXPECT_EQ (head, "HTTP/1.1 101") << c.name;
        }
        else
        {
            // A refused upgrade is closed by the server, so here the answer can be read to its
            // end.
            const auto answer = ws_test::read_until_closed (fd);
            EXPECT_TRUE (answer.starts_with ("HTTP/1.1 403")) << c.name << ": " << answer;
            EXPECT_EQ (body_of (answer), "forbidden origin") << c.name;
        }
        ::close (fd);
    }
    // A refused upgrade leaves two lines in the log, one with the origin and one for the end of
    // the session.
    EXPECT_TRUE (e.server.saw ("[bridge] rejected origin: https://evil.example"));
    EXPECT_TRUE (e.server.saw ("[bridge] session ended: handshake: "));
}

TEST (AcceptLoop, SeventeenthConnectionIsClosed)
{
    Endpoint e;
    std::vector<int> idle;
    // Silent clients keep their connection threads peeking for about four seconds.
    for (int i = 0; i < 16; ++i)
    {
        idle.push_back (tovel_test::connectLoopback (e.server.port));
        ASSERT_GE (idle.back(), 0);
    }
    // Gives the accept loop time to take all sixteen, so that the next connection meets a full
    // house.
    std::this_thread::sleep_for (200ms);
    const int extra = tovel_test::connectLoopback (e.server.port);
    // Closing within one second shows that the connection was turned away at once: the silent
    // clients hold their places for about four seconds, so none of them can have made room yet.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ (ws_test::read_until_closed (extra, 3s), "") << "closed with no answer";
    EXPECT_LT (std::chrono::steady_clock::now() - started, 1s);
    ::close (extra);
    EXPECT_TRUE (e.server.saw ("[bridge] refusing connection: too many concurrent sessions"));

    // Once a connection thread ends, the next connection is served.
    ::shutdown (idle[0], SHUT_WR);
    // Shutting down the sending side ends the wait for a request, and a client that sent nothing
    // is served the page.
    EXPECT_TRUE (ws_test::read_until_closed (idle[0]).starts_with ("HTTP/1.1 200 OK"));
    bool served = false;
    // The place becomes free a little after the client sees the close, so up to 20 tries are made,
    // 100 ms apart. A try that comes too early gets an empty answer and simply counts as not
    // served.
    for (int i = 0; i < 20 && ! served; ++i)
    {
        std::this_thread::sleep_for (100ms);
        served = e.get().starts_with ("HTTP/1.1 200 OK");
    }
    EXPECT_TRUE (served);
    for (const int fd : idle)
        ::close (fd);
}

namespace
{
// The accept loop in this process with the peer's owner as a lookup gives it: a connection is
// answered only when its other end is this account's, which the loop checks before the
// connection takes a place.
TEST (AcceptLoop, OnlyConnectionsOfThisAccountAreAnswered)
{
    tovel_test::TempHome home;
    struct Case
    {
        const char* name;
        PeerOwnerLookup owner;
        const char* logged; // the refusal's line, or nullptr when the preflight is answered
    };
    // The first three lookups ignore the socket and return a fixed result, which lets one account
    // play all the parts; adding 1 to the own uid is enough to make it another account. The last
    // case runs the real lookup against a real connection.
    const Case cases[] = {
        { "this account", [] (int) -> std::optional<uid_t> { return ::geteuid(); }, nullptr },
        { "another account", [] (int) -> std::optional<uid_t> { return ::geteuid() + 1; },
          "[bridge] refused a connection from another account (uid " },
        { "an owner that cannot be found", [] (int) -> std::optional<uid_t> { return std::nullopt; },
          "[bridge] refused a connection whose owner could not be found" },
        { "the shipped lookup, this process connecting", tovel_session_lib::vst3_host::peer_owner, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Port 0 lets the system choose a free one, which listener_port then reads back.
        const auto listener = bind_listener (0);
        ASSERT_TRUE (listener.ok()) << listener.error();
        const auto port = listener_port (*listener);
        // Capturing starts before the thread does, so no line of the accept loop is missed.
        testing::internal::CaptureStdout();
        std::thread accept ([fd = *listener, owner = c.owner] { serve (fd, owner); });
        const auto answer = ws_test::exchange (port, "OPTIONS / HTTP/1.1\r\nOrigin: http://localhost:1420\r\n"
                                                     "Access-Control-Request-Private-Network: true\r\n\r\n");
        // Waits for the connection threads to end, so that they have written their lines before
        // the output is collected.
        tovel_test::eventually ([&] { return live_connections() == 0; }, 5s, 10ms);
        ::shutdown (*listener, SHUT_RDWR);
        ::close (*listener);
        // serve has to leave its loop for this to return, which is why the listener is shut down
        // and closed first.
        accept.join();
        const auto printed = testing::internal::GetCapturedStdout();
        if (c.logged == nullptr)
        {
            EXPECT_EQ (answer, ALLOWED_204);
            // The searched text is the common beginning of both refusal lines, so neither kind may
            // appear.
            EXPECT_EQ (printed.find ("[bridge] refused"), std::string::npos) << printed;
        }
        else
        {
            EXPECT_EQ (answer, "") << "closed with no answer";
            EXPECT_NE (printed.find (c.logged), std::string::npos) << printed;
        }
    }
}

// A flood of refused connections writes its first lines one by one and then one summary line an
// interval, which says how many were not logged.
TEST (AcceptLoop, RefusalsAreLoggedOneByOneUpToALimitThenCounted)
{
    using Clock = PeerRefusals::Clock;
    const auto start = Clock::now();
    PeerRefusals refusals;
    std::vector<std::string> logged;
    // Time is passed in as an offset from start, so the test covers whole intervals without
    // sleeping. One refusal can return no line, its own line, or a summary followed by its own
    // line.
    const auto refuse = [&] (int i, Clock::duration at)
    {
        for (auto& line : refusals.refused ("refusal " + std::to_string (i), start + at))
            logged.push_back (std::move (line));
    };
    // 25 refusals at 100 ms steps end at 2.4 s, well inside the first interval.
    for (int i = 0; i < 25; ++i)
        refuse (i, std::chrono::milliseconds (100 * i));
    ASSERT_EQ (logged.size(), REFUSAL_LINES);
    EXPECT_EQ (logged.back(), "refusal " + std::to_string (REFUSAL_LINES - 1));
    EXPECT_EQ (refusals.summary_due (start + REFUSAL_INTERVAL - 1ms), std::nullopt) << "the interval is not over";

    // The next refusal after the interval brings the summary first; a quiet accept loop asks for it.
    refuse (25, REFUSAL_INTERVAL + 1s);
    // The refusal at the interval plus 1 s adds two lines: the summary of the old interval and its
    // own line, the first of the new one.
    ASSERT_EQ (logged.size(), REFUSAL_LINES + 2);
    // 25 refusals less the 10 logged leave 15. The 11 s are the time really passed, not the
    // nominal interval of 10 s.
    EXPECT_EQ (logged[REFUSAL_LINES], "[bridge] refused 15 more connections of other accounts or unknown owners in the last 11 s, "
                                      "not logged one by one");
    EXPECT_EQ (logged.back(), "refusal 25");
    // Fourteen more in the interval that refusal 25 opened: nine fill it up to 10 lines and the
    // other five are just counted.
    for (int i = 26; i < 40; ++i)
        refuse (i, REFUSAL_INTERVAL + 2s);
    // Asked at 22 s, and the interval began at 11 s, so the summary again says 11 s. Here no new
    // refusal is needed to bring it out.
    EXPECT_EQ (refusals.summary_due (start + 2 * REFUSAL_INTERVAL + 2s),
               "[bridge] refused 5 more connections of other accounts or unknown owners in the last 11 s, not logged one by one");
    EXPECT_EQ (refusals.summary_due (start + 2 * REFUSAL_INTERVAL + 3s), std::nullopt) << "told once";

    // An interval whose refusals were all logged has no summary.
    refuse (40, 3 * REFUSAL_INTERVAL);
    EXPECT_EQ (refusals.summary_due (start + 5 * REFUSAL_INTERVAL), std::nullopt);
}

// Refused requests at full speed, each quoting what the client sent, against the accept loop in
// this process: the settings window's 50 warning lines keep the real warning logged before.
TEST (AcceptLoop, RefusalsAtFullSpeedLeaveARealWarningInTheList)
{
    tovel_test::TempHome home;
    const auto listener = bind_listener (0);
    ASSERT_TRUE (listener.ok()) << listener.error();
    const auto port = listener_port (*listener);
    std::thread accept ([fd = *listener] { serve (fd); });

    testing::internal::CaptureStdout();
    const std::string real = "[bridge] WARNING: asked for JACK / system, but the device did not start";
    // Logged before the flood, so it is the oldest line and the first to go if the refusals fill
    // the list.
    bridge::base::log_line (real);
    const auto started = std::chrono::steady_clock::now();
    // Long, but the requests still fit one peek of their head.
    const std::string origin = "https://" + std::string (1800, 'o') + ".example";
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ (ws_test::exchange (port, "OPTIONS / HTTP/1.1\r\nOrigin: " + origin + "\r\nAccess-Control-Request-Method: GET\r\n\r\n"),
                   REFUSED_403);
    // These are refused for their Host and the next group for the Origin of an upgrade, so each
    // place that logs a refusal gets its share.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE (ws_test::exchange (port, "GET / HTTP/1.1\r\nHost: " + origin + "\r\n\r\n").starts_with ("HTTP/1.1 403"));
    for (int i = 0; i < 20; ++i)
        ASSERT_FALSE (ws_test::Client (port, origin).upgraded());
    tovel_test::eventually ([&] { return live_connections() == 0; }, 5s, 10ms);
    (void) testing::internal::GetCapturedStdout();
    ::shutdown (*listener, SHUT_RDWR);
    ::close (*listener);
    accept.join();

    // Whole seconds, rounded down, hence the added 1 in the limit below: a run of 3.4 s counts as
    // 3 and allows 4 * 4 = 16 lines, against 340 refused requests.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds> (std::chrono::steady_clock::now() - started).count();
    const auto kept = bridge::base::warnings();
    const auto at = std::find (kept.begin(), kept.end(), real);
    ASSERT_NE (at, kept.end()) << "pushed out by the refusals";
    // Preflight, status page, origin and handshake refusals: one line a second from each place.
    EXPECT_LE (kept.end() - at - 1, 4 * (seconds + 1));
    // Begins at the real warning and covers each line after it. The client's origin is much longer
    // than 400 characters, so a line that quoted it in full would fail.
    for (auto line = at; line != kept.end(); ++line)
        EXPECT_LT (line->size(), 400u);
}
} // namespace
