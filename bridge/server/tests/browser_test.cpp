// A real browser pairs with the bridge: headless Chromium loads a page from the development origin,
// says hello, keeps the pairing and is recognised when it reconnects.
#include "bridge/server/protocol/pairing.h"

#include "browser_page.h"
#include "test_support/FileText.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{
// The page reports only through its title, which stays RUNNING until the script ends in PASS with
// the pairing id or FAIL with a reason. Every call of hello opens a socket of its own, takes the
// first message as the answer and closes, so the second hello reaches the bridge as a new
// connection. That one sends the id and secret read back from localStorage, and its answer must
// say connected without handing out a secret again.
constexpr const char* PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>RUNNING</title></head><body><script>
const port = new URLSearchParams(location.search).get('port');
function hello(args) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket('ws://127.0.0.1:' + port);
    ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd: 'hello', args }));
    ws.onmessage = (e) => { resolve(JSON.parse(e.data)); ws.close(); };
    ws.onerror = () => reject(new Error('socket error'));
  });
}
(async () => {
  try {
    const first = await hello({ version: 1, label: 'Headless Chromium' });
    if (!first.ok || !first.data.secret) throw new Error('no pairing: ' + JSON.stringify(first));
    localStorage.setItem('pairing', JSON.stringify({ id: first.data.pairingId, secret: first.data.secret }));
    const stored = JSON.parse(localStorage.getItem('pairing'));
    const again = await hello({ version: 1, pairingId: stored.id, secret: stored.secret, label: 'Headless Chromium' });
    if (!again.ok || again.data.connected !== true || 'secret' in again.data) throw new Error('not recognised: ' + JSON.stringify(again));
    document.title = 'PASS ' + stored.id;
  } catch (e) {
    document.title = 'FAIL ' + e.message;
  }
})();
</script></body></html>)HTML";

} // namespace

// The pairing id links the two ends: the page puts it in its title, and the test looks for the
// same id in the pairings file in the temporary home.
TEST (RealBrowser, PairsAndIsRecognised)
{
    if (! fs::exists (browser_test::CHROMIUM))
        GTEST_SKIP() << "chromium is not installed";
    tovel_test::TempDir home;
    ws_test::Server bridge (home.path().string());
    ASSERT_NE (bridge.port, 0);
    browser_test::PageServer pages (PAGE);
    ASSERT_TRUE (pages.listening()) << "port 1420 is taken";

    // The two words are the beginnings of the final titles PAGE can set, so a failed script is
    // reported with its reason too.
    const auto run = browser_test::run_page (home.path(), "http://localhost:1420/index.html?port=" + std::to_string (bridge.port),
                                             { "PASS", "FAIL" });
    const auto& title = run.title;
    ASSERT_TRUE (title.starts_with ("PASS ")) << "page title: " << title << "\nbrowser: " << run.browser_stderr;
    // "PASS " is five characters long, so a title of "PASS ab12" leaves "ab12".
    const auto pairing_id = title.substr (5);
    const auto text = tovel_test::read_file (home.path() / ".config" / "TovelBridge" / "pairings.json");
    const auto parsed = bridge::server::parse_pairings (text);
    ASSERT_TRUE (parsed.ok()) << text;
    const auto& stored = *parsed;
    // This has to be an ASSERT, because the lines below index the first entry and an empty list
    // has none.
    ASSERT_EQ (stored.size(), 1u) << "the second hello was recognised, not paired anew";
    EXPECT_EQ (stored[0].id, pairing_id);
    // An origin is scheme, host and port only, so the path and the port query of the page's
    // address are not part of it.
    EXPECT_EQ (stored[0].origin, "http://localhost:1420");
    EXPECT_EQ (stored[0].label, "Headless Chromium");
    EXPECT_TRUE (bridge.saw ("[bridge] pairing approved and stored"));
    EXPECT_TRUE (bridge.saw ("[bridge] browser disconnected"));
}

namespace
{
// A message over the limit is refused, and the page is told why in its close event.
constexpr const char* OVERSIZED_PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>RUNNING</title></head><body><script>
const port = new URLSearchParams(location.search).get('port');
const ws = new WebSocket('ws://127.0.0.1:' + port);
ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd: 'hello', args: { version: 1, label: 'Headless Chromium' } }));
ws.onmessage = (e) => {
  if (JSON.parse(e.data).id === 1) ws.send('{"id":2,"cmd":"x","pad":"' + 'a'.repeat(9 * 1024 * 1024) + '"}');
  else document.title = 'DONE answered ' + e.data;
};
ws.onclose = (e) => { document.title = 'DONE ' + e.code + ' ' + e.reason; };
</script></body></html>)HTML";
} // namespace

// The page says hello first and sends the big message only once answer 1 is in. Its padding alone
// is 9 * 1024 * 1024 = 9437184 bytes, above the limit of 8388608. If the bridge answered that
// message, the title would become "DONE answered ..." and the exact comparison below would fail.
TEST (RealBrowser, IsToldWhyAnOversizedMessageEndedItsConnection)
{
    if (! fs::exists (browser_test::CHROMIUM))
        GTEST_SKIP() << "chromium is not installed";
    tovel_test::TempDir home;
    ws_test::Server bridge (home.path().string());
    ASSERT_NE (bridge.port, 0);
    browser_test::PageServer pages (OVERSIZED_PAGE);
    ASSERT_TRUE (pages.listening()) << "port 1420 is taken";

    const auto run = browser_test::run_page (home.path(), "http://localhost:1420/index.html?port=" + std::to_string (bridge.port),
                                             { "DONE" });
    // 1009 is the WebSocket close code for a message too big to process. The same sentence is
    // expected in the close reason and in the bridge's log.
    EXPECT_EQ (run.title, "DONE 1009 message of more than 8388608 bytes is over the limit") << "browser: " << run.browser_stderr;
    EXPECT_TRUE (bridge.saw ("[bridge] session ended: read: message of more than 8388608 bytes is over the limit"));
}
