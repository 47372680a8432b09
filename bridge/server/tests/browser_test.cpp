// A real browser pairs with the bridge: headless Chromium loads a page from the development origin,
// says hello, keeps the pairing and is recognised when it reconnects.
#include "bridge/server/pairing.h"

#include "test_support/ChildProcess.h"
#include "test_support/TempHome.h"
#include "ws_test_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{
constexpr const char* CHROMIUM = "/usr/bin/chromium";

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

// Serves the test page on the development origin's port, over IPv4 and (when it can) IPv6.
class PageServer
{
public:
    PageServer()
    {
        listen_on (AF_INET);
        listen_on (AF_INET6);
        if (! sockets.empty())
            worker = std::thread ([this] { run(); });
    }
    ~PageServer()
    {
        stopping = true;
        if (worker.joinable())
            worker.join();
        for (const int fd : sockets)
            ::close (fd);
    }
    bool listening() const { return ! sockets.empty() && ipv4; }

private:
    void listen_on (int family)
    {
        const int fd = ::socket (family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt (fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof (on));
        int bound = -1;
        if (family == AF_INET)
        {
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_port = htons (1420);
            a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            bound = ::bind (fd, reinterpret_cast<sockaddr*> (&a), sizeof (a));
        }
        else
        {
            ::setsockopt (fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof (on));
            sockaddr_in6 a {};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons (1420);
            a.sin6_addr = in6addr_loopback;
            bound = ::bind (fd, reinterpret_cast<sockaddr*> (&a), sizeof (a));
        }
        if (bound != 0 || ::listen (fd, 16) != 0)
        {
            ::close (fd);
            return;
        }
        sockets.push_back (fd);
        ipv4 = ipv4 || family == AF_INET;
    }

    void run()
    {
        while (! stopping)
        {
            std::vector<pollfd> polls;
            for (const int fd : sockets)
                polls.push_back ({ fd, POLLIN, 0 });
            if (::poll (polls.data(), polls.size(), 100) <= 0)
                continue;
            for (const auto& p : polls)
            {
                if ((p.revents & POLLIN) == 0)
                    continue;
                const int client = ::accept4 (p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    continue;
                std::string request;
                while (request.find ("\r\n\r\n") == std::string::npos)
                {
                    const auto more = tovel_test::readBytes (client, 1, 2s);
                    if (more.empty())
                        break;
                    request += more;
                }
                const bool page = request.starts_with ("GET /index.html");
                const std::string body = page ? PAGE : "";
                tovel_test::writeAll (client, std::string (page ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n")
                                                  + "Content-Type: text/html; charset=utf-8\r\nContent-Length: "
                                                  + std::to_string (body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                ::shutdown (client, SHUT_WR);
                ws_test::read_until_closed (client, 500ms);
                ::close (client);
            }
        }
    }

    std::vector<int> sockets;
    bool ipv4 = false;
    std::atomic<bool> stopping { false };
    std::thread worker;
};

// The titles of the browser's pages, through the DevTools protocol's target list.
std::vector<std::string> page_titles (std::uint16_t devtools_port)
{
    const int fd = tovel_test::connectLoopback (devtools_port);
    if (fd < 0)
        return {};
    tovel_test::writeAll (fd, "GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (devtools_port)
                                  + "\r\nConnection: close\r\n\r\n");
    std::string answer;
    std::size_t wanted = std::string::npos;
    while (answer.size() < wanted)
    {
        const auto more = tovel_test::readBytes (fd, 1, 2s);
        if (more.empty())
            break;
        answer += more;
        const auto end = answer.find ("\r\n\r\n");
        if (wanted == std::string::npos && end != std::string::npos)
        {
            const auto length = answer.find ("Content-Length: ");
            if (length != std::string::npos && length < end)
                wanted = end + 4 + std::stoul (answer.substr (length + 16));
        }
    }
    ::close (fd);
    std::vector<std::string> titles;
    const auto end = answer.find ("\r\n\r\n");
    if (end == std::string::npos)
        return titles;
    const auto targets = nlohmann::json::parse (answer.substr (end + 4), nullptr, false);
    if (! targets.is_array())
        return titles;
    for (const auto& target : targets)
        if (target.value ("type", "") == "page")
            titles.push_back (target.value ("title", ""));
    return titles;
}
} // namespace

TEST (RealBrowser, PairsAndIsRecognised)
{
    if (! fs::exists (CHROMIUM))
        GTEST_SKIP() << "chromium is not installed";
    tovel_test::TempDir home;
    ws_test::Server bridge (home.path().string());
    ASSERT_NE (bridge.port, 0);
    PageServer pages;
    ASSERT_TRUE (pages.listening()) << "port 1420 is taken";

    const auto profile = home.path() / "chromium-profile";
    tovel_test::ChildProcess browser ({ CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                        "--user-data-dir=" + profile.string(), "--remote-debugging-port=0",
                                        "http://localhost:1420/index.html?port=" + std::to_string (bridge.port) },
                                      { "HOME=" + home.path().string() });

    std::uint16_t devtools = 0;
    std::string title;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until && ! (title.starts_with ("PASS") || title.starts_with ("FAIL")))
    {
        std::this_thread::sleep_for (200ms);
        if (devtools == 0)
        {
            std::ifstream active (profile / "DevToolsActivePort");
            int port = 0;
            if (active >> port)
                devtools = static_cast<std::uint16_t> (port);
            continue;
        }
        for (const auto& t : page_titles (devtools))
            if (t.starts_with ("PASS") || t.starts_with ("FAIL"))
                title = t;
    }
    browser.kill (SIGTERM);
    if (! browser.wait (10s))
        browser.kill (SIGKILL);

    ASSERT_TRUE (title.starts_with ("PASS ")) << "page title: " << title << "\nbrowser: " << browser.stderrText();
    const auto pairing_id = title.substr (5);
    std::ifstream file (home.path() / ".config" / "TovelBridge" / "pairings.json");
    std::stringstream text;
    text << file.rdbuf();
    std::vector<bridge::server::Pairing> stored;
    ASSERT_TRUE (bridge::server::parse_pairings (text.str(), stored)) << text.str();
    ASSERT_EQ (stored.size(), 1u) << "the second hello was recognised, not paired anew";
    EXPECT_EQ (stored[0].id, pairing_id);
    EXPECT_EQ (stored[0].origin, "http://localhost:1420");
    EXPECT_EQ (stored[0].label, "Headless Chromium");
    EXPECT_TRUE (bridge.saw ("[bridge] pairing approved and stored"));
    EXPECT_TRUE (bridge.saw ("[bridge] browser disconnected"));
}
