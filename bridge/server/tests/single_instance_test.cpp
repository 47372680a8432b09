// Two bridges in one private network and one HOME: the second launch hands its request to the
// first over lifecycle.sock, and the port's holder is told apart when nobody answers there.
#include "test_support/bridge/bridge_run.h"
#include "test_support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace
{
using namespace bridge_run;

// The tests run a build copy outside both folders, which is also why hand-overs below log that the
// active process is not the installed copy and the socket answers UNINSTALLED.
const std::string NOT_INSTALLED_NOTICE = "The running Tovel Bridge is not the installed copy. Quit it, then open Tovel Bridge "
                                         "from its install folder (/opt/tovel-bridge or ~/.local/opt/tovel-bridge).";

// The inherited network is passed to each start, so the bridges of a test compete for the same
// loopback port. The home belongs to the BridgeRun: two starts from one run share a
// lifecycle.sock, two runs do not.
class SingleInstance : public SharedNetworkTest
{
};

TEST_F (SingleInstance, ASecondLaunchHandsItsRequestToTheFirst)
{
    BridgeRun run (Copy::Build);
    auto first = run.start_listening ({ "--startup" }, { .network = &network });
    ASSERT_TRUE (first);
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        std::string first_logs;
        std::vector<std::string> notices; // shown by either copy
    };
    // An empty first_logs means that there is no line to wait for in the first copy. The doubled
    // backslashes make the expected text hold a backslash and an n, not a line break.
    const Case cases[] = {
        { "a manual launch asks for the settings", {}, "[bridge] opening Settings from the menu-bar request", { NOT_INSTALLED_NOTICE } },
        { "--startup connects", { "--startup" }, "[bridge] routed Connect to the running Bridge", { NOT_INSTALLED_NOTICE } },
        { "a restart of a copy that is not installed only shows guidance", { "--restart-after-update" }, "",
          { NOT_INSTALLED_NOTICE,
            OUTSIDE_INSTALL_FOLDER + "\\n\\nInstall Tovel Bridge into ~/.local/opt/tovel-bridge or /opt/tovel-bridge, open that copy, "
                      "and use Restart after update there." } },
    };
    for (const auto& c : cases)
    {
        // Notices pile up over the cases, so each case looks only at those added after this count.
        // If the third case starts at 2, it waits for 2 + 2 = 4.
        const auto before = run.notices().size();
        auto second = run.start (c.args, { .network = &network });
        EXPECT_EQ (second->wait (10s), 0) << c.name;
        // Read after the exit, when the output is complete. The whole output must be this one
        // line, so an extra message fails as well.
        EXPECT_EQ (lines_of (second->readRemaining()),
                   std::vector<std::string> { "[bridge] routed the request, but the active process is not the installed copy" })
            << c.name;
        if (! c.first_logs.empty())
        {
            EXPECT_TRUE (wait_for_line (*first, c.first_logs)) << c.name;
        }
        // The two copies show theirs at the same time.
        tovel_test::eventually ([&] { return run.notices().size() >= before + c.notices.size(); }, 2s, 10ms);
        // The wait above may run out without failing by itself; the comparison below then reports
        // which notice is absent. Both sides are sorted because two processes write in no fixed
        // order.
        auto shown = run.notices();
        shown.erase (shown.begin(), shown.begin() + static_cast<long> (before));
        auto expected = c.notices;
        std::sort (shown.begin(), shown.end());
        std::sort (expected.begin(), expected.end());
        EXPECT_EQ (shown, expected) << c.name;
        EXPECT_TRUE (first->running()) << c.name;
    }

    const auto socket = run.support() / "lifecycle.sock";
    struct Exchange
    {
        const char* name;
        std::string sent;
        bool end_sending;
        std::string answer;
    };
    // A request is a lower-case word ended by a bare line feed. Whatever else arrives is answered
    // INVALID once it cannot become one: at the line feed, at the client's end of sending, or at
    // 48 bytes, where the answer comes although the client neither ended the line nor stopped
    // sending. A client that sends nothing gets no answer at all.
    const Exchange exchanges[] = {
        { "quit to a copy that is not installed is refused", "quit\n", false, "REFUSED\n" },
        { "a request in capitals", "QUIT\n", false, "INVALID\n" },
        { "a carriage return before the line feed", "quit\r\n", false, "INVALID\n" },
        { "no line feed before the client ends", "quit", true, "INVALID\n" },
        { "48 bytes without a line feed", std::string (48, 's'), false, "INVALID\n" },
        { "nothing sent: no answer", "", false, "" },
    };
    for (const auto& e : exchanges)
        EXPECT_EQ (control_exchange (socket, e.sent, e.end_sending), e.answer) << e.name;
    EXPECT_TRUE (first->running()) << "the refused quit queued nothing";

    // lstat looks at the path itself, so a link to a socket would not pass. The mask 0777 keeps
    // only the permission bits: the owner alone may use the socket (0600) and enter its folder
    // (0700).
    struct stat info {};
    ASSERT_EQ (::lstat (socket.c_str(), &info), 0);
    EXPECT_TRUE (S_ISSOCK (info.st_mode));
    EXPECT_EQ (info.st_mode & 0777, 0600u);
    ASSERT_EQ (::lstat (run.support().c_str(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0700u);

    first->kill (SIGTERM);
    EXPECT_EQ (first->wait (10s), 0);
    EXPECT_FALSE (fs::exists (socket)) << "the loop's end removes the socket";
}

// A second launch that finds the endpoint is never refused by it: the socket appears already
// listening (a bound socket that does not listen yet refuses, and the launch would wrongly take the
// first for an older bridge), and nothing of how it was made is left beside it.
TEST_F (SingleInstance, TheEndpointAnswersFromTheMomentItExists)
{
    BridgeRun run (Copy::Build);
    const auto socket = run.support() / "lifecycle.sock";
    std::atomic<bool> stop { false };
    std::atomic<int> refused { -1 }; // the first connect's errno once the path exists, 0 for none
    // Started before the bridge and polling without a pause, to catch the socket as soon as its
    // path appears. It makes one attempt and ends, because a later connect that succeeds would
    // hide an early refusal.
    std::thread watcher ([&] {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf (address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        while (! stop)
        {
            struct stat info {};
            if (::lstat (socket.c_str(), &info) != 0)
                continue;
            const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool connected = ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof address) == 0;
            // errno is taken before the close below, which could overwrite it.
            refused = connected ? 0 : errno;
            ::close (fd);
            return;
        }
    });
    // The result is checked only after the join further down. Returning from the test with the
    // thread still joinable would terminate the whole program.
    auto first = run.start_listening ({ "--startup" }, { .network = &network });
    // The watcher may be behind on a busy machine.
    (void) tovel_test::eventually ([&] { return refused.load() != -1; }, 5s, 10ms);
    // Ends the watcher if the path never appeared. It would otherwise spin for good and the join
    // would not return.
    stop = true;
    watcher.join();
    ASSERT_TRUE (first);
    // Also fails when the value is still -1, that is, when the watcher never saw the path.
    EXPECT_EQ (refused.load(), 0) << "the endpoint refused a connection: " << std::strerror (refused.load());
    // rfind from position 0 matches only at the start of the name. The dot at the end of the
    // prefix lets lifecycle.sock itself pass and catches names such as lifecycle.sock.x.
    for (const auto& entry : fs::directory_iterator (run.support()))
        EXPECT_EQ (entry.path().filename().string().rfind ("lifecycle.sock.", 0), std::string::npos) << entry.path();
    first->kill (SIGTERM);
    EXPECT_EQ (first->wait (10s), 0);
}

// One slow client used to hold the server for up to 48 x 500 ms, one byte at a time, while the
// second launch's own read gave up after 700 ms.
TEST_F (SingleInstance, ASlowClientDoesNotHoldUpASecondLaunch)
{
    BridgeRun run (Copy::Build);
    auto first = run.start_listening ({ "--startup" }, { .network = &network });
    ASSERT_TRUE (first);
    const auto socket = run.support() / "lifecycle.sock";

    std::atomic<bool> stop { false };
    // Sends one byte each 100 ms and no line feed, so the request stays unfinished for about 4 s.
    // The 40 bytes stay below the 48 at which the server would answer INVALID and be done with
    // this client.
    std::thread trickle ([&] {
        const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf (address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        if (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof address) == 0)
            for (int i = 0; i < 40 && ! stop; ++i)
            {
                // MSG_NOSIGNAL turns a connection closed by the bridge into an error return.
                // Without it SIGPIPE would end the test program.
                if (::send (fd, "s", 1, MSG_NOSIGNAL) != 1)
                    break;
                std::this_thread::sleep_for (100ms);
            }
        ::close (fd);
    });
    // Gives the slow client time to connect and send about three bytes, so that it is already
    // being served when the second launch arrives.
    std::this_thread::sleep_for (300ms);
    auto second = run.start ({ "--startup" }, { .network = &network });
    EXPECT_EQ (second->wait (10s), 0);
    EXPECT_EQ (lines_of (second->readRemaining()),
               std::vector<std::string> { "[bridge] routed the request, but the active process is not the installed copy" });
    EXPECT_TRUE (wait_for_line (*first, "[bridge] routed Connect to the running Bridge"));
    // Lets the thread leave after its current pause instead of sending the rest of its 40 bytes.
    stop = true;
    trickle.join();
    first->kill (SIGTERM);
    EXPECT_EQ (first->wait (10s), 0);
}

// One moment at the descriptor limit used to end the endpoint for good: a second launch then
// found nobody on the socket and took the running copy for an older bridge.
TEST_F (SingleInstance, AMomentOutOfDescriptorsPasses)
{
    BridgeRun run (Copy::Build);
    auto first = run.start_listening ({ "--startup" }, { .network = &network });
    ASSERT_TRUE (first);
    const auto socket = run.support() / "lifecycle.sock";
    // The socket's file is there from its bind on, a moment before it listens.
    ASSERT_TRUE (tovel_test::eventually ([&] { return control_exchange (socket, "connect\n") == "UNINSTALLED\n"; }, 5s, 20ms));
    ASSERT_TRUE (wait_for_line (*first, "[bridge] routed Connect to the running Bridge"));

    // No descriptor can be made in the bridge while its limit is 0; those it has stay open.
    rlimit before {};
    ASSERT_EQ (::prlimit (first->pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    // Only the soft limit goes to 0. The hard limit is kept because an unprivileged process could
    // not raise it again, and the old value has to be restored below.
    const rlimit none { 0, before.rlim_max };
    ASSERT_EQ (::prlimit (first->pid(), RLIMIT_NOFILE, &none, nullptr), 0);
    std::string answer;
    // Needs its own thread because the exchange waits for an answer that cannot come yet. The
    // kernel completes the connect from the listen queue, so the client gets in line even while
    // the bridge cannot accept. The limit applies to the bridge's process alone, so the test can
    // still open sockets.
    std::thread waiting ([&] { answer = control_exchange (socket, "connect\n"); });
    // Kept in a variable and asserted later: returning here would leave the limit at 0 and the
    // thread unjoined.
    const bool hit = wait_for_line (*first, "[bridge] lifecycle endpoint cannot take a connection for now: Too many open files "
                                            "(os error 24) \u2014 trying again");
    // Keeps the limit at 0 after the first failure was logged, so the endpoint has to last through
    // a stretch of time and not just one failed accept.
    std::this_thread::sleep_for (500ms);
    ASSERT_EQ (::prlimit (first->pid(), RLIMIT_NOFILE, &before, nullptr), 0);
    waiting.join();
    // Checked before the answer, since a client served without the limit being met would prove
    // nothing. The join above also makes it possible to read answer without a lock.
    ASSERT_TRUE (hit) << "the accept never met the limit (the client got: " << answer << ")\n" << run.log();
    EXPECT_EQ (answer, "UNINSTALLED\n") << "the client that waited through it is served";
    EXPECT_TRUE (wait_for_line (*first, "[bridge] lifecycle endpoint takes connections again (it could not for a while: "
                                        "Too many open files (os error 24))"));

    auto second = run.start ({ "--startup" }, { .network = &network });
    EXPECT_EQ (second->wait (10s), 0);
    EXPECT_EQ (lines_of (second->readRemaining()),
               std::vector<std::string> { "[bridge] routed the request, but the active process is not the installed copy" });
    EXPECT_EQ (run.log().find ("lifecycle endpoint stopped"), std::string::npos) << run.log();
    first->kill (SIGTERM);
    EXPECT_EQ (first->wait (10s), 0);
}

TEST_F (SingleInstance, TheControlChannelAtStart)
{
    const std::string refused = "refusing to replace a lifecycle path that is not this user's socket";
    struct Case
    {
        const char* name;
        // A null pointer selects the case of the killed copy, which needs a real bridge run and
        // not just a file put in place.
        void (*prepare) (const fs::path& socket);
        std::string error; // empty: the bridge starts and serves the socket
    };
    const Case cases[] = {
        { "a socket left by a copy that was killed is replaced", nullptr, "" },
        { "a regular file is not replaced", [] (const fs::path& s) { std::ofstream (s) << "x"; }, refused },
        { "a link is not followed", [] (const fs::path& s) { fs::create_symlink ("/tmp", s); }, refused },
    };
    for (const auto& c : cases)
    {
        // A new run for each case gives it a home of its own, so what one case leaves at the
        // socket path cannot reach the next.
        BridgeRun run (Copy::Build);
        const auto socket = run.support() / "lifecycle.sock";
        if (c.prepare == nullptr)
        {
            auto killed = run.start_listening ({ "--startup" }, { .network = &network });
            ASSERT_TRUE (killed);
            // SIGKILL cannot be handled, so the bridge has no chance to remove its socket as it
            // does after SIGTERM. The assertion below makes sure that the stale file is really
            // there.
            killed->kill (SIGKILL);
            killed->wait();
            ASSERT_TRUE (fs::exists (fs::symlink_status (socket))) << c.name;
        }
        else
        {
            // No bridge has run in this home yet, so the folder that will hold the path must be
            // made first.
            fs::create_directories (run.support());
            c.prepare (socket);
        }
        auto bridge = run.start ({ "--startup" }, { .network = &network });
        if (! c.error.empty())
        {
            // The launch gives up with exit code 0 even though it could not start; the failure
            // shows only in the log and the notice.
            EXPECT_EQ (bridge->wait (10s), 0) << c.name;
            EXPECT_EQ (lines_of (run.log()).back(), "[bridge] could not start the single-instance control channel: " + c.error) << c.name;
            EXPECT_EQ (run.notices(), std::vector<std::string> { "Tovel Bridge could not create its private single-instance "
                                                                 "control channel. Check permissions on its configuration "
                                                                 "folder and try again." })
                << c.name;
            continue;
        }
        EXPECT_TRUE (wait_for_line (*bridge, "listening on ws://127.0.0.1:47823")) << c.name;
        std::string answer;
        // Tries again only while nobody accepts, at most 100 times with 20 ms between, about 2 s.
        // Any real answer, even a wrong one, ends the loop and is judged below.
        for (int i = 0; i < 100 && (answer = control_exchange (socket, "connect\n")) == "<no connection>"; ++i)
            std::this_thread::sleep_for (20ms);
        EXPECT_EQ (answer, "UNINSTALLED\n") << c.name;
        EXPECT_TRUE (wait_for_line (*bridge, "[bridge] routed Connect to the running Bridge")) << c.name;
        bridge->kill (SIGTERM);
        EXPECT_EQ (bridge->wait (10s), 0) << c.name;
    }
}

TEST_F (SingleInstance, WhoHoldsThePort)
{
    const std::string other_notice = "Tovel Bridge could not start because port 47823 is held by another application.\\n\\n"
                                     "Tovel Bridge left that process untouched. Close the application yourself or choose "
                                     "another port for your local test. See bridge.log for details.";
    const std::string older_notice =
        "An older Tovel Bridge is already running and does not have the new menu-bar Quit control.\\n\\n"
        "Open your system monitor, select the tovel-bridge process and end it. If it will not close, kill it. Then "
        "reopen Tovel Bridge from its install folder. This only stops Tovel Bridge; leave other audio applications "
        "alone. Your browser pairings and project files are preserved.";

    // A bridge of another account's folder holds the port and has no socket in this one: it
    // answers as an older bridge would.
    {
        // Two runs, so two homes, on one network: the second bridge finds no socket in its own
        // folder and meets the first only at the port.
        BridgeRun older (Copy::Build);
        auto holder = older.start_listening ({ "--startup" }, { .network = &network });
        ASSERT_TRUE (holder);
        BridgeRun run (Copy::Build);
        auto bridge = run.start ({ "--startup" }, { .network = &network });
        // A port held by another bridge ends the launch with 0, whereas the foreign program
        // further down makes it end with 3.
        EXPECT_EQ (bridge->wait (10s), 0);
        EXPECT_EQ (lines_of (run.log()).back(), "bind 127.0.0.1:47823 failed (Address already in use (os error 98)) \u2014 "
                                                "another Tovel Bridge holds the port");
        EXPECT_EQ (run.notices(), std::vector<std::string> { older_notice });
        holder->kill (SIGTERM);
        EXPECT_EQ (holder->wait (10s), 0);
    }
    // Another service that answers with a banner of its own.
    {
        // Declared outside the inner block because the answering thread and the final close still
        // need it after the network has been left.
        int listener = -1;
        {
            // A socket stays in the network it was created in, so only its setup has to happen
            // inside; accepting works from outside afterwards.
            tovel_test::PrivateNetwork::Inside inside (network);
            listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt (listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons (47823);
            address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            ASSERT_EQ (::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof address), 0);
            ASSERT_EQ (::listen (listener, 4), 0);
        }
        std::thread answer ([listener] {
            pollfd p { listener, POLLIN, 0 };
            // The wait is limited to 10 s so that the join below returns even if the bridge never
            // connects. Once poll reports a connection, the accept has one to take.
            if (::poll (&p, 1, 10000) != 1)
                return;
            const int fd = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
            (void) tovel_test::readBytes (fd, 54, 2s);
            // The log is expected to quote just "SSH-2.0-test": the control byte is dropped and
            // the second line is left out, so a foreign banner cannot break up the log line.
            tovel_test::writeAll (fd, "SSH-2.0-test\x01\r\nmore\r\n");
            ::close (fd);
        });
        BridgeRun run (Copy::Build);
        auto bridge = run.start ({ "--startup" }, { .network = &network });
        EXPECT_EQ (bridge->wait (10s), 3);
        EXPECT_EQ (lines_of (run.log()).back(),
                   "FATAL: port 47823 is held by another program (answered by: SSH-2.0-test) \u2014 Tovel Bridge cannot start");
        EXPECT_EQ (run.notices(), std::vector<std::string> { other_notice });
        // The thread uses the listener, so it has to finish before the descriptor is closed.
        answer.join();
        ::close (listener);
    }
}
} // namespace
