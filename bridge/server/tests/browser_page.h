/*
 * Serves one HTML page on loopback port 1420 and drives headless Chromium until the page's title
 * reports a result. PageServer answers requests on a thread of its own, while run_page starts the
 * browser, learns its DevTools port from a file in the profile and asks page_titles again and
 * again until a title matches or the time is up. The two halves share no state, so a test has to
 * construct the server first, check listening(), and keep it alive until run_page has returned.
 */
#pragma once
// Headless Chromium on a test page served from the development origin http://localhost:1420: the
// page server, and a run that waits for the page to put its verdict in its title.

#include "test_support/ChildProcess.h"
#include "test_support/bridge/ws_test_client.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace browser_test
{
using namespace std::chrono_literals;

inline constexpr const char* CHROMIUM = "/usr/bin/chromium";

/** Serves one page as /index.html on the development origin's port, over IPv4 and (when it can)
    IPv6. Tests that serve pages take turns: the port is waited for while another test holds it. */
class PageServer
{
public:
    // Blocks for up to `wait` while the port is taken, trying again every 200 ms. Running out of
    // time does not throw; the caller learns of it from listening().
    explicit PageServer (std::string page, std::chrono::seconds wait = 180s) : page (std::move (page))
    {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;)
        {
            listen_on (AF_INET);
            // The clock is looked at after the attempt, so even a wait of zero tries once.
            if (ipv4 || std::chrono::steady_clock::now() >= until)
                break;
            std::this_thread::sleep_for (200ms);
        }
        listen_on (AF_INET6);
        // Started last, because run() reads the socket list without a lock and the list must not
        // change any more.
        if (! sockets.empty())
            worker = std::thread ([this] { run(); });
    }
    ~PageServer()
    {
        // The worker notices the flag after its current poll or client. It is joined before the
        // sockets are closed, so it can't poll a descriptor that is closed or already reused.
        stopping = true;
        if (worker.joinable())
            worker.join();
        for (const int fd : sockets)
            ::close (fd);
    }
    // IPv6 alone does not count; with it IPv4 is a bonus.
    bool listening() const { return ! sockets.empty() && ipv4; }

private:
    void listen_on (int family)
    {
        const int fd = ::socket (family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Address reuse lets a new server bind while connections of an earlier one linger in
        // TIME_WAIT. On Linux the bind still fails while another socket listens there, which is
        // what makes tests take turns.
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
        // A failed socket() ends here too, since bind refuses -1. Nothing is recorded on failure,
        // so the constructor can simply call again.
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
            // The 100 ms limit bounds how long an idle worker overlooks the stop flag. Time-outs
            // and interrupted polls both go back to check it.
            if (::poll (polls.data(), polls.size(), 100) <= 0)
                continue;
            for (const auto& p : polls)
            {
                if ((p.revents & POLLIN) == 0)
                    continue;
                const int client = ::accept4 (p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    continue;
                // Collects the request up to the blank line that ends its head. A client that
                // sends nothing leaves this empty and gets the 404 below.
                std::string request;
                while (request.find ("\r\n\r\n") == std::string::npos)
                {
                    const auto more = tovel_test::readBytes (client, 1, 2s);
                    if (more.empty())
                        break;
                    request += more;
                }
                // Only the start is compared, so /index.html?x=1 gets the page as well, while
                // /favicon.ico gets a 404 with an empty body.
                const bool found = request.starts_with ("GET /index.html");
                const std::string body = found ? page : "";
                tovel_test::writeAll (client, std::string (found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n")
                                                  + "Content-Type: text/html; charset=utf-8\r\nContent-Length: "
                                                  + std::to_string (body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                ::shutdown (client, SHUT_WR);
                // Waits for the client to close first: closing a socket with unread input can
                // reset the connection and cost the client the end of the page.
                ws_test::read_until_closed (client, 500ms);
                ::close (client);
            }
        }
    }

    std::string page;
    std::vector<int> sockets;
    bool ipv4 = false;
    // Atomic because the destructor sets it on one thread while the worker reads it on another.
    std::atomic<bool> stopping { false };
    std::thread worker;
};

/** The titles of the browser's pages, through the DevTools protocol's target list. */
inline std::vector<std::string> page_titles (std::uint16_t devtools_port)
{
    const int fd = tovel_test::connectLoopback (devtools_port);
    // An empty list is also the answer when nothing can be read yet; run_page just asks again.
    if (fd < 0)
        return {};
    tovel_test::writeAll (fd, "GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (devtools_port)
                                  + "\r\nConnection: close\r\n\r\n");
    std::string answer;
    // npos stands for a length not yet known, so the loop goes on until the head has arrived and
    // gives one.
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
            // The header must lie before the blank line, so the same words in the body don't
            // count. With the head ending at offset 100 and a Content-Length of 250, wanted
            // becomes 100 + 4 + 250 = 354.
            if (length != std::string::npos && length < end)
                wanted = end + 4 + std::stoul (answer.substr (length + 16));
        }
    }
    ::close (fd);
    std::vector<std::string> titles;
    const auto end = answer.find ("\r\n\r\n");
    if (end == std::string::npos)
        return titles;
    // Parsing without exceptions turns an answer that was cut short into a discarded value, which
    // fails the array check.
    const auto targets = nlohmann::json::parse (answer.substr (end + 4), nullptr, false);
    if (! targets.is_array())
        return titles;
    for (const auto& target : targets)
        if (target.value ("type", "") == "page")
            titles.push_back (target.value ("title", ""));
    return titles;
}

/** What a page run ended with: its last title, and the browser's stderr. */
struct PageRun
{
    // Set only when a title begins with a verdict; it is empty when the time ran out.
    std::string title;
    std::string browser_stderr;
};

/** Opens the URL in headless Chromium with its profile under `home` and waits (up to the
    time-out) for a title that begins with one of the verdicts. */
inline PageRun run_page (const std::filesystem::path& home, const std::string& url,
                         const std::vector<std::string>& verdicts, std::chrono::seconds timeout = 60s)
{
    // `home` should be new for each run, as a port file left in the profile by an earlier browser
    // could be taken for this one's.
    const auto profile = home / "chromium-profile";
    tovel_test::ChildProcess browser ({ CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                        "--user-data-dir=" + profile.string(),
                                        "--remote-debugging-port=0", url },
                                      { "HOME=" + home.string() });
    const auto done = [&] (const std::string& t)
    {
        for (const auto& v : verdicts)
            if (t.starts_with (v))
                return true;
        return false;
    };
    std::uint16_t devtools = 0;
    PageRun run;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until && ! done (run.title))
    {
        std::this_thread::sleep_for (200ms);
        if (devtools == 0)
        {
            // Port 0 on the command line lets Chromium pick a free port, which it writes as the
            // first line of this file. Until that can be read, the port stays 0 and the next round
            // tries again.
            std::ifstream active (profile / "DevToolsActivePort");
            int port = 0;
            if (active >> port)
                devtools = static_cast<std::uint16_t> (port);
            continue;
        }
        for (const auto& t : page_titles (devtools))
            if (done (t))
                run.title = t;
    }
    // Asks the browser to quit and kills it only if it is still there after 10 seconds. Its stderr
    // is read afterwards, to include what it printed while shutting down.
    browser.kill (SIGTERM);
    if (! browser.wait (10s))
        browser.kill (SIGKILL);
    run.browser_stderr = browser.stderrText();
    return run;
}
} // namespace browser_test
