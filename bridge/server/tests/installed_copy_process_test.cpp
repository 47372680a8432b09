// The installed copy in a temporary HOME's ~/.local/opt/tovel-bridge: stopped by
// --shutdown-owned from another process, and replaced by a new process after an update.
#include "test_support/bridge/bridge_run.h"
#include "test_support/bridge/ws_test_client.h"
#include "test_support/Eventually.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <regex>
#include <sys/stat.h>

namespace
{
using namespace bridge_run;

// Without the final line feed, which the comparisons add.
const std::string NOT_RUNNING = "Tovel Bridge is not running on port 47823.";

// Bridges and their helper processes run in the fixture's private network, so the fixed port 47823
// does not clash with a bridge on the machine itself. The blocks and cases share that network, so
// each has to free the port before the next one starts.
class InstalledCopyProcess : public SharedNetworkTest
{
protected:
    /** Runs --shutdown-owned from another process of the same HOME; its exit code, output and errors. */
    tovel_test::RunResult shutdown_owned (BridgeRun& run)
    {
        auto child = run.start ({ "--shutdown-owned" }, { .network = &network });
        tovel_test::RunResult result;
        // A child that does not end within 20 seconds gives -1, which matches neither the 0 nor
        // the 2 the tests expect.
        result.exitCode = child->wait (20s).value_or (-1);
        result.out = child->readRemaining();
        result.err = child->stderrAll();
        return result;
    }
};

// File number of what the path leads to, links followed, or 0 if it cannot be read. Two unreadable
// paths would compare equal, so at least one side of a comparison should be known to exist.
ino_t inode_of (const fs::path& path)
{
    struct stat info {};
    return ::stat (path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A full Quit from outside: the helper's answer, the bridge's own exit code, the order of its log
// lines and the removal of its socket all have to agree.
TEST_F (InstalledCopyProcess, ShutdownOwnedQuitsItWithItsEngines)
{
    BridgeRun run (Copy::Installed);
    auto bridge = run.start_listening ({ "--startup" }, { .validation = true, .network = &network });
    ASSERT_TRUE (bridge);
    {
        // Declared before the client, so the client is closed first while the thread is still
        // inside the private network.
        tovel_test::PrivateNetwork::Inside inside (network);
        ws_test::Client page (47823);
        ASSERT_TRUE (page.upgraded()) << page.response;
        EXPECT_NE (page.request (R"({"cmd":"hello","id":1,"args":{"version":1}})").find (R"("ok":true)"), std::string::npos);
        // Starting the master gives the Quit below an engine to shut down; without it the "engine
        // down" line would prove little.
        EXPECT_EQ (page.request (R"({"cmd":"vst3_master_start","id":2,"args":{"sampleRate":48000}})"), R"({"data":null,"id":2,"ok":true})");
    }

    const auto stopped = shutdown_owned (run);
    EXPECT_EQ (stopped.exitCode, 0) << stopped.err;
    EXPECT_EQ (stopped.out, "The installed Tovel Bridge confirmed Quit and released port 47823.\n");
    EXPECT_EQ (bridge->wait (5s), 0);
    std::vector<std::string> seen;
    // The lines read on the way to the exit message are collected in seen, for the check of their
    // order below.
    EXPECT_TRUE (wait_for_line (*bridge, "[bridge] lifecycle Quit completed; exiting Bridge", 5s, &seen));
    const auto quit_from = std::find (seen.begin(), seen.end(),
                                      "[bridge] shutting the audio engine down \u2014 Quit selected from the Tovel Bridge menu bar");
    ASSERT_NE (quit_from, seen.end()) << run.log();
    // Searched from the Quit line onwards, so an "engine down" logged earlier for another reason
    // would not count.
    EXPECT_NE (std::find (quit_from, seen.end(), "[bridge] engine down"), seen.end());
    EXPECT_EQ (run.notices(), std::vector<std::string> {}) << "the installed copy passes the start-up check";
    EXPECT_FALSE (fs::exists (run.support() / "lifecycle.sock"));

    // Nothing is left to stop now, and that counts as success: exit code 0, not the 2 of a
    // refusal.
    const auto again = shutdown_owned (run);
    EXPECT_EQ (again.exitCode, 0);
    EXPECT_EQ (again.out, NOT_RUNNING + "\n");
}

// Three listeners that must not be stopped: a copy outside the install folder, an installed copy
// without its control socket, and a port held by something else. In the first two the bridge has
// to be still running after the refusal.
TEST_F (InstalledCopyProcess, ShutdownOwnedLeavesEverythingElseRunning)
{
    const std::string cannot = "Could not safely stop Tovel Bridge: ";
    // A copy that is not installed.
    {
        BridgeRun run (Copy::Build);
        auto bridge = run.start_listening ({ "--startup" }, { .network = &network });
        ASSERT_TRUE (bridge);
        const auto stopped = shutdown_owned (run);
        EXPECT_EQ (stopped.exitCode, 2);
        EXPECT_EQ (stopped.err, cannot + "port 47823 is not held by this account's installed Tovel Bridge (" + OUTSIDE_INSTALL_FOLDER
                                    + "); the listener was left untouched\n");
        EXPECT_TRUE (bridge->running());
        // The refusal left the bridge up, so the test ends it itself, which also frees the port
        // for the next block.
        bridge->kill (SIGTERM);
        EXPECT_EQ (bridge->wait (10s), 0);
    }
    // The installed copy whose control socket is gone, as a build from before it had one.
    {
        BridgeRun run (Copy::Installed);
        auto bridge = run.start_listening ({ "--startup" }, { .network = &network });
        ASSERT_TRUE (bridge);
        // Only the socket's file goes. The process keeps its port, so it is still recognised as
        // the installed copy but can no longer be asked to quit.
        fs::remove (run.support() / "lifecycle.sock");
        const auto stopped = shutdown_owned (run);
        EXPECT_EQ (stopped.exitCode, 2);
        EXPECT_TRUE (stopped.err.starts_with (cannot + "the installed Bridge has no lifecycle Quit endpoint and was left running."))
            << stopped.err;
        EXPECT_TRUE (bridge->running());
        bridge->kill (SIGTERM);
        EXPECT_EQ (bridge->wait (10s), 0);
    }
    // Two processes holding one listener: the test and a child that inherited it.
    {
        // This copy is never started as a bridge. It only supplies the program for
        // --shutdown-owned, while the test process holds the port.
        BridgeRun run (Copy::Installed);
        int listener = -1;
        {
            tovel_test::PrivateNetwork::Inside inside (network);
            // Created inside the private network, to which the socket then belongs even after the
            // thread has left. SOCK_CLOEXEC keeps the helper started by shutdown_owned from
            // inheriting it and counting as a second holder.
            listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons (47823);
            address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            // Lets bind succeed even if connections of an earlier block are still winding down on
            // this port.
            const int on = 1;
            ::setsockopt (listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            ASSERT_EQ (::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof address), 0);
            ASSERT_EQ (::listen (listener, 4), 0);
        }
        // With one holder the refusal is about the program: the test executable does not run from
        // the install folder.
        const std::string one_holder = shutdown_owned (run).err;
        EXPECT_EQ (one_holder, cannot + "port 47823 is not held by this account's installed Tovel Bridge (Tovel Bridge must "
                                        "be running from its install folder, as tovel-bridge/tovel-bridge); the listener "
                                        "was left untouched\n");
        ::fcntl (listener, F_SETFD, 0);
        // Started while the close-on-exec flag is cleared, so sleep inherits the listener and
        // becomes its second holder. The flag is set again straight afterwards, or the next helper
        // would be a third.
        tovel_test::ChildProcess sharer ({ "sleep", "30" });
        ::fcntl (listener, F_SETFD, FD_CLOEXEC);
        const auto two_holders = shutdown_owned (run);
        EXPECT_EQ (two_holders.exitCode, 2);
        EXPECT_TRUE (std::regex_match (two_holders.err,
                                       std::regex (cannot + "port 47823 has multiple listeners \\(\\d+, \\d+\\); none were stopped\n")))
            << two_holders.err;
        ::close (listener);
        // Closing the test's descriptor is not enough: the port stays taken until sleep, which
        // holds the same listener, has ended too.
        sharer.kill();
        sharer.wait();
        const auto freed = shutdown_owned (run);
        EXPECT_EQ (freed.out, NOT_RUNNING + "\n");
    }
}

// The handover after an update in three steps: a short-lived process passes the request on, the
// old copy launches the new program and leaves, and the new copy waits for that exit before it
// listens.
TEST_F (InstalledCopyProcess, AnUpdateRestartGivesANewProcessOnThePort)
{
    BridgeRun run (Copy::Installed);
    auto old_copy = run.start_listening ({ "--startup" }, { .validation = true, .network = &network });
    ASSERT_TRUE (old_copy);
    const auto executable = fs::canonical (run.program());
    // Noted before the install, so that the check at the end can tell the new file from the old
    // one at the same path.
    const ino_t old_file = inode_of (executable);
    run.install(); // the update puts new files in place while the old copy runs

    auto restart = run.start ({ "--restart-after-update" }, { .network = &network });
    // This process only forwards the request and ends; it does not become the new bridge.
    EXPECT_EQ (restart->wait (10s), 0);
    EXPECT_EQ (restart->readRemaining(), "[bridge] routed the launch request to the active process\n");

    std::vector<std::string> seen;
    // The first group catches the new process number, which is the only way the test learns it,
    // since the old copy starts that process.
    const std::regex launched ("\\[bridge\\] launched updated Bridge pid (\\d+) from " + executable.string()
                               + " \\(install folder " + executable.parent_path().string() + "\\)");
    pid_t new_pid = 0;
    // At most 50 reads of up to 200 ms each, so the wait is limited to about ten seconds. Lines
    // passed over are kept in seen.
    for (int i = 0; i < 50 && new_pid == 0; ++i)
        if (auto line = old_copy->readLine (200ms))
        {
            seen.push_back (*line);
            if (std::smatch m; std::regex_match (*line, m, launched))
                new_pid = std::stoi (m[1]);
        }
    ASSERT_NE (new_pid, 0) << run.log();
    EXPECT_EQ (old_copy->wait (10s), 0) << "the old copy leaves its loop";
    EXPECT_NE (new_pid, old_copy->pid());

    // The new copy writes to the same output, and starts once the old one is gone.
    EXPECT_TRUE (wait_for_line (*old_copy, "[bridge] verified old Bridge process " + std::to_string (old_copy->pid())
                                               + " exited before startup",
                                20s, &seen))
        << run.log();
    EXPECT_TRUE (wait_for_line (*old_copy, "listening on ws://127.0.0.1:47823", 10s, &seen)) << run.log();
    // The /proc link leads to the file the process really runs, so equal numbers show it is the
    // file now installed.
    EXPECT_EQ (inode_of ("/proc/" + std::to_string (new_pid) + "/exe"), inode_of (executable));
    EXPECT_NE (inode_of (executable), old_file) << "the new process runs the new file";
    // The listening line can come before the control socket exists. Without this wait,
    // --shutdown-owned could find no Quit endpoint and leave the new copy running.
    tovel_test::eventually ([&] { return fs::exists (run.support() / "lifecycle.sock"); }, 5s, 10ms);

    // The new copy is not a child of the test, so it is stopped through the installed program and
    // not through a ChildProcess handle.
    const auto stopped = shutdown_owned (run);
    EXPECT_EQ (stopped.out, "The installed Tovel Bridge confirmed Quit and released port 47823.\n") << stopped.err;
    EXPECT_EQ (run.notices(), std::vector<std::string> {});
}

TEST_F (InstalledCopyProcess, WaitingForTheRestartParent)
{
    // The doubled backslashes stand for a literal backslash and n: the recorded notice has its
    // line breaks written out.
    const std::string failed = "Tovel Bridge could not safely finish its update restart.\\n\\n";
    struct Case
    {
        const char* name;
        Copy copy;
        std::string parent;
        std::string notice; // empty: it starts
    };
    // The plus sign in "+1" is accepted, so that case names process 1, which did not start this
    // bridge. With the port free, the start goes ahead.
    const Case cases[] = {
        { "process 0", Copy::Installed, "0", failed + "invalid Bridge restart parent process" },
        { "a copy that is not installed", Copy::Build, "1", failed + OUTSIDE_INSTALL_FOLDER },
        { "a process that is not its parent, with the port free", Copy::Installed, "+1", "" },
    };
    for (const auto& c : cases)
    {
        BridgeRun run (c.copy);
        auto bridge = run.start ({ "--wait-for-restart-parent", c.parent }, { .network = &network });
        if (! c.notice.empty())
        {
            // A refused start ends with exit code 0 and is told to the user through one notice, so
            // the exit code alone does not show it.
            EXPECT_EQ (bridge->wait (10s), 0) << c.name;
            EXPECT_EQ (run.notices(), std::vector<std::string> { c.notice }) << c.name;
            continue;
        }
        // Has to be the very first line, so the check on the old process comes before anything
        // else is logged.
        EXPECT_EQ (bridge->readLine(), "[bridge] verified old Bridge process 1 exited before startup") << c.name;
        EXPECT_TRUE (wait_for_line (*bridge, "listening on ws://127.0.0.1:47823")) << c.name;
        bridge->kill (SIGTERM);
        EXPECT_EQ (bridge->wait (10s), 0) << c.name;
    }
}
} // namespace
